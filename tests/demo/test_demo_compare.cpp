// The demo's check of what arrived against what was sent, on recordings
// made here: a dropout (silence, a jump) is told apart from a changed
// sample wherever it falls, the middle of the recording included.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>

#include "stream_demo.h"
#include "stream_format.h"

using namespace lanaudio;

namespace {

constexpr int CHANNELS = 4;
constexpr long SENT = 48000;
constexpr long LATENCY = 3200;

// The demo's signals: tones for the integer formats, counters for float.
float sent_sample(int format, long t, int c)
{
    if (format == STREAM_FLOAT) return static_cast<float>(t + 1 + 65536L * c);
    const double f = 97.13 * (c + 1) + 11.7 * c;
    return static_cast<float>(0.9 * std::cos(2 * M_PI * f * static_cast<double>(t) / 48000.0));
}

demo::Wav sent(int format)
{
    demo::Wav w;
    w.channels = CHANNELS;
    w.sample_rate = 48000;
    for (long t = 0; t < SENT; t++)
        for (int c = 0; c < CHANNELS; c++) w.samples.push_back(sent_sample(format, t, c));
    return w;
}

// What a receiver plays, instant t of what arrived: the instant of what was
// sent, or -1 for silence.
using Playout = std::function<long(long t)>;

demo::Wav arrived(const demo::Wav &ref, int format, const Playout &played, long t_changed = -1)
{
    demo::Wav w;
    w.channels = CHANNELS;
    w.sample_rate = 48000;
    for (long t = 0; t < SENT; t++) {
        const long from = played(t);
        for (int c = 0; c < CHANNELS; c++) {
            float x = 0;
            if (from >= 0 && from < SENT) x = demo::through_codec(format, ref.at(static_cast<size_t>(from), c));
            if (t == t_changed && c == 2) x = std::nextafter(x, 2.0f);
            w.samples.push_back(x);
        }
    }
    return w;
}

struct Case {
    const char *name;
    int format;
    Playout played;
    long t_changed;
    demo::Match::Fault fault;
    long at, gap;
    const char *says;
};

long steady(long t) { return t - LATENCY; }

// Silent for `len` instants from `from`, then on with that much more latency.
Playout dropout(long from, long len)
{
    return [=](long t) { return t < from ? t - LATENCY : t < from + len ? -1 : t - LATENCY - len; };
}

// From `from` on, `by` instants further along what was sent.
Playout jump(long from, long by)
{
    return [=](long t) { return t < from ? t - LATENCY : t - LATENCY + by; };
}

using Fault = demo::Match::Fault;

const Case CASES[] = {
    {"Intact16bit", STREAM_16BIT, steady, -1, Fault::none, -1, 0, ""},
    {"IntactFloat", STREAM_FLOAT, steady, -1, Fault::none, -1, 0, ""},
    // A host that stalls makes its peer's receiver run dry: a stretch of
    // silence over the middle, where the check looks first.
    {"DropoutOverTheMiddle16bit", STREAM_16BIT, dropout(SENT / 2 - 1000, 4000), -1, Fault::silence,
     SENT / 2 - 1000, 4000, "silence of 4000 samples (83.3 ms) from sample 23000"},
    {"DropoutOverTheMiddleFloat", STREAM_FLOAT, dropout(SENT / 2 - 300, 1024), -1, Fault::silence,
     SENT / 2 - 300, 1024, "then it plays on 1024 samples later than before"},
    {"DropoutEarly16bit", STREAM_16BIT, dropout(10000, 2752), -1, Fault::silence, 10000, 2752,
     "the receiving host ran dry"},
    {"FramesDropped16bit", STREAM_16BIT, jump(30000, 2048), -1, Fault::jump, 30000, 2048,
     "jumps by +2048 samples at sample 30000 (frames dropped"},
    {"FramePlayedTwice16bit", STREAM_16BIT, jump(SENT / 2 + 100, -1024), -1, Fault::jump, SENT / 2 + 100,
     -1024, "played twice"},
    {"OneSampleChanged16bit", STREAM_16BIT, steady, 40000, Fault::changed, 40000, 0,
     "sample 40000 of channel 3: expected"},
    {"OneSampleChangedFloat", STREAM_FLOAT, steady, 12345, Fault::changed, 12345, 0,
     "sample 12345 of channel 3: expected"},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class DemoCompare : public testing::TestWithParam<Case> {};

TEST_P(DemoCompare, TellsADropoutFromAChangedSample)
{
    const Case &c = GetParam();
    const demo::Wav ref = sent(c.format);
    const demo::Wav got = arrived(ref, c.format, c.played, c.t_changed);
    const demo::Match m = demo::align_and_verify(ref, 0, got, 0, CHANNELS, c.format);
    EXPECT_EQ(m.found, c.fault == Fault::none) << m.mismatch;
    EXPECT_EQ(m.fault, c.fault) << m.mismatch;
    EXPECT_EQ(m.at, c.at) << m.mismatch;
    EXPECT_EQ(m.gap, c.gap) << m.mismatch;
    EXPECT_NE(m.mismatch.find(c.says), std::string::npos) << m.mismatch;
    // Aligned where what arrived starts: at the latency it started with.
    EXPECT_EQ(m.offset, -LATENCY) << m.mismatch;
    if (c.fault == Fault::none) {
        EXPECT_EQ(m.checked, static_cast<size_t>(SENT - LATENCY));
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, DemoCompare, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST(DemoCompare, WhatMatchesNowhereIsUnaligned)
{
    const demo::Wav ref = sent(STREAM_16BIT);
    const demo::Wav got = arrived(ref, STREAM_16BIT, [](long) { return -1L; });
    const demo::Match m = demo::align_and_verify(ref, 0, got, 0, CHANNELS, STREAM_16BIT);
    EXPECT_FALSE(m.found);
    EXPECT_EQ(m.fault, Fault::unaligned);
    EXPECT_EQ(m.mismatch, "no stretch of what arrived matches what was sent");
}

}  // namespace
