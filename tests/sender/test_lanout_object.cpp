// lanout~ set-up, creation, destruction and the control messages that need
// no connection: "channels", "format", "disconnect" and bang.
#include <cstdlib>

#include "sender_test.h"

// Creation is linked with getbytes wrapped, so that a test can make one
// allocation of the plug-in fail.
#include "failing_getbytes.h"

namespace txtest {
namespace {

using ObjectTest = SenderTest;

// The info messages of bang, in order.
std::vector<Out> info(const std::string &format, float channels, float framesize, float bitrate,
                      const std::string &host, float dropped = 0)
{
    return {{1, "format", {format}},       {1, "channels", {channels}},
            {1, "framesize", {framesize}}, {1, "bitrate", {bitrate}},
            {1, "ipaddr", {host}},         {1, "dropped", {dropped}}};
}

TEST_F(ObjectTest, SetupRegistersTheClassAndPostsTheBanner)
{
    EXPECT_EQ(setup_lines(),
              std::vector<Line>{P("lanout~ v1.0alpha11, streams multichannel audio over TCP or UDP")});
    ASSERT_NE(host::help_symbol("lanout~"), nullptr);
    EXPECT_STREQ(host::help_symbol("lanout~"), "lanout~");
}

TEST_F(ObjectTest, CreationArgumentsGiveTheInletsAndTheDefaults)
{
    struct Case {
        std::vector<host::Atom> args;
        int inlets;
    };
    const Case cases[] = {
        {{}, 1}, {{0}, 1}, {{-3}, 1}, {{0.5}, 1}, {{2.9}, 2}, {{8}, 8}, {{32}, 32}, {{40}, 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : std::to_string(c.args[0].f));
        t_object *x = make(c.args);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(host::signal_inlets(x), c.inlets);
        ASSERT_EQ(host::outlet_count(x), 2);
        EXPECT_EQ(host::outlet_type(x, 0), "float");
        EXPECT_EQ(host::outlet_type(x, 1), "list");
        // Before any dsp and any frame: no bitrate and no framesize yet.
        host::send_bang(x);
        EXPECT_EQ(take_outlets(), info("_float_", static_cast<float>(c.inlets), 0, 0, "localhost"));
        EXPECT_TRUE(take_console().empty());
        destroy(x);
    }
}

TEST_F(ObjectTest, BitrateFollowsTheFrameFormatAndTheSampleRate)
{
    struct Case {
        int inlets;
        const char *format;  // asked for before the first frame boundary
        float sample_rate;
        const char *symbol;
        float framesize;
        float bitrate;
    };
    const Case cases[] = {
        {2, "float", 44100, "_float_", 8192, 2822.4f},
        {8, "16bit", 48000, "_16bit_", 16384, 6144},
        {1, "8bit", 22050, "_8bit_", 1024, 176.4f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        t_object *x = make({c.inlets});
        host::send(x, "format", {c.format});
        ASSERT_TRUE(host::dsp(x, 64, c.sample_rate));
        perform(x, 16);  // the boundary: the new format is in the tag
        // framesize stays that of the last frame sent: none was sent.
        host::send_bang(x);
        EXPECT_EQ(take_outlets(),
                  info(c.symbol, static_cast<float>(c.inlets), 0, c.bitrate, "localhost"));
        destroy(x);
    }
    take_console();
}

TEST_F(ObjectTest, ChannelsIsTakenWithinRangeAndLimitedToTheInlets)
{
    struct Case {
        int inlets;
        float request;
        std::vector<Line> lines;
        int channels;  // in the tag after the next frame boundary
    };
    const Case cases[] = {
        {32, 32, {P("lanout~: channels set to 32")}, 32},
        {4, 2.7f, {P("lanout~: channels set to 2")}, 2},
        {4, 0, {P("lanout~: channels set to 0")}, 0},
        {4, 8, {P("lanout~: channels set to 4")}, 4},  // above the inlets
        {4, 32.5f, {}, 4},                             // out of range: silent
        {4, -1, {}, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.inlets << " inlets, channels " << c.request);
        t_object *x = make({c.inlets});
        ASSERT_TRUE(host::dsp(x, 1024, 44100));
        host::send(x, "channels", {c.request});
        EXPECT_EQ(take_console(), c.lines);
        host::send_bang(x);
        EXPECT_EQ(take_outlets()[1], (Out{1, "channels", {c.inlets}})) << "before the boundary";
        perform(x, 1);
        host::send_bang(x);
        EXPECT_EQ(take_outlets()[1], (Out{1, "channels", {c.channels}}));
        destroy(x);
    }
}

TEST_F(ObjectTest, FormatIsRecognisedByItsPrefixAndTakesEffectAtTheBoundary)
{
    struct Case {
        const char *name;
        Line line;
        const char *symbol;  // in the tag after the next frame boundary
    };
    const Case cases[] = {
        {"16bit", P("lanout~: format set to 16bit"), "_16bit_"},
        {"8bit", P("lanout~: format set to 8bit"), "_8bit_"},
        {"float", P("lanout~: format set to float"), "_float_"},
        {"16bitish", P("lanout~: format set to 16bitish"), "_16bit_"},
        {"floating", P("lanout~: format set to floating"), "_float_"},
        {"mp3", E("lanout~: not compiled with mp3 support"), "_float_"},
        {"aac-lc", E("lanout~: not compiled with aac support"), "_float_"},
        {"wav", E("lanout~: unknown format 'wav' (use float, 16bit or 8bit)"), "_float_"},
        {"16bi", E("lanout~: unknown format '16bi' (use float, 16bit or 8bit)"), "_float_"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        t_object *x = make({2});
        ASSERT_TRUE(host::dsp(x, 512, 44100));
        perform(x, 1);  // mid-frame
        host::send(x, "format", {c.name, 5});
        EXPECT_EQ(take_console(), std::vector<Line>{c.line});
        host::send_bang(x);
        EXPECT_EQ(take_outlets()[0], (Out{1, "format", {"_float_"}})) << "before the boundary";
        perform(x, 1);
        host::send_bang(x);
        EXPECT_EQ(take_outlets()[0], (Out{1, "format", {c.symbol}}));
        destroy(x);
    }
}

TEST_F(ObjectTest, TheLastFormatAskedForBeforeTheBoundaryWins)
{
    t_object *x = make({1});
    ASSERT_TRUE(host::dsp(x, 1024, 44100));
    host::send(x, "format", {"16bit"});
    host::send(x, "format", {"float"});
    host::send(x, "format", {"mp3"});  // refused: leaves "float" waiting
    perform(x, 1);
    host::send_bang(x);
    EXPECT_EQ(take_outlets()[0], (Out{1, "format", {"_float_"}}));
    take_console();
}

TEST_F(ObjectTest, TimeoutsTakeMillisecondsAboveZero)
{
    struct Case {
        const char *selector;
        float ms;
        Line line;
    };
    const Case cases[] = {
        {"sendtimeout", 500, P("lanout~: sendtimeout set to 500 ms")},
        {"sendtimeout", 2.9f, P("lanout~: sendtimeout set to 2 ms")},
        {"sendtimeout", 0, E("lanout~: sendtimeout needs a time in milliseconds, 1 or more")},
        {"sendtimeout", -5, E("lanout~: sendtimeout needs a time in milliseconds, 1 or more")},
        {"connecttimeout", 10000, P("lanout~: connecttimeout set to 10000 ms")},
        {"connecttimeout", 0.5f, E("lanout~: connecttimeout needs a time in milliseconds, 1 or more")},
    };
    t_object *x = make();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.selector << " " << c.ms);
        host::send(x, c.selector, {c.ms});
        EXPECT_EQ(take_console(), std::vector<Line>{c.line});
    }
}

TEST_F(ObjectTest, DisconnectWithoutAConnectionDoesNothing)
{
    t_object *x = make();
    host::send(x, "disconnect");
    host::send_float(x, 0);
    host::pump(0);
    EXPECT_TRUE(take_console().empty());
    EXPECT_TRUE(take_outlets().empty());
}

TEST_F(ObjectTest, AFailedAllocationFailsCreationAndLeavesNothingBehind)
{
    // The argument vector, then the frame buffer.
    for (int skip : {0, 1}) {
        SCOPED_TRACE(skip);
        getbytes_calls_until_failure = skip;
        EXPECT_EQ(make({4}), nullptr);
        getbytes_calls_until_failure = -1;
        EXPECT_EQ(take_console(), std::vector<Line>{E("lanout~: out of memory")});
        EXPECT_EQ(host::live_allocations(), 0u);
    }
    // And the class still makes objects.
    EXPECT_NE(make({4}), nullptr);
}

}  // namespace
}  // namespace txtest
