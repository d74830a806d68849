// lanin~ -m: one multichannel signal outlet on a host that has such
// signals, today's outlets without the flag or on an old host (with one
// line saying so), and every outlet given its channels at "dsp". This
// executable exports the double's signal_setmultiout, so that the plug-in
// finds it by name as in Pd 0.54 and newer; the double's version decides.
#include <bit>
#include <string>
#include <vector>

#include "pd_multichannel.h"
#include "receiver_test.h"

using namespace lanaudio;

namespace rxtest {
namespace {

void fake_setmultiout(t_signal **, int) {}

// Built against headers older than 0.54, no host is multichannel.
bool headers_multichannel()
{
    return pd_multichannel_decide(0, 56, fake_setmultiout);
}

void host_is(int major, int minor, int bugfix)
{
    host::set_version(major, minor, bugfix);
    host::Locked l;
    pd_multichannel_detect();
}

class LaninMultichannel : public ReceiverTest {
protected:
    void SetUp() override
    {
        ReceiverTest::SetUp();
        if (!headers_multichannel()) return;
        host_is(0, 56, 5);
        ASSERT_TRUE(pd_multichannel()) << "signal_setmultiout not found: is it exported?";
    }
    void TearDown() override
    {
        host_is(PD_MAJOR_VERSION, PD_MINOR_VERSION, PD_BUGFIX_VERSION);
        ReceiverTest::TearDown();
    }

