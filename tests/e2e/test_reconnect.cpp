// A sending Pd with "reconnect 1" and a receiving Pd that is killed and
// started again on the same port: the stream comes back by itself, and
// the sender's outlet and console tell the loss and the return once each.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "loopback.h"
#include "pd_process.h"
#include "stream_demo.h"

using namespace std::chrono_literals;

namespace {

const std::vector<std::string> RATE = {"-r", "48000"};

std::string receiver_patch(int port)
{
    demo::PatchText p;
    const int in = p.obj("lanin~ " + std::to_string(port) + " 2");
    p.connect(in, 2, p.obj("print r-conn"), 0);
    p.connect(p.obj("r r-in"), 0, in, 0);
    return p.str();
}

// The flag or the message turns it on; the outlet is printed as s-conn.
std::string sender_patch(const std::string &creation)
{
    demo::PatchText p;
    const int osc1 = p.obj("osc~ 440"), osc2 = p.obj("osc~ 660");
    const int out = p.obj(creation);
    p.connect(osc1, 0, out, 0);
    p.connect(osc2, 0, out, 1);
    p.connect(out, 0, p.obj("print s-conn"), 0);
    p.connect(p.obj("r s-out"), 0, out, 0);
    return p.str();
}

struct Case {
    const char *name;
    const char *creation;
    const char *turn_on;  // a message to [r s-out] before connecting, or ""
};

std::string case_name(const testing::TestParamInfo<Case> &info) { return info.param.name; }
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Reconnect : public testing::TestWithParam<Case> {
protected:
    std::unique_ptr<pdtest::PdProcess> start(const std::string &patch)
    {
        auto pd = std::make_unique<pdtest::PdProcess>(pdtest::PdOptions{
            .search_paths = {PLUGIN_DIR}, .patches = {dir.file(patch)}, .extra_args = RATE});
        if (!pd->start()) {
            ADD_FAILURE() << patch << " did not start: " << pd->console();
            return nullptr;
        }
        pd->send("pd dsp 1;");
        return pd;
    }
    // Frames the receiver takes in, asked until more than `least` within
    // 10 s (its ring starts over with each connection).
    bool receives(pdtest::PdProcess &receiver, long least)
    {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            if (pdtest::lanin_packets(receiver, "r-in") > least) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    pdtest::TempDir dir;
};

TEST_P(Reconnect, TheStreamComesBackWhenTheReceiverIsStartedAgainOnThePort)
{
    const Case &c = GetParam();
    const int port = pdtest::free_port();
    const std::string p = std::to_string(port);
    dir.write("r.pd", receiver_patch(port));
    dir.write("s.pd", sender_patch(c.creation));
    auto receiver = start("r.pd");
    auto sender = start("s.pd");
    ASSERT_TRUE(receiver && sender);
    if (c.turn_on[0] != '\0') {
        sender->send(std::string("s-out ") + c.turn_on + ";");
        ASSERT_TRUE(sender->wait_for("lanout~: reconnect set to 1", 5s)) << sender->console();
    }
    sender->send("s-out connect localhost " + p + ";");
    ASSERT_TRUE(sender->wait_for("s-conn: 1", 10s)) << sender->console();
    ASSERT_TRUE(receives(*receiver, 5)) << receiver->console();

    receiver->kill_now();
    receiver->stop();
    EXPECT_TRUE(sender->wait_for("s-conn: 0", 10s)) << sender->console();
    EXPECT_TRUE(sender->wait_for("lanout~: reconnecting to localhost port " + p + " in 0.5 s", 5s))
        << sender->console();
    // Nobody there: the tries are refused, and said so.
    EXPECT_TRUE(sender->wait_for("lanout~: could not reach localhost port " + p, 10s))
        << sender->console();

    receiver = start("r.pd");
    ASSERT_TRUE(receiver);
    EXPECT_EQ(receiver->count("failed to create listening socket"), 0u) << receiver->console();
    ASSERT_TRUE(sender->wait_for_count("s-conn: 1", 2, 20s)) << sender->console();
    EXPECT_EQ(sender->count("lanout~: connected host localhost on port " + p), 2u) << sender->console();
    EXPECT_TRUE(receiver->wait_for("r-conn: 1", 10s)) << receiver->console();
    EXPECT_TRUE(receives(*receiver, 5)) << receiver->console();
    // One loss, one return: no 0 said again while the tries failed.
    EXPECT_EQ(sender->count("s-conn: 0"), 1u) << sender->console();
    EXPECT_EQ(sender->count("s-conn: 1"), 2u) << sender->console();
    EXPECT_TRUE(sender->running());

    // "disconnect" ends it for good: the receiver stays without a sender.
    sender->send("s-out disconnect;");
    EXPECT_TRUE(sender->wait_for_count("s-conn: 0", 2, 5s)) << sender->console();
    EXPECT_TRUE(receiver->wait_for("r-conn: 0", 10s)) << receiver->console();
    std::this_thread::sleep_for(1500ms);  // longer than the first wait of a try
    EXPECT_EQ(receiver->count("r-conn: 1"), 1u) << receiver->console();
}

INSTANTIATE_TEST_SUITE_P(
    Sender, Reconnect,
    testing::Values(Case{"CreationFlag", "lanout~ -reconnect 2", ""},
                    Case{"Message", "lanout~ 2", "reconnect 1"}),
    case_name);

}  // namespace

namespace {

// With DSP off nothing is sent, yet a receiver that closes its end is
// noticed: the outlet gives 0 and reconnect tries again, here reaching
// the same listener again.
TEST(ReconnectDspOff, AReceiverThatClosesIsNoticedAndTriedAgainWithDspOff)
{
    pdtest::TempDir dir;
    dir.write("s.pd", sender_patch("lanout~ -reconnect 2"));
    pdtest::PdProcess sender(pdtest::PdOptions{
        .search_paths = {PLUGIN_DIR}, .patches = {dir.file("s.pd")}, .extra_args = RATE});
    ASSERT_TRUE(sender.start()) << sender.console();
    int port = 0;
    net::Fd listener = net::tcp_listener(&port);
    const std::string p = std::to_string(port);
    sender.send("pd dsp 0; s-out connect localhost " + p + ";");
    net::Fd peer = net::accept_one(listener.get(), 10000);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(sender.wait_for("s-conn: 1", 10s)) << sender.console();

    peer.reset();
    EXPECT_TRUE(sender.wait_for("s-conn: 0", 10s)) << "the close went unnoticed\n" << sender.console();
    EXPECT_TRUE(sender.wait_for("lanout~: the receiver at localhost port " + p + " went away", 5s))
        << sender.console();
    EXPECT_TRUE(sender.wait_for("lanout~: reconnecting to localhost port " + p + " in 0.5 s", 5s))
        << sender.console();
    net::Fd again = net::accept_one(listener.get(), 10000);
    EXPECT_TRUE(again) << "no new try\n" << sender.console();
    EXPECT_TRUE(sender.wait_for_count("s-conn: 1", 2, 10s)) << sender.console();
    EXPECT_EQ(sender.count("s-conn: 0"), 1u) << sender.console();
    EXPECT_TRUE(sender.running());
}

}  // namespace
