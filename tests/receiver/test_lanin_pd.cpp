// lanin~ inside a real, headless Pd: it loads from the build, listens, and
// plays a stream from a loopback peer out of its outlets sample for sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "pd_process.h"

using namespace std::chrono_literals;

namespace {

// The patch text repeats this count as a literal 2, in the lanin~ and writesf~ arguments and in
// the wiring of two signal outlets, so a change here must be made there too.
constexpr int CHANNELS = 2;
constexpr int FRAMES = 80;
constexpr int SAMPLE_RATE = 44100;

// Sample c of instant t of the whole stream: every one distinct, nonzero,
// and exact in float.
float ramp_sample(long t, int c)
{
    // The divisor is 2^18 and the numerators stay far below 2^24, so the division loses no bits.
    // With frames of 1024, the first value is 1/262144 and the last, at t = 81919 and c = 1, is
    // 163840/262144 = 0.625, which stays below full scale.
    return static_cast<float>(t * CHANNELS + c + 1) / 262144.0f;
}

// Looks at the console lines gathered so far, so a caller has to ask again after later steps. The
// kick test can't use it, because there an error line is the expected answer.
bool has_error_line(const pdtest::PdProcess &pd)
{
    for (const std::string &l : pd.lines())
        if (l.find("error:") != std::string::npos || l.find("couldn't create") != std::string::npos)
            return true;
    return false;
}

// Tries up to 50 times with 20 ms between tries, about a second of waiting. On failure it returns
// an empty Fd, which callers must test before use.
net::Fd connect_with_retry(int port)
{
    for (int i = 0; i < 50; i++) {
        net::Fd fd = net::tcp_connect(port);
        if (fd) return fd;
        std::this_thread::sleep_for(20ms);
    }
    return net::Fd();
}

// The interleaved 32-bit float samples of a WAV file's data chunk.
bool read_float_wav(const std::string &path, int channels, std::vector<float> *samples)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reads little-endian bytes without a bounds check, so the caller must know that at + 3 lies
    // inside the file. Each byte is widened to unsigned first, so that the shift by 24 can't reach
    // a sign bit.
    auto u32 = [&](size_t at) {
        return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
    };
    if (b.size() < 12 || memcmp(b.data(), "RIFF", 4) != 0 || memcmp(b.data() + 8, "WAVE", 4) != 0)
        return false;
    bool float_format = false;
    for (size_t at = 12; at + 8 <= b.size();) {
        const uint32_t size = u32(at + 4);
        if (memcmp(b.data() + at, "fmt ", 4) == 0 && at + 24 <= b.size()) {
            // Tag 3 is IEEE float and 0xfffe the extensible format. The highest byte read here is
            // at + 23, hence the at + 24 bound in the condition above.
            const int tag = b[at + 8] | b[at + 9] << 8;
            const int chans = b[at + 10] | b[at + 11] << 8;
            const int bits = b[at + 22] | b[at + 23] << 8;
            float_format = (tag == 3 || tag == 0xfffe) && chans == channels && bits == 32;
        } else if (memcmp(b.data() + at, "data", 4) == 0) {
            // The format chunk has to come before the data; without a matching one, the samples
            // can't be taken as floats.
            if (!float_format) return false;
            const size_t start = at + 8;
            // The header's size is capped at the bytes really present, and the division drops a
            // trailing partial sample.
            const size_t n = std::min<size_t>(size, b.size() - start) / 4;
            samples->resize(n);
            memcpy(samples->data(), b.data() + start, n * 4);
            return true;
        }
        // RIFF chunks are padded to an even length: a chunk of size 5 takes 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    return false;
}

// Connections name objects by their order of appearance, from 0: lanin~ is 1, writesf~ is 2.
// Inserting an object in the middle renumbers the rest. With two channels, outlets 0 and 1 carry
// the signal, 2 the connection state and 3 the info. The two receive objects let the test steer
// the patch by message.
std::string patch_text(int port)
{
    return "#N canvas 0 0 600 400 12;\n"
           "#X obj 10 10 r lanin-msg;\n"
           "#X obj 10 50 lanin~ " + std::to_string(port) + " 2;\n"
           "#X obj 10 150 writesf~ 2;\n"
           "#X obj 250 10 r rec;\n"
           "#X obj 200 100 print conn;\n"
           "#X obj 300 100 print info;\n"
           "#X connect 0 0 1 0;\n"
           "#X connect 1 0 2 0;\n"
           "#X connect 1 1 2 1;\n"
           "#X connect 3 0 2 0;\n"
           "#X connect 1 2 4 0;\n"
           "#X connect 1 3 5 0;\n";
}

TEST(LaninInPd, LoadsListensAndPlaysAStreamSampleForSample)
{
    pdtest::TempDir dir;
    const int port = pdtest::free_port();
    const std::string wav = dir.file("out.wav");
    dir.write("rx.pd", patch_text(port));
    pdtest::PdProcess pd({.search_paths = {PLUGIN_DIR},
                          .patches = {dir.file("rx.pd")},
                          .extra_args = {"-r", std::to_string(SAMPLE_RATE)}});
    ASSERT_TRUE(pd.start()) << pd.console();
    EXPECT_EQ(pd.count("lanin~ v1.0alpha11"), 1u) << pd.console();
    EXPECT_EQ(pd.count("listening to port number " + std::to_string(port)), 1u) << pd.console();
    EXPECT_FALSE(has_error_line(pd)) << pd.console();

    // 8 frames, to ride out a busy machine: asked for before the client
    // comes, it holds after the accept restarts the ring.
    ASSERT_TRUE(pd.send("lanin-msg buffer 0.5;"));
    ASSERT_TRUE(pd.wait_for("lanin~: set buffer to 0.5 (8 frames)", 5s)) << pd.console();
    // Recording starts before the peer connects, so the stream's first sample can't be missed; the
    // silence before it is skipped later. "-bytes 4" gives the 32-bit float file that
    // read_float_wav insists on.
    ASSERT_TRUE(pd.send("rec open -bytes 4 " + wav + "; rec start; pd dsp 1;"));
    net::Fd peer = connect_with_retry(port);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(pd.wait_for("conn: 1", 5s)) << pd.console();
    ASSERT_TRUE(pd.send("lanin-msg print;"));
    // 8 frames of 1024 at 44100 Hz.
    ASSERT_TRUE(pd.wait_for("lanin~: target = 185.76 ms", 5s)) << pd.console();

    // A few frames ahead, then one per frame period on an absolute schedule.
    constexpr int AHEAD = 6;
    // 1024 samples at 44100 Hz come to 23219 whole microseconds.
    const auto period = std::chrono::microseconds(1'000'000LL * FRAME_SAMPLES / SAMPLE_RATE);
    const auto t0 = std::chrono::steady_clock::now();
    for (int f = 0; f < FRAMES; f++) {
        // Frames 0 to 5 go out at once, frame 6 waits until one period after t0, and frame 79
        // until 74 periods after it. Deadlines count from t0, so a late wakeup doesn't delay the
        // frames after it.
        if (f >= AHEAD) std::this_thread::sleep_until(t0 + period * (f - AHEAD + 1));
        std::vector<float> samples(FRAME_SAMPLES * CHANNELS);
        for (int t = 0; t < FRAME_SAMPLES; t++)
            for (int c = 0; c < CHANNELS; c++)
                samples[static_cast<size_t>(t * CHANNELS + c)] =
                    ramp_sample(static_cast<long>(f) * FRAME_SAMPLES + t, c);
        ASSERT_TRUE(net::send_all(peer.get(), net::make_frame(STREAM_FLOAT, CHANNELS, f + 1, samples)));
    }
    // Let the queue play out, then stop recording.
    std::this_thread::sleep_for(period * 12);
    // The 12 periods just waited, about 279 ms, outlast the 185.76 ms target. Recording stops
    // before the peer closes, which keeps the disconnect out of the file.
    ASSERT_TRUE(pd.send("rec stop; pd dsp 0;"));
    peer.reset();
    ASSERT_TRUE(pd.wait_for("conn: 0", 5s)) << pd.console();
    EXPECT_EQ(pd.stop(), 0);
    EXPECT_FALSE(has_error_line(pd)) << pd.console();
    EXPECT_EQ(pd.count("lanin~: we lost"), 0u) << pd.console();

    std::vector<float> rec;
    ASSERT_TRUE(read_float_wav(wav, CHANNELS, &rec));
    // No ramp value is zero, so the first nonzero sample is the start of the stream.
    size_t first = 0;
    while (first < rec.size() && rec[first] == 0.0f) first++;
    ASSERT_LT(first, rec.size()) << "the recording holds only silence";
    ASSERT_EQ(first % CHANNELS, 0u) << "the stream starts on channel 0";
    const size_t played = (rec.size() - first) / CHANNELS;
    // On a busy machine "rec stop" may come before the last frames play.
    ASSERT_GE(played, static_cast<size_t>(FRAMES / 2) * FRAME_SAMPLES) << "most of the stream was recorded";
    // The recording may run on past the stream's end, and that tail has no ramp value to compare
    // with.
    const size_t compare = std::min(played, static_cast<size_t>(FRAMES) * FRAME_SAMPLES);
    for (size_t t = 0; t < compare; t++)
        for (int c = 0; c < CHANNELS; c++) {
            const float got = rec[first + t * CHANNELS + static_cast<size_t>(c)];
            // Exact equality is meant: one dropped, repeated or swapped sample shows up at the
            // instant where it happens.
            ASSERT_EQ(got, ramp_sample(static_cast<long>(t), c)) << "instant " << t << " channel " << c;
        }
}

// Answering the connection outlet's 0 with "kick" meets a receiver that has
// already let its client go.
TEST(LaninInPd, KickSentInAnswerToTheDisconnectFindsNoClient)
{
    pdtest::TempDir dir;
    const int port = pdtest::free_port();
    // With one channel, the connection outlet is number 1. Its 0 passes through sel to the kick
    // message and back into lanin~ while the outlet is still sending.
    dir.write("kick.pd",
              "#N canvas 0 0 600 400 12;\n"
              "#X obj 10 10 lanin~ " + std::to_string(port) + " 1;\n"
              "#X obj 10 60 sel 0;\n"
              "#X msg 10 90 kick;\n"
              "#X obj 150 60 print conn;\n"
              "#X connect 0 1 1 0;\n"
              "#X connect 1 0 2 0;\n"
              "#X connect 2 0 0 0;\n"
              "#X connect 0 1 3 0;\n");
    pdtest::PdProcess pd({.search_paths = {PLUGIN_DIR},
                          .patches = {dir.file("kick.pd")},
                          .extra_args = {"-r", std::to_string(SAMPLE_RATE)}});
    ASSERT_TRUE(pd.start()) << pd.console();
    // Console counts are cumulative, so each round waits for its own number of lines. The second
    // round also shows that a new client is accepted after the refused kick.
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        net::Fd peer = connect_with_retry(port);
        ASSERT_TRUE(peer);
        ASSERT_TRUE(pd.wait_for_count("conn: 1", static_cast<size_t>(round), 5s)) << pd.console();
        peer.reset();
        ASSERT_TRUE(pd.wait_for_count("error: lanin~: no client to kick", static_cast<size_t>(round), 5s))
            << pd.console();
    }
    // Pd serves an outlet's connections in the order they were made, so sel, and with it the kick
    // error, comes before "conn: 0" is printed. This pause lets that last line arrive before the
    // counts below.
    std::this_thread::sleep_for(200ms);
    // A second EOF within a second is held back, and counted once the
    // receiver has been quiet for a second.
    if (pd.count("lanin~: EOF on socket") != 2u) {
        EXPECT_TRUE(pd.wait_for("lanin~: 1 more line like \"EOF on socket\" was suppressed", 5s)) << pd.console();
    }
    EXPECT_GE(pd.count("lanin~: EOF on socket"), 1u) << pd.console();
    EXPECT_EQ(pd.count("conn: 0"), 2u) << pd.console();
    EXPECT_EQ(pd.count("no client to kick"), 2u) << pd.console();
    // The patch is a loop, so a kick that made the outlet send another 0 would recurse.
    EXPECT_EQ(pd.count("stack overflow"), 0u) << pd.console();
    EXPECT_TRUE(pd.running());
    EXPECT_EQ(pd.stop(), 0);
}

}  // namespace
