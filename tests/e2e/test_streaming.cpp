// Two Pd processes stream to each other; every sample that arrives is
// compared with what its codec makes of what was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <string>

#include "pd_process.h"
#include "stream_demo.h"
#include "stream_format.h"

using namespace lanaudio;

namespace {

struct Case {
    const char *name;
    bool udp;
    int format;
    int channels;
    int blocksize;
    double tone_gain;
    double buffer;
    int frame = 1024;        // the senders' frame length
    double latency_ms = 0;   // the receivers' "latency", instead of "buffer"
    int switch_frame = 0;    // A's sender goes back and forth between frame and this
};

std::string case_name(const testing::TestParamInfo<Case> &info) { return info.param.name; }
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Streaming : public testing::TestWithParam<Case> {};

bool has_line(const std::vector<std::string> &lines, const std::string &text)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l == text; });
}

TEST_P(Streaming, ArrivesAsSentInBothDirections)
{
    const Case &c = GetParam();
    pdtest::TempDir out;
    demo::Options o;
    o.udp = c.udp;
    o.format = c.format;
    o.channels = c.channels;
    o.blocksize = c.blocksize;
    o.tone_gain = c.tone_gain;
    o.buffer = c.buffer;
    o.frame = c.frame;
    o.latency_ms = c.latency_ms;
    o.switch_frame = c.switch_frame;
    // Short frames: Pd wakes every millisecond instead of every few.
    if (c.frame < 1024) o.sleepgrain = 1;
    o.seconds = 3;
    o.plugin_dir = PLUGIN_DIR;
    o.out_dir = out.path();
    const demo::Report r = demo::run(o);
    std::string console;
    for (const auto &l : r.console_b) console += "B: " + l + "\n";
    for (const auto &l : r.console_a) console += "A: " + l + "\n";
    ASSERT_TRUE(r.ok) << r.failure << "\n" << console;
    EXPECT_TRUE(r.exact);
    EXPECT_GT(r.samples_checked, static_cast<size_t>(2 * o.sample_rate)) << "at least 2 s compared";
    EXPECT_EQ(r.frames_lost, 0);
    EXPECT_EQ(r.underflows, 0) << console;
    EXPECT_EQ(r.overflows, 0);
    EXPECT_TRUE(r.errors.empty()) << console;

    // The receiver's and the sender's info, as a patch sees them.
    const int bytes = stream_sample_bytes(c.format);
    const std::string fmt = std::string("_") + demo::format_name(c.format) + "_";
    EXPECT_TRUE(has_line(r.console_b, "b-in-info: format " + fmt)) << console;
    EXPECT_TRUE(has_line(r.console_b, "b-in-info: channels " + std::to_string(c.channels)));
    if (c.switch_frame == 0) {
        EXPECT_TRUE(has_line(r.console_b, "b-in-info: framesize " + std::to_string(c.frame * c.channels * bytes)))
            << console;
    }
    EXPECT_TRUE(has_line(r.console_b, "b-in-info: underflow 0"));
    EXPECT_EQ(has_line(r.console_b, "b-in-info: ipaddr 127.0.0.1"), !c.udp);
    EXPECT_TRUE(has_line(r.console_a, "a-out-info: format " + fmt));
    EXPECT_TRUE(has_line(r.console_a, "a-out-info: ipaddr localhost"));
    const int frames = c.latency_ms != 0 ? static_cast<int>(std::ceil(c.latency_ms * o.sample_rate / 1000.0 / c.frame))
                       : c.buffer == 0   ? 3
                                         : std::clamp(static_cast<int>(16 * c.buffer), 1, 15);
    EXPECT_TRUE(std::any_of(r.console_b.begin(), r.console_b.end(), [&](const std::string &l) {
        return l.rfind("lanin~: channels = " + std::to_string(c.channels) + ", framesize = ", 0) == 0;
    })) << console;

    // Each way the ring holds the frames it waits for. Two processes' blocks
    // are out of phase: a frame completed just before the receiver's block
    // plays in it, up to one block early; scheduling adds a block or two,
    // and a host without sound hardware that fell behind catches up in a
    // burst, which on a loaded machine can make a way two blocks shorter
    // still (2944 samples seen for 3 frames of 1024).
    // Frames that change length on the way hold a changing amount: only
    // the samples are checked then.
    ASSERT_GE(r.round_trip, 0);
    if (c.switch_frame != 0) return;
    const double one_way = r.round_trip / 2.0;
    EXPECT_GE(one_way, frames * static_cast<double>(c.frame) - 3 * c.blocksize) << console;
    EXPECT_LE(one_way, frames * static_cast<double>(c.frame) + 2 * c.blocksize + 256) << console;
}

INSTANTIATE_TEST_SUITE_P(
    TwoHosts, Streaming,
    testing::Values(Case{"FloatTcp", false, STREAM_FLOAT, 8, 64, 0.9, 0},
                    Case{"FloatUdp", true, STREAM_FLOAT, 8, 64, 0.9, 0},
                    Case{"Int16TcpClipping", false, STREAM_16BIT, 4, 64, 1.25, 0},
                    Case{"Int8UdpClipping", true, STREAM_8BIT, 4, 64, 1.25, 0},
                    Case{"FloatTcpBlock128", false, STREAM_FLOAT, 2, 128, 0.9, 0},
                    Case{"FloatTcpBlock1024Buffer8", false, STREAM_FLOAT, 2, 1024, 0.9, 0.5},
                    // Short frames, with a threshold a loaded machine keeps up with.
                    Case{"Float32TcpFrames64", false, STREAM_FLOAT, 32, 64, 0.9, 0, 64, 30},
                    Case{"Float32UdpFrames64", true, STREAM_FLOAT, 32, 64, 0.9, 0, 64, 30},
                    Case{"Int16UdpFrames128", true, STREAM_16BIT, 32, 64, 0.9, 0, 128, 30},
                    // A sender that switches between 1024 and 64 mid-stream.
                    Case{"FloatTcpFrames1024And64", false, STREAM_FLOAT, 8, 64, 0.9, 0, 1024, 0, 64},
                    Case{"FloatUdpFrames1024And64", true, STREAM_FLOAT, 8, 64, 0.9, 0, 1024, 0, 64}),
    case_name);

}  // namespace
