// lanin~'s arguments and "listen" in a real Pd: a second UDP receiver on a
// port is refused while the first goes on receiving, "listen" moves a
// playing receiver to another port with a real lanout~ following, and an
// argument that will not do gives its line and a working object.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "pd_process.h"
#include "stream_demo.h"

using namespace std::chrono_literals;

namespace {

constexpr int SAMPLE_RATE = 44100;

// [lanin~ ARGS] with its messages from [r NAME], its connection outlet (TCP)
// on "NAME-conn", and whether its first channel sounds on "NAME-playing".
std::string receiver_patch(const std::string &args, const std::string &name, bool tcp)
{
    demo::PatchText p;
    const int r = p.obj("r " + name);
    const int in = p.obj("lanin~ " + args);
    const int env = p.obj("env~ 1024");
    const int above = p.obj("> 60");
    const int change = p.obj("change");
    const int playing = p.obj("print " + name + "-playing");
    p.connect(r, 0, in, 0);
    p.connect(in, 0, env, 0);
    p.connect(env, 0, above, 0);
    p.connect(above, 0, change, 0);
    p.connect(change, 0, playing, 0);
    if (tcp) {
        const int conn = p.obj("print " + name + "-conn");
        p.connect(in, 1, conn, 0);
    }
    return p.str();
}

// A sine into [lanout~ ARGS], its messages from [r s-out].
std::string sender_patch(const std::string &args)
{
    demo::PatchText p;
    const int osc = p.obj("osc~ 440");
    const int out = p.obj("lanout~ " + args);
    const int conn = p.obj("print s-conn");
    const int r = p.obj("r s-out");
    p.connect(osc, 0, out, 0);
    p.connect(out, 0, conn, 0);
    p.connect(r, 0, out, 0);
    return p.str();
}

std::unique_ptr<pdtest::PdProcess> start_pd(const std::vector<std::string> &patches)
{
    auto pd = std::make_unique<pdtest::PdProcess>(pdtest::PdOptions{
        .search_paths = {PLUGIN_DIR}, .patches = patches, .extra_args = {"-r", std::to_string(SAMPLE_RATE)}});
    if (!pd->start()) {
        ADD_FAILURE() << "pd did not start: " << pd->console();
        return nullptr;
    }
    return pd;
}

// Asks until the receiver has taken in at least `frames` (a loaded machine
// may take a while to read them).
bool packets_reach(pdtest::PdProcess &pd, const std::string &name, long frames)
{
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        if (pdtest::lanin_packets(pd, name) >= frames) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Sends `frames` one-channel frames to a UDP receiver on `port`, each as
// its tag and its data in two datagrams.
bool send_udp_frames(int port, int frames)
{
    net::Fd peer = net::udp_connected(port);
    if (!peer) return false;
    for (int32_t f = 1; f <= frames; f++) {
        const std::vector<unsigned char> frame =
            net::make_frame(STREAM_FLOAT, 1, f, std::vector<float>(FRAME_SAMPLES, 0.5f));
        constexpr size_t tag = sizeof(t_streamtag);
        if (send(peer.get(), frame.data(), tag, 0) != static_cast<ssize_t>(tag)) return false;
        if (send(peer.get(), frame.data() + tag, frame.size() - tag, 0) != static_cast<ssize_t>(frame.size() - tag))
            return false;
    }
    return true;
}

// Whether a datagram socket can be bound to the port (on any address, as
// a receiver binds), i.e. nobody holds it.
bool udp_port_free(int port)
{
    net::Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return fd && bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

TEST(ReceiverArgs, ASecondUdpReceiverOnAPortIsRefusedAndTheFirstGoesOn)
{
    pdtest::TempDir dir;
    const int port = pdtest::free_port(true);
    const std::string p = std::to_string(port);
    // As a help patch opened twice would have them: both in one Pd.
    dir.write("r1.pd", receiver_patch(p + " 1 udp", "r1", false));
    dir.write("r2.pd", receiver_patch(p + " 1 1", "r2", false));
    dir.write("s.pd", sender_patch("1 1"));
    auto receiver = start_pd({dir.file("r1.pd"), dir.file("r2.pd")});
    ASSERT_TRUE(receiver);
    EXPECT_EQ(receiver->count("listening to port number " + p), 1u) << receiver->console();
    EXPECT_EQ(receiver->count("error: lanin~: bind: Address already in use (98)"), 1u) << receiver->console();
    EXPECT_EQ(receiver->count("error: lanin~: failed to create listening socket"), 1u) << receiver->console();
    EXPECT_EQ(receiver->count("error: lanin~: is another program or [lanin~] on UDP port " + p + "? try another port"),
              1u)
        << receiver->console();
    EXPECT_EQ(receiver->count("couldn't create"), 1u) << receiver->console();

    auto sender = start_pd({dir.file("s.pd")});
    ASSERT_TRUE(sender);
    receiver->send("pd dsp 1;");
    sender->send("pd dsp 1;");
    sender->send("s-out connect localhost " + p + ";");
    EXPECT_TRUE(receiver->wait_for("r1-playing: 1", 10s)) << receiver->console();
    EXPECT_TRUE(packets_reach(*receiver, "r1", 5)) << receiver->console();
    EXPECT_TRUE(receiver->running());
    EXPECT_EQ(receiver->stop(), 0);
}

// A playing TCP receiver moves; its client is let go, the sender finds
// out and connects to the new port, and it plays again with the
// threshold the user set before the move.
TEST(ReceiverArgs, ListenMovesAPlayingReceiverAndASenderFollows)
{
    pdtest::TempDir dir;
    const std::vector<int> ports = pdtest::free_ports(2);
    ASSERT_EQ(ports.size(), 2u);
    const std::string p1 = std::to_string(ports[0]), p2 = std::to_string(ports[1]);
    dir.write("r.pd", receiver_patch(p1 + " 1", "r", true));
    dir.write("s.pd", sender_patch("1"));
    auto receiver = start_pd({dir.file("r.pd")});
    auto sender = start_pd({dir.file("s.pd")});
    ASSERT_TRUE(receiver && sender);
    receiver->send("r buffer 0.5; pd dsp 1;");
    sender->send("pd dsp 1;");
    ASSERT_TRUE(receiver->wait_for("lanin~: set buffer to 0.5 (8 frames)", 5s)) << receiver->console();

    sender->send("s-out connect localhost " + p1 + ";");
    ASSERT_TRUE(sender->wait_for_count("s-conn: 1", 1, 10s)) << sender->console();
    ASSERT_TRUE(receiver->wait_for_count("r-conn: 1", 1, 5s)) << receiver->console();
    ASSERT_TRUE(receiver->wait_for_count("r-playing: 1", 1, 10s)) << receiver->console();

    receiver->send("r listen " + p2 + ";");
    ASSERT_TRUE(receiver->wait_for("listening to port number " + p2, 5s)) << receiver->console();
    EXPECT_TRUE(receiver->wait_for_count("r-conn: 0", 1, 5s)) << receiver->console();
    EXPECT_TRUE(receiver->wait_for_count("r-playing: 0", 1, 5s)) << "nothing plays in between";
    {
        // The old port is free: a test beside this one may have taken it
        // since, but this receiver takes no client there.
        net::Fd old = net::tcp_connect(ports[0]);
        EXPECT_FALSE(old && receiver->wait_for_count("r-conn: 1", 2, 1s)) << "still listening on the old port";
    }
    ASSERT_TRUE(sender->wait_for_count("s-conn: 0", 1, 10s)) << sender->console();

    sender->send("s-out connect localhost " + p2 + ";");
    ASSERT_TRUE(sender->wait_for_count("s-conn: 1", 2, 10s)) << sender->console();
    EXPECT_TRUE(receiver->wait_for_count("r-conn: 1", 2, 5s)) << receiver->console();
    EXPECT_TRUE(receiver->wait_for_count("r-playing: 1", 2, 10s)) << receiver->console();
    EXPECT_TRUE(packets_reach(*receiver, "r", 5)) << receiver->console();
    // 8 frames of 1024 at 44100 Hz, as before the move.
    // print's third line may still be on its way when its second is read.
    EXPECT_TRUE(receiver->wait_for_count("lanin~: target = 185.76 ms", 1, 5s)) << receiver->console();
    EXPECT_EQ(receiver->count("error:"), 0u) << receiver->console();
    EXPECT_EQ(receiver->stop(), 0);
}

struct ArgCase {
    std::string args;  // after "lanin~ "; PORT stands for a free port
    std::string line;  // the line it gives, PORT as above
    bool default_port;  // it listens to 8000
};

constexpr const char *PORT_TAKEN = "lanin~: bind: Address already in use (98)";

// Makes the object in a fresh Pd and shows that it works: a UDP stream
// sent to the port it listens to is taken in. With *taken given, a Pd
// whose receiver found its port held by someone else only sets it.
void expect_working_object(const ArgCase &c, int port, bool *taken = nullptr)
{
    auto fill = [port](std::string s) {
        for (size_t at; (at = s.find("PORT")) != std::string::npos;) s.replace(at, 4, std::to_string(port));
        return s;
    };
    const int listened = c.default_port ? 8000 : port;
    pdtest::TempDir dir;
    dir.write("r.pd", receiver_patch(fill(c.args), "r", false));
    auto pd = start_pd({dir.file("r.pd")});
    ASSERT_TRUE(pd);
    if (taken) {
        *taken = pd->count(PORT_TAKEN) > 0;
        if (*taken) return;
    }
    EXPECT_EQ(pd->count(fill(c.line)), 1u) << pd->console();
    EXPECT_EQ(pd->count("listening to port number " + std::to_string(listened)), 1u) << pd->console();
    EXPECT_EQ(pd->count("couldn't create"), 0u) << pd->console();
    ASSERT_TRUE(send_udp_frames(listened, 5));
    EXPECT_TRUE(packets_reach(*pd, "r", 5)) << pd->console();
    EXPECT_EQ(pd->stop(), 0);
}

TEST(ReceiverArgs, AWordOrFlagForUdpAndAClampedChannelCountGiveAWorkingObject)
{
    const ArgCase cases[] = {
        {"PORT 2 udp", "listening to port number PORT", false},
        {"-u PORT 2", "listening to port number PORT", false},
        {"-udp PORT", "listening to port number PORT", false},
        {"PORT 40 udp", "lanin~: warning: 40 channels out of range (1 to 32), using 32", false},
        {"PORT two udp", "error: lanin~: bad creation argument 'two' (port, channels and udp are numbers)", false},
    };
    for (const ArgCase &c : cases) {
        SCOPED_TRACE(c.args);
        expect_working_object(c, pdtest::free_port(true));
    }
}

// The default port is a fixed one (no other port can show that the object
// falls back to it): the test waits for it to be free, tries again when
// another program took it in between, and does without when something
// holds it for good.
TEST(ReceiverArgs, ARefusedPortGivesItsErrorAndAWorkingObjectOnTheDefaultPort)
{
    const ArgCase cases[] = {
        {"-5 1 udp", "error: lanin~: port -5 out of range (1 to 65535), using 8000", true},
        {"70000 1 udp", "error: lanin~: port 70000 out of range (1 to 65535), using 8000", true},
        {"foo 1 udp", "error: lanin~: port foo out of range (1 to 65535), using 8000", true},
    };
    for (const ArgCase &c : cases) {
        SCOPED_TRACE(c.args);
        const auto until = std::chrono::steady_clock::now() + 20s;
        bool taken = true;
        while (taken && std::chrono::steady_clock::now() < until) {
            while (!udp_port_free(8000) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(200ms);
            if (!udp_port_free(8000)) break;
            expect_working_object(c, 0, &taken);
            ASSERT_FALSE(HasFatalFailure());
        }
        if (taken) GTEST_SKIP() << "UDP port 8000, the default, is held by another program here";
    }
}

}  // namespace
