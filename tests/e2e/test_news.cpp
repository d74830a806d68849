// lanin~'s news in real Pd when the patch or the scheduler does the
// unexpected: a scheduler busy while clients come and go by the hundred,
// a receiver deleted and made again from another one's outlet, and one
// moved (listen, bind) from its own outlet. In a sanitizer build the Pds
// run with the sanitizers' runtime preloaded, so that the plug-ins built
// with them load, and a report on the console fails the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "pd_process.h"
#include "stream_demo.h"

using namespace std::chrono_literals;

namespace {

std::unique_ptr<pdtest::PdProcess> start_pd(const pdtest::TempDir &dir, const std::string &patch)
{
#ifdef LANAUDIO_SANITIZER_RUNTIME
    // pd is not built with the sanitizers; the plug-ins are.
    setenv("LD_PRELOAD", LANAUDIO_SANITIZER_RUNTIME, 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
    auto pd = std::make_unique<pdtest::PdProcess>(pdtest::PdOptions{
        .search_paths = {PLUGIN_DIR}, .patches = {dir.file(patch)}, .extra_args = {"-r", "48000"}});
    if (!pd->start()) {
        ADD_FAILURE() << patch << " did not start: " << pd->console();
        return nullptr;
    }
    return pd;
}

// What a sanitizer says when it finds a fault (its runtime is in pd only
// in a sanitizer build; elsewhere a crash ends pd).
void expect_no_sanitizer_report(const pdtest::PdProcess &pd)
{
    EXPECT_EQ(pd.count("AddressSanitizer"), 0u) << pd.console();
    EXPECT_EQ(pd.count("runtime error:"), 0u) << pd.console();
    EXPECT_EQ(pd.count("ThreadSanitizer"), 0u) << pd.console();
}

// The last line that starts with `prefix`, "" when none.
std::string last_line(const pdtest::PdProcess &pd, const std::string &prefix)
{
    std::string last;
    for (const std::string &l : pd.lines())
        if (l.rfind(prefix, 0) == 0) last = l;
    return last;
}

bool wait_last(const pdtest::PdProcess &pd, const std::string &prefix, const std::string &want,
               std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (last_line(pd, prefix) != want) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// [r NAME] → a loop that holds the scheduler for `ms` of real time,
// saying "NAME: start" before and "NAME: done" after.
void add_busy(demo::PatchText &p, const std::string &name, int ms)
{
    const int r = p.obj("r " + name);
    const int t = p.obj("t b b b b");
    const int done = p.msg("done"), start = p.msg("start");
    const int print = p.obj("print " + name);
    const int until = p.obj("until");
    const int clock = p.obj("realtime");
    const int enough = p.obj("moses " + std::to_string(ms));
    const int stop = p.obj("t b");
    p.connect(r, 0, t, 0);
    p.connect(t, 3, start, 0);
    p.connect(t, 2, clock, 0);
    p.connect(t, 1, until, 0);
    p.connect(t, 0, done, 0);
    p.connect(start, 0, print, 0);
    p.connect(done, 0, print, 0);
    p.connect(until, 0, clock, 1);
    p.connect(clock, 0, enough, 0);
    p.connect(enough, 1, stop, 0);
    p.connect(stop, 0, until, 1);
}

std::string receiver_patch(int port)
{
    demo::PatchText p;
    const int in = p.obj("lanin~ " + std::to_string(port) + " 2");
    const int conn = p.obj("print r-conn");
    const int r = p.obj("r r-in");
    p.connect(in, 2, conn, 0);
    p.connect(r, 0, in, 0);
    add_busy(p, "busy", 3000);
    return p.str();
}

std::string sender_patch()
{
    demo::PatchText p;
    const int osc1 = p.obj("osc~ 440"), osc2 = p.obj("osc~ 660");
    const int out = p.obj("lanout~ 2");
    const int conn = p.obj("print s-conn");
    const int r = p.obj("r s-out");
    p.connect(osc1, 0, out, 0);
    p.connect(osc2, 0, out, 1);
    p.connect(out, 0, conn, 0);
    p.connect(r, 0, out, 0);
    return p.str();
}

// While the receiving Pd's scheduler is busy for 3 s, 400 clients come
// and go, far more news than its queue holds, and then a real sender
// connects. Once the scheduler is back, the connection outlet's last word
// is 1 while the sender streams, kick drops that sender, and the sender's
// own end (after it connected again) is told.
TEST(News, ABusySchedulerAndHundredsOfClientsLeaveTheOutletTellingTheTruth)
{
    pdtest::TempDir dir;
    const int port = pdtest::free_port();
    dir.write("r.pd", receiver_patch(port));
    dir.write("s.pd", sender_patch());
    auto rx = start_pd(dir, "r.pd");
    auto tx = start_pd(dir, "s.pd");
    ASSERT_TRUE(rx && tx);
    rx->send("pd dsp 1;");
    tx->send("pd dsp 1;");

    rx->send("busy bang;");
    ASSERT_TRUE(rx->wait_for("busy: start", 5s)) << rx->console();
    const auto busy_from = std::chrono::steady_clock::now();
    // One after the other, each given a moment to be taken as the client.
    for (int i = 0; i < 400; i++) {
        net::Fd c = net::tcp_connect(port);
        ASSERT_TRUE(c) << "client " << i;
        std::this_thread::sleep_for(1ms);
    }
    tx->send("s-out connect 127.0.0.1 " + std::to_string(port) + ";");
    ASSERT_TRUE(tx->wait_for("s-conn: 1", 5s)) << tx->console();
    const auto took = std::chrono::steady_clock::now() - busy_from;
    ASSERT_EQ(rx->count("busy: done"), 0u)
        << "the clients took longer ("
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms) than the scheduler was busy: nothing was tested";

    ASSERT_TRUE(rx->wait_for("busy: done", 10s)) << rx->console();
    EXPECT_TRUE(wait_last(*rx, "r-conn:", "r-conn: 1", 5s))
        << "the outlet's last word: " << last_line(*rx, "r-conn:") << "\n" << rx->console();
    std::printf("after the busy scheduler: the outlet said 1 %zu times, 0 %zu times; %s\n",
                rx->count("r-conn: 1"), rx->count("r-conn: 0"),
                rx->count("console lines were lost") ? last_line(*rx, "error: lanin~: ").c_str()
                                                     : "no lines lost");
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(pdtest::lanin_packets(*rx, "r-in"), 5) << rx->console();
    EXPECT_EQ(last_line(*rx, "r-conn:"), "r-conn: 1");

    rx->send("r-in kick;");
    EXPECT_TRUE(rx->wait_for("lanin~: kicked client!", 5s)) << rx->console();
    EXPECT_EQ(rx->count("lanin~: no client to kick"), 0u) << rx->console();
    EXPECT_TRUE(wait_last(*rx, "r-conn:", "r-conn: 0", 5s)) << rx->console();
    EXPECT_TRUE(tx->wait_for("s-conn: 0", 10s)) << tx->console();

    const size_t ones = rx->count("r-conn: 1");
    tx->send("s-out connect 127.0.0.1 " + std::to_string(port) + ";");
    ASSERT_TRUE(rx->wait_for_count("r-conn: 1", ones + 1, 10s)) << rx->console();
    tx->send("s-out disconnect;");
    EXPECT_TRUE(wait_last(*rx, "r-conn:", "r-conn: 0", 5s))
        << "the sender's end was not told\n" << rx->console();
    EXPECT_TRUE(rx->running());
    expect_no_sanitizer_report(*rx);
    expect_no_sanitizer_report(*tx);
}

}  // namespace
