// Multichannel connections in a real Pd: [snake~] into [lanout~] inlets,
// [lanin~ -m] into [snake~ out], each channel checked bit for bit and in
// order; the classic outlets on every host; -m's fallback on a host
// without multichannel signals. Each case runs on the hosts it is for and
// says why it skips on the others.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pd_process.h"
#include "stream_demo.h"
#include "wav.h"

using namespace std::chrono_literals;

namespace {

constexpr int RATE = 48000;
constexpr int CHANNELS = 8;
constexpr float CHANNEL_STEP = 65536;  // channel c carries the sample count + c * this

std::string read_all(FILE *f)
{
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, f)) out += buf;
    return out;
}

// "0.56" of the Pd the harness starts (PD_BINARY, else the pd on PATH), as
// its -version says, or else (a build without a GUI says nothing) as the
// m_pd.h of its installation says; empty when neither does.
std::string host_version()
{
    const char *env = getenv("PD_BINARY");
    const std::string binary = env && *env ? env : "pd";
    std::string out;
    if (FILE *f = popen(("'" + binary + "' -version 2>&1").c_str(), "r")) {
        out = read_all(f);
        pclose(f);
    }
    std::smatch m;
    if (std::regex_search(out, m, std::regex("Pd-(\\d+)\\.(\\d+)"))) return m[1].str() + "." + m[2].str();
    const std::string path = binary.find('/') != std::string::npos ? binary : "/usr/bin/pd";
    const std::string header = path.substr(0, path.rfind('/')) + "/../include/pd/m_pd.h";
    if (FILE *f = fopen(header.c_str(), "r")) {
        out = read_all(f);
        fclose(f);
    }
    std::smatch major, minor;
    if (std::regex_search(out, major, std::regex("#define PD_MAJOR_VERSION (\\d+)")) &&
        std::regex_search(out, minor, std::regex("#define PD_MINOR_VERSION (\\d+)")))
        return major[1].str() + "." + minor[1].str();
    return "";
}

bool multichannel_host(const std::string &version)
{
    int major = 0, minor = 0;
    return sscanf(version.c_str(), "%d.%d", &major, &minor) == 2 && (major > 0 || minor >= 54);
}

struct Case {
    const char *name;
    // The sender's inlets: 0 for [lanout~ 8] fed one plain signal per inlet,
    // else the channels of the [snake~] into each of its first inlets.
    std::vector<int> snakes;
    bool m_flag;  // [lanin~ -m P 8] (into [snake~ out 8] where it is one outlet)
    enum Hosts { any, multichannel, old } hosts;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }
std::string case_name(const testing::TestParamInfo<Case> &info) { return info.param.name; }

// One Pd that sends the counter test signal to itself: channel c of the
// stream is the sample count plus c * CHANNEL_STEP (exact in float), and
// what [lanin~] plays is recorded into an 8-channel file.
std::string patch(const Case &c, int port, bool one_outlet)
{
    demo::PatchText p;
    const int one = p.obj("sig~ 1");
    const int count = p.obj("rpole~ 1");
    p.connect(one, 0, count, 0);
    std::vector<int> channel;
    for (int k = 0; k < CHANNELS; k++) {
        if (k == 0) {
            channel.push_back(count);
            continue;
        }
        const int add = p.obj("+~ " + std::to_string(static_cast<int>(k * CHANNEL_STEP)));
        p.connect(count, 0, add, 0);
        channel.push_back(add);
    }
    const int out = p.obj("lanout~ " + std::to_string(CHANNELS));
    if (c.snakes.empty()) {
        for (int k = 0; k < CHANNELS; k++) p.connect(channel[static_cast<size_t>(k)], 0, out, k);
    } else {
        int next = 0;
        for (size_t s = 0; s < c.snakes.size(); s++) {
            const int snake = p.obj("snake~ in " + std::to_string(c.snakes[s]));
            for (int k = 0; k < c.snakes[s]; k++) p.connect(channel[static_cast<size_t>(next++)], 0, snake, k);
            p.connect(snake, 0, out, static_cast<int>(s));
        }
    }
    const std::string flag = c.m_flag ? "-m " : "";
    const int in = p.obj("lanin~ " + flag + std::to_string(port) + " " + std::to_string(CHANNELS));
    const int rec = p.obj("writesf~ " + std::to_string(CHANNELS));
    if (one_outlet) {
        const int split = p.obj("snake~ out " + std::to_string(CHANNELS));
        p.connect(in, 0, split, 0);
        for (int k = 0; k < CHANNELS; k++) p.connect(split, k, rec, k);
    } else {
        for (int k = 0; k < CHANNELS; k++) p.connect(in, k, rec, k);
    }
    const int signal_outlets = one_outlet ? 1 : CHANNELS;
    const int r_out = p.obj("r s-out"), r_in = p.obj("r r-in"), r_rec = p.obj("r rec");
    p.connect(r_out, 0, out, 0);
    p.connect(r_in, 0, in, 0);
    p.connect(r_rec, 0, rec, 0);
    p.connect(out, 1, p.obj("print out-info"), 0);
    p.connect(in, signal_outlets + 1, p.obj("print in-info"), 0);
    // "rec-for MS": the recording stops after MS, then says so.
    const int timer = p.obj("r rec-for"), delay = p.obj("delay"), order = p.obj("t b b");
    const int stop = p.msg("stop"), done = p.obj("print rec-done");
    p.connect(timer, 0, delay, 0);
    p.connect(delay, 0, order, 0);
    p.connect(order, 1, stop, 0);
    p.connect(stop, 0, rec, 0);
    p.connect(order, 0, done, 0);
    return p.str();
}

class Multichannel : public testing::TestWithParam<Case> {};