    // [lanin~ flags... PORT channels] (TCP).
    t_object *make_with(std::vector<host::Atom> flags, int channels, int *port, std::vector<Line> *console)
    {
        return ReceiverTest::make_with(std::move(flags), static_cast<float>(channels), 0, port, console);
    }
};

TEST_F(LaninMultichannel, TheFlagGivesOneSignalOutletWhereTheHostHasMultichannelSignals)
{
    const std::string fallback = "lanin~: -m needs Pd 0.54 or newer (multichannel signals): ";
    struct Case {
        const char *name;
        bool multichannel_host;
        std::vector<host::Atom> flags;
        int channels;
        int signal_outlets;
        std::vector<std::string> types;  // of every outlet
        std::vector<Line> lines;         // besides "listening to port number"
    };
    const std::vector<std::string> tcp_controls = {"anything", "anything"};
    auto signals = [](int n, std::vector<std::string> rest) {
        std::vector<std::string> t(static_cast<size_t>(n), "signal");
        t.insert(t.end(), rest.begin(), rest.end());
        return t;
    };
    const Case cases[] = {
        {"Multichannel", true, {"-m"}, 8, 1, signals(1, tcp_controls), {}},
        {"MultichannelUdp", true, {"-m", "-u"}, 4, 1, signals(1, {"anything"}), {}},
        {"MultichannelWithOtherFlags", true, {"-adapt", "-m"}, 3, 1, signals(1, tcp_controls),
         {P("lanin~: adaptive playout on")}},
        {"WithoutTheFlag", true, {}, 8, 8, signals(8, tcp_controls), {}},
        {"OldHost", false, {"-m"}, 8, 8, signals(8, tcp_controls),
         {P(fallback + "8 separate signal outlets instead")}},
        {"OldHostOneChannel", false, {"-m"}, 1, 1, signals(1, tcp_controls),
         {P(fallback + "1 separate signal outlet instead")}},
        {"OldHostWithoutTheFlag", false, {}, 2, 2, signals(2, tcp_controls), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.multichannel_host && !headers_multichannel()) continue;
        host_is(0, c.multichannel_host ? 56 : 53, 1);
        int port = 0;
        std::vector<Line> console;
        t_object *obj = make_with(c.flags, c.channels, &port, &console);
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(host::signal_outlets(obj), c.signal_outlets);
        std::vector<std::string> types;
        for (int i = 0; i < host::outlet_count(obj); i++) types.push_back(host::outlet_type(obj, i));
        EXPECT_EQ(types, c.types);
        std::vector<Line> lines;
        for (const Line &l : console)
            if (l.text.rfind("listening to port number", 0) != 0) lines.push_back(l);
        EXPECT_EQ(lines, c.lines);
        destroy(obj);
    }
}

class MultichannelPlayback : public LaninMultichannel {
protected:
    void SetUp() override
    {
        LaninMultichannel::SetUp();
        if (!headers_multichannel()) GTEST_SKIP() << "built against headers without multichannel signals";
    }
    // [lanin~ -m P channels] with a TCP client and "buffer" low enough that
    // one frame plays; DSP of blocks of n on the multichannel host.
    void start(int channels, int n)
    {
        int port = 0;
        std::vector<Line> console;
        obj_ = make_with({"-m"}, channels, &port, &console);
        ASSERT_NE(obj_, nullptr);
        client_ = net::tcp_connect(port);
        ASSERT_TRUE(pump_until([&] { return rec(obj_)->client != 0; }));
        EXPECT_EQ(take_outlets(), (std::vector<Out>{{1, "float", {1}}})) << "the connection outlet follows the one signal outlet";
        host::send(obj_, "buffer", {0.01f});
        host::take_console();
        ASSERT_TRUE(host::dsp_multichannel(obj_, n, 48000, {}));
        n_ = n;
    }
    // One block with the outlet primed with garbage; channel c of it at c * n.
    std::vector<float> block()
    {
        const int channels = host::out_channels(obj_, 0);
        float *out = host::out(obj_, 0);
        std::fill(out, out + channels * n_, 7.0f);
        EXPECT_TRUE(host::perform(obj_));
        return {out, out + channels * n_};
    }
    t_object *obj_ = nullptr;
    net::Fd client_;
    int n_ = 64;
};

// Stream channel c plays as channel c of the one outlet, bit for bit; the
// outlet's channels beyond the stream's are silent.
TEST_F(MultichannelPlayback, EveryChannelOfTheStreamPlaysInOrderInTheOneOutlet)
{
    struct Case {
        int channels;         // of the object
        int stream_channels;  // of the frames
        int n;
    };
    for (const Case &c : {Case{4, 4, 64}, Case{8, 3, 64}, Case{32, 32, 128}, Case{2, 2, 1024}}) {
        SCOPED_TRACE(testing::Message() << c.stream_channels << " channels into [lanin~ -m P " << c.channels
                                        << "], blocks of " << c.n);
        ASSERT_NO_FATAL_FAILURE(start(c.channels, c.n));
        EXPECT_EQ(host::out_channels(obj_, 0), c.channels);
        const std::vector<float> s = ramp(c.stream_channels, 0.5f);
        ASSERT_TRUE(feed(obj_, client_.get(), net::make_frame(STREAM_FLOAT, c.stream_channels, 1, s)));
        for (int first = 0; first < FRAME_SAMPLES; first += c.n) {
            const std::vector<float> b = block();
            for (int ch = 0; ch < c.channels; ch++)
                for (int t = 0; t < c.n; t++) {
                    const float want =
                        ch < c.stream_channels ? s[static_cast<size_t>((first + t) * c.stream_channels + ch)] : 0.0f;
                    ASSERT_EQ(std::bit_cast<uint32_t>(b[static_cast<size_t>(ch * c.n + t)]),
                              std::bit_cast<uint32_t>(want))
                        << "channel " << ch << " instant " << first + t;
                }
        }
        destroy(obj_);
        client_.reset();
        host::take_console();
    }
}

// Whatever happens at "dsp", each outlet leaves it with its channels: one
// each without -m, all on one with it, silent when the block size is
// refused (the host would otherwise play whatever its vector held).
TEST_F(MultichannelPlayback, EveryOutletIsGivenItsChannelsAtDsp)
{
    int port = 0;
    std::vector<Line> console;
    t_object *plain = make_with({}, 3, &port, &console);
    ASSERT_NE(plain, nullptr);
    ASSERT_TRUE(host::dsp_multichannel(plain, 64, 48000, {}));
    for (int k = 0; k < 3; k++) EXPECT_EQ(host::out_channels(plain, k), 1) << "outlet " << k;
    EXPECT_TRUE(host::perform(plain));

    ASSERT_NO_FATAL_FAILURE(start(5, 64));
    ASSERT_TRUE(host::dsp_multichannel(obj_, 2048, 48000, {}));
    EXPECT_EQ(host::take_console(),
              (std::vector<Line>{E("lanin~: signal vector size too large (needs to be even divisor of 1024)")}));
    EXPECT_EQ(host::out_channels(obj_, 0), 5);
    n_ = 2048;
    for (float v : block()) ASSERT_EQ(std::bit_cast<uint32_t>(v), 0u);
}

}  // namespace
}  // namespace rxtest
