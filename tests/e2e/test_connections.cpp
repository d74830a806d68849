// Connections between real Pd processes coming and going: a kick, a
// receiver that dies and comes back, a second sender taking over.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "pair_patches.h"
#include "pd_process.h"

using namespace std::chrono_literals;

namespace {

std::string receiver_patch(int port)
{
    demo::PatchText p;
    pair_patches::add_receiver(p, port);
    return p.str();
}

class Connections : public testing::Test {
protected:
    void SetUp() override
    {
        port = pdtest::free_port();
        dir.write("r.pd", receiver_patch(port));
        dir.write("s1.pd", pair_patches::sender("s1"));
        dir.write("s2.pd", pair_patches::sender("s2"));
        receiver = start("r.pd");
        s1 = start("s1.pd");
        ASSERT_TRUE(receiver && s1);
        receiver->send("pd dsp 1;");
        s1->send("pd dsp 1;");
    }
    std::unique_ptr<pdtest::PdProcess> start(const std::string &patch)
    {
        auto pd = std::make_unique<pdtest::PdProcess>(
            pdtest::PdOptions{.search_paths = {PLUGIN_DIR}, .patches = {dir.file(patch)}, .extra_args = {"-r", "48000"}});
        if (!pd->start()) {
            ADD_FAILURE() << patch << " did not start: " << pd->console();
            return nullptr;
        }
        return pd;
    }
    void connect(pdtest::PdProcess &sender, const std::string &name, size_t nth)
    {
        sender.send("s-out connect localhost " + std::to_string(port) + ";");
        ASSERT_TRUE(sender.wait_for_count(name + "-conn: 1", nth, 10s)) << sender.console();
    }
    pdtest::TempDir dir;
    int port = 0;
    std::unique_ptr<pdtest::PdProcess> receiver, s1, s2;
};

TEST_F(Connections, KickThenReconnect)
{
    connect(*s1, "s1", 1);
    ASSERT_TRUE(receiver->wait_for_count("r-conn: 1", 1, 5s)) << receiver->console();
    receiver->send("r-in kick;");
    EXPECT_TRUE(receiver->wait_for("lanin~: kicked client!", 5s)) << receiver->console();
    EXPECT_TRUE(receiver->wait_for("r-conn: 0", 5s));
    // The sender finds out at its next sends and closes its end.
    EXPECT_TRUE(s1->wait_for("s1-conn: 0", 10s)) << s1->console();
    connect(*s1, "s1", 2);
    EXPECT_TRUE(receiver->wait_for_count("r-conn: 1", 2, 5s));
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(pdtest::lanin_packets(*receiver, "r-in"), 5) << receiver->console();
    EXPECT_TRUE(s1->running());
    EXPECT_TRUE(receiver->running());
}

TEST_F(Connections, ReceiverKilledAndRestartedOnTheSamePort)
{
    connect(*s1, "s1", 1);
    std::this_thread::sleep_for(300ms);
    receiver->kill_now();
    receiver->stop();
    EXPECT_TRUE(s1->wait_for("s1-conn: 0", 10s)) << s1->console();
    EXPECT_TRUE(s1->running());

    // The new Pd starts before the assignment destroys the old object, so the old process must
    // already be gone for the port to be free.
    receiver = start("r.pd");
    ASSERT_TRUE(receiver);
    EXPECT_EQ(receiver->count("failed to create listening socket"), 0u) << receiver->console();
    receiver->send("pd dsp 1;");
    // s1 never restarted, so this is its second "1", while the new receiver's counts begin at
    // zero.
    connect(*s1, "s1", 2);
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(pdtest::lanin_packets(*receiver, "r-in"), 5) << receiver->console();
}

TEST_F(Connections, SecondSenderReplacesTheFirst)
{
    connect(*s1, "s1", 1);
    s2 = start("s2.pd");
    ASSERT_TRUE(s2);
    s2->send("pd dsp 1;");
    connect(*s2, "s2", 1);
    EXPECT_TRUE(receiver->wait_for("lanin~: new connection", 5s)) << receiver->console();
    EXPECT_TRUE(receiver->wait_for_count("r-conn: 1", 2, 5s));
    // The expected sequence is 1 for s1, 0 when it is dropped, then 1 for s2. Waiting for the
    // second 1 first keeps this count from being read too early.
    EXPECT_EQ(receiver->count("r-conn: 0"), 1u) << receiver->console();
    // The first sender's connection was closed under it.
    EXPECT_TRUE(s1->wait_for("s1-conn: 0", 10s)) << s1->console();
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(pdtest::lanin_packets(*receiver, "r-in"), 5) << receiver->console();
}

}  // namespace
