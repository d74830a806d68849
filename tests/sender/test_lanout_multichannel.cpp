// lanout~ on a host with multichannel signals: when the host is taken to
// have them, the channels of every inlet in inlet order and the caps on
// them, and an old host's one vector per inlet. This executable exports
// the double's signal_setmultiout, so that the plug-in finds it by name
// as it does in Pd 0.54 and newer; the version the double reports decides.
#include <string>
#include <utility>
#include <vector>

#include "lanout_tilde.h"
#include "pd_multichannel.h"
#include "sender_test.h"

using namespace lanaudio;

// Headers older than 0.54 lack the flag; the tests that look at it skip there.
#ifndef CLASS_MULTICHANNEL
#define CLASS_MULTICHANNEL 0
#endif

namespace txtest {
namespace {

void fake_setmultiout(t_signal **, int) {}

// Headers older than 0.54 know no multichannel signals: then nothing is.
#define SKIP_WITHOUT_MULTICHANNEL_HEADERS()                                     \
    if (!pd_multichannel_decide(0, 56, fake_setmultiout))                       \
    GTEST_SKIP() << "built against headers without multichannel signals"

TEST(MultichannelDetection, NeedsVersion054AndTheFunction)
{
    SKIP_WITHOUT_MULTICHANNEL_HEADERS();
    struct Case {
        int major, minor;
        bool has_function;
        bool multichannel;
    };
    const Case cases[] = {
        {0, 53, true, false}, {0, 53, false, false}, {0, 54, false, false},
        {0, 54, true, true},  {0, 56, true, true},   {1, 0, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) +
                     (c.has_function ? " with" : " without") + " signal_setmultiout");
        EXPECT_EQ(pd_multichannel_decide(c.major, c.minor, c.has_function ? fake_setmultiout : nullptr),
                  c.multichannel);
    }
}

// The double's version, and detection run again as a class's setup runs it.
void host_is(int major, int minor, int bugfix)
{
    host::set_version(major, minor, bugfix);
    host::Locked l;
    pd_multichannel_detect();
}

TEST(MultichannelDetection, FollowsTheHostsVersionWhenTheFunctionIsThere)
{
    SKIP_WITHOUT_MULTICHANNEL_HEADERS();
    struct Case {
        int major, minor, bugfix;
        bool multichannel;
    };
    for (const Case &c : {Case{0, 53, 1, false}, Case{0, 54, 0, true}, Case{0, 56, 5, true},
                          Case{0, 51, 4, false}}) {
        SCOPED_TRACE(std::to_string(c.minor) + "." + std::to_string(c.bugfix));
        host_is(c.major, c.minor, c.bugfix);
        EXPECT_EQ(pd_multichannel(), c.multichannel);
        EXPECT_EQ(pd_multichannel_class_flag(), c.multichannel ? CLASS_MULTICHANNEL : 0);
    }
    host_is(PD_MAJOR_VERSION, PD_MINOR_VERSION, PD_BUGFIX_VERSION);
}

// Instant t of channel c of inlet i: distinct for every channel, exact in
// float.
float value(int inlet, int channel, int t)
{
    return static_cast<float>(inlet * 100 + channel) + static_cast<float>(t) / 4096.0f;
}

using Source = std::pair<int, int>;  // (inlet, channel of that inlet)

// Channels 0..count-1 of one inlet.
std::vector<Source> first_of(int inlet, int count)
{
    std::vector<Source> s;
    for (int c = 0; c < count; c++) s.push_back({inlet, c});
    return s;
}

std::vector<Source> operator+(std::vector<Source> a, const std::vector<Source> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class MultichannelSender : public SenderTest {
protected:
    void SetUp() override
    {
        SenderTest::SetUp();
        SKIP_WITHOUT_MULTICHANNEL_HEADERS();
        host_is(0, 56, 5);
        ASSERT_TRUE(pd_multichannel()) << "signal_setmultiout not found: is it exported?";
    }
    void TearDown() override
    {
        host_is(PD_MAJOR_VERSION, PD_MINOR_VERSION, PD_BUGFIX_VERSION);
        SenderTest::TearDown();
    }

    // Runs a frame with every channel of every inlet carrying value();
    // `channels` is what the double gave each inlet.
    void frame(t_object *x, const std::vector<int> &channels, int n = 64)
    {
        for (int b = 0; b < FRAME_SAMPLES / n; b++) {
            for (size_t i = 0; i < channels.size(); i++) {
                float *in = host::in(x, static_cast<int>(i));
                for (int c = 0; c < channels[i]; c++)
                    for (int j = 0; j < n; j++) in[c * n + j] = value(static_cast<int>(i), c, b * n + j);
            }
            ASSERT_TRUE(host::perform(x));
        }
    }

    // What bang says of the channels.
    int channels_reported(t_object *x)
    {
        take_outlets();
        host::send_bang(x);
        for (const Out &o : take_outlets())
            if (o.selector == "channels" && o.atoms.size() == 1) return static_cast<int>(o.atoms[0].f);
        return -1;
    }

    // [lanout~ inlets] whose inlets bring `channels`, connected over TCP
    // after one frame alone (which puts a "channels" setting in force):
    // the second frame as it arrives.
    net::ReceivedFrame stream(t_object *x, std::vector<int> channels)
    {
        const int inlets = host::signal_inlets(x);
        while (static_cast<int>(channels.size()) < inlets) channels.push_back(1);
        EXPECT_TRUE(host::dsp_multichannel(x, 64, 48000, channels));
        frame(x, channels);
        int port = 0;
        net::Fd listener = net::tcp_listener(&port);
        net::Fd peer = connect_tcp(x, listener.get(), port);
        frame(x, channels);
        net::ReceivedFrame f;
        EXPECT_TRUE(net::read_frame(peer.get(), &f, 2000)) << "no frame arrived";
        return f;
    }
};

void expect_sources(const net::ReceivedFrame &f, const std::vector<Source> &sources)
{
    ASSERT_EQ(f.tag.channels, static_cast<int>(sources.size()));
    ASSERT_EQ(f.data.size(), static_cast<size_t>(FRAME_SAMPLES) * sources.size() * sizeof(float));
    int bad = 0;
    for (size_t k = 0; k < sources.size(); k++)
        for (int t = 0; t < FRAME_SAMPLES; t++) {
            const float want = value(sources[k].first, sources[k].second, t);
            const float got = net::frame_sample(f, t, static_cast<int>(k));
            if (got != want && bad++ < 5)
                ADD_FAILURE() << "channel " << k << " instant " << t << ": " << got << ", not " << want
                              << " (inlet " << sources[k].first << " channel " << sources[k].second << ")";
        }
}

TEST_F(MultichannelSender, TheChannelsOfAllInletsGoOutInInletOrderUpToTheCaps)
{
    struct Case {
        const char *name;
        int inlets;                   // the creation argument
        std::vector<int> channels;    // each inlet brings; those not given 1
        int setting;                  // a "channels" message, 0 for none
        std::vector<Source> sent;
    };
    const Case cases[] = {
        {"OneInletOfEight", 8, {8}, 0, first_of(0, 8)},
        {"TwoInletsOfFour", 8, {4, 4}, 0, first_of(0, 4) + first_of(1, 4)},
        {"MixedWithPlainInlets", 4, {2, 1, 3}, 0, first_of(0, 2) + first_of(1, 1) + first_of(2, 1)},
        {"PlainInletsOnly", 3, {1, 1, 1}, 0, first_of(0, 1) + first_of(1, 1) + first_of(2, 1)},
        {"CreationArgumentCaps", 2, {8}, 0, first_of(0, 2)},
        {"UnconnectedInletsCountAsOne", 4, {1, 1, 4}, 0, first_of(0, 1) + first_of(1, 1) + first_of(2, 2)},
        {"ChannelSettingCaps", 8, {8}, 3, first_of(0, 3)},
        {"ThirtyTwoAtMost", 32, {20, 20}, 0, first_of(0, 20) + first_of(1, 12)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        t_object *x = make({c.inlets});
        if (c.setting) host::send(x, "channels", {c.setting});
        expect_sources(stream(x, c.channels), c.sent);
        EXPECT_EQ(channels_reported(x), static_cast<int>(c.sent.size()));
        destroy(x);
        take_console();
        take_outlets();
    }
}

// Asked for more than the creation argument: the usual two lines, and on
// a multichannel host one more saying where the limit comes from.
TEST_F(MultichannelSender, MoreChannelsThanTheCreationArgumentAreLimitedAndSaidToBe)
{
    for (const bool multichannel : {true, false}) {
        SCOPED_TRACE(multichannel ? "multichannel host" : "old host");
        if (!multichannel) host_is(0, 53, 1);
        t_object *x = make({4});
        take_console();
        host::send(x, "channels", {8});
        std::vector<Line> want = {P("lanout~: channels set to 4"),
                                  P("lanout~: channels 8 is more than the inlets: 4 channels are sent")};
        if (multichannel) want.push_back(P("lanout~: [lanout~ 4] sends 4 channels at most, from one inlet or several"));
        EXPECT_EQ(take_console(), want);
        destroy(x);
    }
}

// Made on a host without multichannel signals, the object takes one vector
// per inlet, whatever a signal's channel count says.
TEST_F(MultichannelSender, OnAnOldHostEachInletIsOneChannel)
{
    host_is(0, 53, 1);
    t_object *x = make({3});
    expect_sources(stream(x, {3, 2, 1}), first_of(0, 1) + first_of(1, 1) + first_of(2, 1));
    EXPECT_EQ(channels_reported(x), 3);
}

}  // namespace
}  // namespace txtest
