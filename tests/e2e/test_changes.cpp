// The sender switches format and channel count while it streams; the
// receiving Pd follows frame by frame.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pd_process.h"
#include "stream_demo.h"
#include "stream_format.h"

using namespace lanaudio;

using namespace std::chrono_literals;

namespace {

// Channel c carries ((n + 37c) mod 256) / 128 - 1 + 1/512 for the sample
// counter n: exact in float, and neither 16-bit nor 8-bit keeps it exactly,
// so every block that arrives tells which format it travelled in.
std::string sender_patch(int port)
{
    demo::PatchText p;
    const int one = p.obj("sig~ 1");
    const int count = p.obj("rpole~ 1");
    p.connect(one, 0, count, 0);
    const int out = p.obj("lanout~ 4");
    const int rec = p.obj("writesf~ 4");
    for (int c = 0; c < 4; c++) {
        const int add = p.obj("+~ " + std::to_string(37 * c));
        const int div = p.obj("/~ 256");
        const int wrap = p.obj("wrap~");
        const int mul = p.obj("*~ 2");
        // 0.998046875 is 1 - 1/512. With the counter at 128, channel 0 goes 0.5 after the
        // division, 1 after the doubling, and 1/512 here.
        const int sub = p.obj("-~ 0.998046875");
        p.connect(count, 0, add, 0);
        p.connect(add, 0, div, 0);
        p.connect(div, 0, wrap, 0);
        p.connect(wrap, 0, mul, 0);
        p.connect(mul, 0, sub, 0);
        p.connect(sub, 0, out, c);
        // The recorder gets the signal ahead of the object's conversion, so a.wav stays
        // four-channel float through every step.
        p.connect(sub, 0, rec, c);
    }
    const int r_out = p.obj("r a-out"), r_rec = p.obj("r a-rec");
    p.connect(r_out, 0, out, 0);
    p.connect(r_rec, 0, rec, 0);
    (void)port;
    return p.str();
}

// Records all four outlets whatever the sender's channel count, so a channel that is not sent can
// be checked for silence.
std::string receiver_patch(int port)
{
    demo::PatchText p;
    const int in = p.obj("lanin~ " + std::to_string(port) + " 4");
    const int rec = p.obj("writesf~ 4");
    for (int c = 0; c < 4; c++) p.connect(in, c, rec, c);
    const int r_rec = p.obj("r b-rec");
    p.connect(r_rec, 0, rec, 0);
    return p.str();
}

// Compares bit patterns, without tolerance: 0.0 and -0.0 count as different.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, 4) == 0; }

struct Label {
    int format;  // 0: matches nothing
    int channels;
    bool operator==(const Label &o) const { return format == o.format && channels == o.channels; }
};

// Which format and channel count reproduce instant t of what arrived.
Label classify(const demo::Wav &got, size_t t, const demo::Wav &sent, size_t ts)
{
    for (int format : {STREAM_FLOAT, STREAM_16BIT, STREAM_8BIT}) {
        for (int channels : {4, 2}) {
            bool ok = true;
            // All four channels must fit. With 2 channels tried, channels 2 and 3 have to be
            // exactly 0.0f.
            for (int c = 0; c < 4 && ok; c++) {
                const float want = c < channels ? demo::through_codec(format, sent.at(ts, c)) : 0.0f;
                ok = same_bits(got.at(t, c), want);
            }
            if (ok) return {format, channels};
        }
    }
    // No combination fits; the test stops at the first instant labelled this way.
    return {0, 0};
}

// Records both ends while the sender steps through its settings, finds the phase between the two
// recordings, labels every received instant, and compares the resulting runs with the steps.
TEST(FollowingChanges, FormatAndChannelsChangeAtFrameBoundaries)
{
    pdtest::TempDir dir;
    const int port = pdtest::free_port();
    dir.write("a.pd", sender_patch(port));
    dir.write("b.pd", receiver_patch(port));
    const std::vector<std::string> args = {"-r", "48000"};
    pdtest::PdProcess b({.search_paths = {PLUGIN_DIR}, .patches = {dir.file("b.pd")}, .extra_args = args});
    ASSERT_TRUE(b.start()) << b.console();
    pdtest::PdProcess a({.search_paths = {PLUGIN_DIR}, .patches = {dir.file("a.pd")}, .extra_args = args});
    ASSERT_TRUE(a.start()) << a.console();
    b.send("pd dsp 1;");
    a.send("pd dsp 1; a-out connect localhost " + std::to_string(port) + ";");
    ASSERT_TRUE(a.wait_for("lanout~: connected host localhost", 10s)) << a.console();
    // The stream must already be playing when b.wav starts, because the alignment below matches
    // from its very first sample.
    std::this_thread::sleep_for(400ms);
    a.send("a-rec open -bytes 4 " + dir.file("a.wav") + "; a-rec start;");
    b.send("b-rec open -bytes 4 " + dir.file("b.wav") + "; b-rec start;");
    // Each step lasts several frames (a frame is 21 ms at 48 kHz).
    const char *steps[] = {"a-out format 16bit;", "a-out channels 2;", "a-out format 8bit;",
                           "a-out channels 4; a-out format float;"};
    // The pause comes before each step, so the recording opens with about 400 ms of float, far
    // more than the 512 samples the alignment needs. The last step sends two messages at once; a
    // frame sent between them would add a run that the expected list lacks.
    for (const char *step : steps) {
        std::this_thread::sleep_for(400ms);
        a.send(step);
    }
    std::this_thread::sleep_for(400ms);
    a.send("a-rec stop;");
    b.send("b-rec stop;");
    std::this_thread::sleep_for(300ms);
    a.stop();
    b.stop();
    EXPECT_EQ(b.count("error:"), 0u) << b.console();
    EXPECT_EQ(a.count("lanout~: format set to 16bit"), 1u) << a.console();
    EXPECT_EQ(a.count("lanout~: channels set to 2"), 1u);

    demo::Wav sent, got;
    std::string err;
    ASSERT_TRUE(demo::read_wav(dir.file("a.wav"), &sent, &err)) << err;
    ASSERT_TRUE(demo::read_wav(dir.file("b.wav"), &got, &err)) << err;
    ASSERT_GT(got.frames(), 48000u);

    // The signal repeats every 256 samples, so any offset that matches the
    // float stretch at the start serves for all of it.
    long offset = -1;
    // Tries each phase of the 256-sample period; 512 matching samples cover two whole periods on
    // all four channels.
    for (size_t ts = 0; ts < 256 && offset < 0; ts++) {
        bool ok = true;
        for (size_t k = 0; k < 512 && ok; k++)
            for (int c = 0; c < 4 && ok; c++) ok = same_bits(got.at(k, c), sent.at(ts + k, c));
        if (ok) offset = static_cast<long>(ts);
    }
    ASSERT_GE(offset, 0) << "the first stretch did not arrive as float";

    // Runs of one format and channel count, in order of arrival.
    struct Run {
        Label label;
        size_t start, length;
    };
    std::vector<Run> runs;
    const size_t n = std::min(got.frames(), sent.frames() - static_cast<size_t>(offset));
    for (size_t t = 0; t < n; t++) {
        // Folds the reference into samples 256 to 511 of a.wav: with offset 10, instant 1000 gives
        // 1010 % 256 + 256 = 498. A shift of one 1024-sample frame is four periods and leaves the
        // phase as it was.
        const Label l = classify(got, t, sent, (t + static_cast<size_t>(offset)) % 256 + 256);
        ASSERT_NE(l.format, 0) << "instant " << t << " matches no format";
        // A new run starts at length 0, and the line below counts its first instant.
        if (runs.empty() || !(runs.back().label == l)) runs.push_back({l, t, 0});
        runs.back().length++;
    }
    const std::vector<Label> expected = {{STREAM_FLOAT, 4}, {STREAM_16BIT, 4}, {STREAM_16BIT, 2},
                                         {STREAM_8BIT, 2},  {STREAM_FLOAT, 4}};
    ASSERT_EQ(runs.size(), expected.size());
    for (size_t i = 0; i < runs.size(); i++) {
        EXPECT_EQ(runs[i].label, expected[i]) << "run " << i;
        // The recording's start and stop cut the first and last runs anywhere, so only the inner
        // ones must be multiples of 1024.
        if (i > 0 && i + 1 < runs.size()) {
            EXPECT_EQ(runs[i].length % 1024, 0u) << "run " << i << " is whole frames";
        }
    }
}

}  // namespace
