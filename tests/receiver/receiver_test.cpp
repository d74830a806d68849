/*
 * Builds lanin~ receivers in the host double, connects loopback clients to them and feeds them
 * frames. SetUp makes sure the class is registered, empties the console and outlet logs and notes
 * how many network threads run; TearDown destroys what is left and waits for that number again. In
 * between, make_with records each receiver in objects_, and connect_client and feed pump the host
 * until the receiver's own state shows that the step took effect.
 */
#include "receiver_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>

#include "ports.h"

namespace rxtest {

const std::vector<Line> &setup_lines()
{
    // The static initializer runs once, on the first call; the console is emptied before it so
    // that only the setup's own lines are kept.
    static const std::vector<Line> lines = [] {
        host::take_console();
        {
            host::Locked l;
            lanin_tilde_setup();
        }
        return host::take_console();
    }();
    return lines;
}

std::vector<Out> take_outlets()
{
    std::vector<Out> out;
    for (host::OutletMessage &m : host::take_outlets())
        out.push_back({m.outlet, std::move(m.selector), std::move(m.atoms)});
    return out;
}

bool port_free(int port, int type)
{
    net::Fd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    // Failing to get a socket at all also counts as "not free".
    if (!fd) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

bool threads_back_to(int count, int timeout_ms)
{
    return host::pump_until([count] { return LaninNet::alive() == count; }, timeout_ms);
}

std::vector<unsigned char> raw_frame(const t_streamtag &tag, const std::vector<unsigned char> &data)
{
    std::vector<unsigned char> bytes = net::tag_bytes(tag);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

std::vector<unsigned char> pattern(size_t n, int seed)
{
    std::vector<unsigned char> b(n);
    // Seed 250 gives 250, 0, 1, ...: the sum wraps at 251, not at 256.
    for (size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>((i + static_cast<size_t>(seed)) % 251);
    return b;
}

std::vector<float> ramp(int channels, float base)
{
    std::vector<float> s(static_cast<size_t>(FRAME_SAMPLES * channels));
    // Index i is t * channels + c, so with 2 channels and base 0, frame instant 1 of channel 0 is
    // 3 / 64. The + 1 keeps the first sample off zero, which would look like silence.
    for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<float>(i + 1) / 64.0f + base;
    return s;
}

void ReceiverTest::SetUp()
{
    setup_lines();
    host::take_console();
    host::take_outlets();
    // A baseline rather than zero, since threads may already be running when the test begins.
    threads_at_start_ = LaninNet::alive();
}

void ReceiverTest::TearDown()
{
    for (t_object *obj : objects_) host::destroy(obj);
    objects_.clear();
    // Every network thread of the test ends by itself once its object is gone.
    EXPECT_TRUE(threads_back_to(threads_at_start_)) << LaninNet::alive() << " network threads still run";
    host::check_clean();
}

t_object *ReceiverTest::make_with(std::vector<host::Atom> flags, float channels, float udp, int *port,
                                  std::vector<Line> *console)
{
    std::string tried;
    for (int attempt = 0; attempt < 5; attempt++) {
        int p = 0;
        try {
            p = net::test_port();
        } catch (const net::NoFreePort &e) {
            throw net::NoFreePort(std::string("no free port for lanin~: ") + e.what());
        }
        std::vector<host::Atom> args = flags;
        args.insert(args.end(), {p, channels, udp});
        t_object *obj = host::create("lanin~", args);
        // Taken on each attempt, so the caller sees only the lines of the one that succeeded.
        std::vector<Line> lines = host::take_console();
        if (obj) {
            if (console) *console = std::move(lines);
            objects_.push_back(obj);
            if (port) *port = p;
            return obj;
        }
        // Only a program outside the tests can have taken it: another port.
        const bool taken = std::any_of(lines.begin(), lines.end(), [](const Line &l) {
            // The whole line must match, including 98, the Linux number of EADDRINUSE.
            return l.text == "lanin~: bind: Address already in use (98)";
        });
        // Another port would not cure any other failure, so it ends the attempts at once and
        // carries the console lines.
        if (!taken)
            throw std::runtime_error("lanin~ was not made on port " + std::to_string(p) + ": " +
                                     testing::PrintToString(lines));
        tried += (tried.empty() ? "" : ", ") + std::to_string(p);
    }
    throw net::NoFreePort("no free port for lanin~: ports " + tried + " were all taken");
}

void ReceiverTest::destroy(t_object *obj)
{
    // Forgotten first, or TearDown would destroy it a second time.
    objects_.erase(std::remove(objects_.begin(), objects_.end(), obj), objects_.end());
    host::destroy(obj);
}

net::Fd ReceiverTest::connect_client(t_object *obj, int port)
{
    net::Fd fd = net::tcp_connect(port);
    EXPECT_TRUE(fd) << "connect to " << port;
    const uint32_t before = rec(obj)->client;
    // Comparing with the earlier value lets a second client count only once it has replaced the
    // first.
    bool accepted = pump_until([&] { return rec(obj)->client != 0 && rec(obj)->client != before; });
    EXPECT_TRUE(accepted) << "the receiver accepts the client";
    const std::vector<Out> outs = take_outlets();
    EXPECT_FALSE(outs.empty());
    if (!outs.empty()) {
        // Only the last message is checked: a float 1 on the outlet whose index is the channel
        // count, so outlet 2 for a stereo receiver.
        EXPECT_EQ(outs.back(), (Out{rec(obj)->channels, "float", {1}}));
    }
    return fd;
}

bool ReceiverTest::send_until(int fd, const std::vector<unsigned char> &bytes,
                              const std::function<bool()> &pred)
{
    if (!net::send_all(fd, bytes)) return false;
    return pump_until(pred);
}

bool ReceiverTest::feed(t_object *obj, int fd, const std::vector<unsigned char> &frame)
{
    t_lanin_tilde *x = rec(obj);
    // Read before sending, because the network thread may count the frame at any moment
    // afterwards.
    const int before = frames_received(obj);
    if (x->transport == Transport::tcp) return send_until(fd, frame, [&] { return frames_received(obj) == before + 1; });
    constexpr size_t tag = sizeof(t_streamtag);
    // No address is given, so a UDP fd must already be connected; the frame must hold at least a
    // whole tag, or the size left for the second datagram would wrap around.
    if (send(fd, frame.data(), tag, 0) != static_cast<ssize_t>(tag)) return false;
    if (send(fd, frame.data() + tag, frame.size() - tag, 0) != static_cast<ssize_t>(frame.size() - tag))
        return false;
    return pump_until([&] { return frames_received(obj) == before + 1; });
}

}  // namespace rxtest
