// [lanout~] and [lanin~] in subpatches whose [block~] is not Pd's 64, in
// one real Pd: a sample counter goes out of one subpatch and comes back
// into the other over loopback, and every sample recorded on the way out
// is compared with every sample played on the way in.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pd_process.h"
#include "stream_demo.h"
#include "stream_format.h"
#include "wav.h"

using namespace lanaudio;

namespace {

using namespace std::chrono_literals;

constexpr int CHANNELS = 2;
constexpr int RATE = 48000;

struct Case {
    const char *name;
    int send_block;  // the sending subpatch's [block~]
    int recv_block;  // the receiving one's
    int frame;       // the sender's frame length
    bool udp;
    // Frames too short for the receiver's block: none plays, and it says so.
    bool refused = false;
};

std::string case_name(const testing::TestParamInfo<Case> &info) { return info.param.name; }
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// A canvas of a patch file, its objects numbered as they are added; a
// subpatch is written into its parent as one object.
class Canvas {
public:
    int obj(const std::string &text, int x = 10)
    {
        body_ += "#X obj " + std::to_string(x) + " " + std::to_string(y_) + " " + text + ";\n";
        y_ += 25;
        return next_++;
    }
    void connect(int from, int outlet, int to, int inlet)
    {
        body_ += "#X connect " + std::to_string(from) + " " + std::to_string(outlet) + " " +
                 std::to_string(to) + " " + std::to_string(inlet) + ";\n";
    }
    int subpatch(const std::string &name, const Canvas &inner)
    {
        body_ += "#N canvas 0 0 500 500 " + name + " 0;\n" + inner.body_ + "#X restore 10 " +
                 std::to_string(y_) + " pd " + name + ";\n";
        y_ += 25;
        return next_++;
    }
    std::string file() const { return "#N canvas 0 0 600 600 12;\n" + body_; }

private:
    std::string body_;
    int next_ = 0;
    int y_ = 10;
};

// Channel c of the counter is n + c * 65536 at instant n: exact in float
// for minutes. The subpatches' outlets are ordered by their x.
std::string patch(const Case &c, int port)
{
    const std::string udp = c.udp ? " udp" : "";
    Canvas send;
    send.obj("block~ " + std::to_string(c.send_block));
    const int out = send.obj("lanout~ " + std::to_string(CHANNELS) + udp);
    const int ctl = send.obj("r t-out");
    send.connect(ctl, 0, out, 0);
    const int info = send.obj("print t-out-info");
    send.connect(out, 1, info, 0);
    const int one = send.obj("sig~ 1");
    const int count = send.obj("rpole~ 1");
    send.connect(one, 0, count, 0);
    for (int ch = 0; ch < CHANNELS; ch++) {
        const int sig = ch == 0 ? count : send.obj("+~ " + std::to_string(ch * 65536));
        if (ch > 0) send.connect(count, 0, sig, 0);
        send.connect(sig, 0, out, ch);
        const int outlet = send.obj("outlet~", 10 + 60 * ch);
        send.connect(sig, 0, outlet, 0);
    }

    Canvas recv;
    recv.obj("block~ " + std::to_string(c.recv_block));
    const int in = recv.obj("lanin~ " + std::to_string(port) + " " + std::to_string(CHANNELS) + udp);
    const int in_ctl = recv.obj("r t-in");
    recv.connect(in_ctl, 0, in, 0);
    for (int ch = 0; ch < CHANNELS; ch++) {
        const int outlet = recv.obj("outlet~", 10 + 60 * ch);
        recv.connect(in, ch, outlet, 0);
    }

    Canvas top;
    const int s = top.subpatch("send", send);
    const int r = top.subpatch("recv", recv);
    const int rec = top.obj("writesf~ " + std::to_string(2 * CHANNELS));
    for (int ch = 0; ch < CHANNELS; ch++) {
        top.connect(s, ch, rec, ch);
        top.connect(r, ch, rec, CHANNELS + ch);
    }
    const int rec_ctl = top.obj("r t-rec");
    top.connect(rec_ctl, 0, rec, 0);
    return top.file();
}

class BlockSizes : public testing::TestWithParam<Case> {};

TEST_P(BlockSizes, EverySampleSentComesBackInOrder)
{
    const Case &c = GetParam();
    const int port = pdtest::free_port(c.udp);
    pdtest::TempDir dir;
    dir.write("blocks.pd", patch(c, port));
    const std::string recording = dir.file("out-and-in.wav");
    std::vector<std::string> args = {"-r", std::to_string(RATE)};
    // Short frames: Pd wakes every millisecond instead of every few.
    if (c.frame < 1024) args.insert(args.end(), {"-sleepgrain", "1"});
    pdtest::PdProcess pd({.search_paths = {PLUGIN_DIR}, .patches = {dir.file("blocks.pd")}, .extra_args = args});
    ASSERT_TRUE(pd.start()) << pd.console();
    ASSERT_TRUE(pd.wait_for("listening to port number " + std::to_string(port), 10s)) << pd.console();
    ASSERT_TRUE(pd.send("pd dsp 1; t-out frame " + std::to_string(c.frame) + ";"));
    ASSERT_TRUE(pd.wait_for("lanout~: frame set to " + std::to_string(c.frame), 10s)) << pd.console();
    // The new length holds from the next frame boundary: let one pass.
    std::this_thread::sleep_for(100ms);
    // Short frames: a threshold a loaded machine keeps up with.
    if (c.frame < 1024) {
        ASSERT_TRUE(pd.send("t-in latency 30;"));
    }
    ASSERT_TRUE(pd.send("t-out connect localhost " + std::to_string(port) + ";"));
    ASSERT_TRUE(pd.wait_for("lanout~: connected host localhost on port " + std::to_string(port), 10s)) << pd.console();
    if (c.refused) {
        const std::string line = "lanin~: frames of " + std::to_string(c.frame) +
                                 " samples are shorter than the block of " + std::to_string(c.recv_block) +
                                 " samples; they are not played";
        EXPECT_TRUE(pd.wait_for(line, 10s)) << pd.console();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(pd.count(line), 1u) << "said once: " << pd.console();
        EXPECT_EQ(pdtest::lanin_packets(pd, "t-in"), 0) << pd.console();
        EXPECT_EQ(pd.stop(), 0);
        return;
    }
    // Recording starts once the ring has filled and plays; opening the
    // file comes first, as it may hold Pd up for a moment.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (pdtest::lanin_packets(pd, "t-in") < 8 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(pd.send("t-rec open -bytes 4 " + recording + ";"));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(pd.send("t-rec start;"));
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(pd.send("t-in print;"));
    ASSERT_TRUE(pd.wait_for("underflows", 5s)) << pd.console();
    ASSERT_TRUE(pd.send("t-rec stop;"));
    std::this_thread::sleep_for(300ms);
    const std::vector<std::string> lines = pd.lines();
    EXPECT_EQ(pd.stop(), 0);

    demo::Wav wav;
    std::string err;
    ASSERT_TRUE(demo::read_wav(recording, &wav, &err)) << err;
    ASSERT_EQ(wav.channels, 2 * CHANNELS);
    // The sent counter starts where the recording starts: it never repeats.
    const demo::Match m = demo::align_and_verify(wav, 0, wav, CHANNELS, CHANNELS, STREAM_FLOAT);
    ASSERT_TRUE(m.found) << m.mismatch << "\n" << pd.console();
    EXPECT_GE(m.checked, static_cast<size_t>(2 * RATE)) << "at least 2 s compared";
    EXPECT_LT(m.offset, 0) << "what comes in lags what goes out";
    const std::regex counts("(\\d+) underflows, (\\d+) overflows");
    std::smatch sm;
    bool told = false;
    for (const std::string &l : lines)
        if (std::regex_search(l, sm, counts)) {
            told = true;
            EXPECT_EQ(sm[1], "0") << l;
            EXPECT_EQ(sm[2], "0") << l;
        }
    EXPECT_TRUE(told) << pd.console();
    for (const std::string &l : lines) {
        EXPECT_EQ(l.rfind("error:", 0), std::string::npos) << l;
        EXPECT_EQ(l.find("we lost"), std::string::npos) << l;
    }
}

INSTANTIATE_TEST_SUITE_P(
    OneHost, BlockSizes,
    testing::Values(Case{"Send32", 32, 64, 1024, false}, Case{"Receive32", 64, 32, 1024, false},
                    Case{"Both32Frames64", 32, 32, 64, false}, Case{"Both128", 128, 128, 1024, false},
                    Case{"Send256Frames256Receive128", 256, 128, 256, false},
                    Case{"Receive256", 64, 256, 1024, false}, Case{"Both1024", 1024, 1024, 1024, false},
                    Case{"Send1024Receive32", 1024, 32, 1024, false},
                    Case{"Send32Receive1024Udp", 32, 1024, 1024, true},
                    Case{"Both256Frames256Udp", 256, 256, 256, true},
                    Case{"FramesShorterThanTheReceivingBlock", 64, 256, 128, false, true}),
    case_name);

}  // namespace