TEST_P(Multichannel, EveryChannelArrivesBitForBitInOrder)
{
    const Case &c = GetParam();
    const std::string version = host_version();
    const bool multichannel = multichannel_host(version);
    ASSERT_FALSE(version.empty()) << "cannot tell the version of the Pd host";
    if (c.hosts == Case::multichannel && !multichannel)
        GTEST_SKIP() << "needs Pd 0.54 or newer (multichannel signals); this host is Pd " << version
                     << " (a Pd 0.56 is looked for at ../shared/pd or in LANAUDIO_PD056)";
    if (c.hosts == Case::old && multichannel)
        GTEST_SKIP() << "for hosts without multichannel signals; this host is Pd " << version;
    const bool one_outlet = c.m_flag && multichannel;

    pdtest::TempDir dir;
    const int port = pdtest::free_port();
    dir.write("mc.pd", patch(c, port, one_outlet));
    pdtest::PdProcess pd({.search_paths = {PLUGIN_DIR},
                          .patches = {dir.file("mc.pd")},
                          .extra_args = {"-r", std::to_string(RATE)}});
    ASSERT_TRUE(pd.start()) << pd.console();
    pd.send("pd dsp 1; s-out connect localhost " + std::to_string(port) + ";");
    ASSERT_TRUE(pd.wait_for("lanout~: connected host localhost on port " + std::to_string(port), 10s))
        << pd.console();
    // Room for a loaded machine's late frames: every instant is checked.
    pd.send("r-in latency 200;");
    ASSERT_TRUE(pd.wait_for("lanin~: set latency to 200 ms", 5s)) << pd.console();
    // About 0.6 s of frames before the recording: the ring plays by then.
    long packets = 0;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (packets < 30 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
        packets = pdtest::lanin_packets(pd, "r-in");
        ASSERT_GE(packets, 0) << pd.console();
    }
    ASSERT_GE(packets, 30) << "the stream does not arrive\n" << pd.console();

    const std::string wav = dir.file("received.wav");
    pd.send("rec open -bytes 4 " + wav + ";");
    pd.send("rec start; rec-for 1000;");
    ASSERT_TRUE(pd.wait_for("rec-done: bang", 20s)) << pd.console();
    const size_t prints = pd.count("underflows");
    pd.send("s-out bang; r-in print;");
    ASSERT_TRUE(pd.wait_for("out-info: frame", 5s)) << pd.console();
    ASSERT_TRUE(pd.wait_for_count("underflows", prints + 1, 5s)) << pd.console();
    pd.stop();  // closes the file
    const std::string console = pd.console();
    // The receiver's last "print", after the recording.
    std::string last_status, last_channels;
    for (const std::string &l : pd.lines()) {
        if (l.find("underflows") != std::string::npos) last_status = l;
        if (l.find("lanin~: channels = ") != std::string::npos) last_channels = l;
    }

    EXPECT_EQ(pd.count("out-info: channels " + std::to_string(CHANNELS)), 1u) << console;
    EXPECT_EQ(last_channels.rfind("lanin~: channels = " + std::to_string(CHANNELS) + ",", 0), 0u) << console;
    EXPECT_NE(last_status.find(", 0 underflows, 0 overflows"), std::string::npos) << console;
    EXPECT_EQ(pd.count("can't take multichannel inputs"), 0u) << console;
    EXPECT_EQ(pd.count("couldn't create"), 0u) << console;
    EXPECT_EQ(pd.count("error:"), 0u) << console;
    const std::string fallback = "lanin~: -m needs Pd 0.54 or newer (multichannel signals): " +
                                 std::to_string(CHANNELS) + " separate signal outlets instead";
    EXPECT_EQ(pd.count(fallback), c.m_flag && !multichannel ? 1u : 0u) << console;

    demo::Wav w;
    std::string error;
    ASSERT_TRUE(demo::read_wav(wav, &w, &error)) << error;
    ASSERT_EQ(w.channels, CHANNELS);
    ASSERT_GE(w.frames(), static_cast<size_t>(RATE / 2)) << "half a second recorded at least";
    // Channel k carries the count plus k steps, and the count goes up by
    // one from each instant to the next: every channel in its place, no
    // sample lost, repeated or changed.
    int bad = 0;
    for (size_t t = 0; t < w.frames(); t++) {
        const float base = w.at(t, 0);
        if (t == 0 && !(base >= 1 && base == static_cast<float>(static_cast<long>(base))))
            ADD_FAILURE() << "the recording starts with " << base << ", no sample count";
        if (t > 0 && base != w.at(t - 1, 0) + 1 && bad++ < 5)
            ADD_FAILURE() << "instant " << t << ": count " << base << " after " << w.at(t - 1, 0);
        for (int k = 1; k < CHANNELS; k++) {
            const float want = base + static_cast<float>(k) * CHANNEL_STEP;
            if (w.at(t, k) != want && bad++ < 5)
                ADD_FAILURE() << "instant " << t << " channel " << k << ": " << w.at(t, k) << ", not " << want;
        }
    }
    EXPECT_EQ(bad, 0) << console;
}

INSTANTIATE_TEST_SUITE_P(
    OnePd, Multichannel,
    testing::Values(Case{"OneSnakeOfEightIntoOneInlet", {8}, true, Case::multichannel},
                    Case{"TwoSnakesOfFourMakeEight", {4, 4}, true, Case::multichannel},
                    Case{"SnakeIntoSeparateOutlets", {8}, false, Case::multichannel},
                    Case{"SeparateInletsIntoOneOutlet", {}, true, Case::multichannel},
                    Case{"ClassicOnEveryHost", {}, false, Case::any},
                    Case{"FlagFallsBackOnAnOldHost", {}, true, Case::old}),
    case_name);

}  // namespace
