// One Pd holding more receivers than the host's select() could ever take
// descriptors of: 1100 idle [lanin~] (their listeners alone above 1024, with
// the usual soft limit of 1024 open files) and a few that stream. None of
// their descriptors is in the host's poll, and they keep clear of the
// numbers below 1024, so the host's own [netreceive] still works.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pd_process.h"
#include "stream_demo.h"

using namespace std::chrono_literals;

namespace {

constexpr int IDLE = 1100;
constexpr int STREAMING = 3;

TEST(ManyReceivers, MoreThanSelectCouldHoldListenAndAFewStream)
{
    pdtest::TempDir dir;
    // The receiving host's control port is picked with the receivers'.
    std::vector<int> ports = pdtest::free_ports(IDLE + STREAMING + 1);
    ASSERT_EQ(ports.size(), static_cast<size_t>(IDLE + STREAMING + 1));
    const int control_port = ports.back();
    {
        demo::PatchText p;
        for (int i = 0; i < IDLE + STREAMING; i++) {
            const int rx = p.obj("lanin~ " + std::to_string(ports[i]) + " 2");
            if (i >= IDLE) p.connect(p.obj("r r" + std::to_string(i - IDLE)), 0, rx, 0);
        }
        dir.write("r.pd", p.str());
    }
    {
        demo::PatchText p;
        const int osc = p.obj("osc~ 441");
        for (int i = 0; i < STREAMING; i++) {
            const int tx = p.obj("lanout~ 2");
            p.connect(osc, 0, tx, 0);
            p.connect(osc, 0, tx, 1);
            p.connect(p.obj("r s" + std::to_string(i)), 0, tx, 0);
        }
        dir.write("s.pd", p.str());
    }
    const std::vector<std::string> rate = {"-r", "48000"};
    pdtest::PdProcess receiver({.search_paths = {PLUGIN_DIR},
                                .patches = {dir.file("r.pd")},
                                .extra_args = rate,
                                .open_files = 1024,
                                .control_port = control_port,
                                .start_timeout = 60s});
    ASSERT_TRUE(receiver.start()) << receiver.console();
    pdtest::PdProcess sender({.search_paths = {PLUGIN_DIR}, .patches = {dir.file("s.pd")}, .extra_args = rate});
    ASSERT_TRUE(sender.start()) << sender.console();
    EXPECT_EQ(receiver.count("failed to create listening socket"), 0u) << receiver.console();
    EXPECT_EQ(receiver.count("listening to port number"), static_cast<size_t>(IDLE + STREAMING));

    std::string connects = "pd dsp 1;";
    for (int i = 0; i < STREAMING; i++)
        connects += " s" + std::to_string(i) + " connect localhost " + std::to_string(ports[IDLE + i]) + ";";
    receiver.send("pd dsp 1;");
    sender.send(connects);
    ASSERT_TRUE(sender.wait_for_count("lanout~: connected host", STREAMING, 10s)) << sender.console();
    std::this_thread::sleep_for(1500ms);
    std::string prints;
    for (int i = 0; i < STREAMING; i++) prints += " r" + std::to_string(i) + " print;";
    ASSERT_TRUE(receiver.send(prints));
    ASSERT_TRUE(receiver.wait_for_count("packets = ", STREAMING, 10s)) << receiver.console();
    const std::regex re("packets = (\\d+)");
    std::smatch m;
    int streaming = 0;
    for (const std::string &l : receiver.lines())
        if (std::regex_search(l, m, re) && std::stol(m[1]) > 20) streaming++;
    EXPECT_EQ(streaming, STREAMING) << receiver.console();
    for (const std::string &l : receiver.lines()) {
        EXPECT_EQ(l.find("select"), std::string::npos) << l;
        EXPECT_EQ(l.find("error:"), std::string::npos) << l;
    }
    EXPECT_EQ(receiver.stop(60s), 0);
}

}  // namespace
