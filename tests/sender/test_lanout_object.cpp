// lanout~ set-up, creation, destruction and the control messages that need
// no connection: "channels", "format", "frame", "disconnect" and bang.
#include <cstdlib>

#include "sender_test.h"

// Creation is linked with getbytes wrapped, so that a test can make one
// allocation of the plug-in fail.
#include "failing_getbytes.h"

namespace txtest {
namespace {

// Fixture for objects without a connection. A test makes an object, sends it messages, runs
// perform() across a frame boundary and reads back what bang says. A setting taken in mid-frame
// waits for that boundary, which is why several tests look both before and after it.
class ObjectTest : public SenderTest {
protected:
    // What bang says under `selector` (a number), or -1 without it.
    float said(t_object *x, const std::string &selector)
    {
        // Reading drains the outlets, so one call returns one number and drops bang's other
        // messages. A message left over from earlier under the same selector would be found first,
        // since nothing is emptied before the bang.
        host::send_bang(x);
        // A message with this selector but with no atom, or with more than one, is passed over and
        // ends in -1 as well. None of the tests expects a negative number, so -1 cannot pass for a
        // reading.
        for (const Out &o : take_outlets())
            if (o.selector == selector && o.atoms.size() == 1) return o.atoms[0].f;
        return -1;
    }
};

// The info messages of bang, in order.
std::vector<Out> info(const std::string &format, float channels, float framesize, float bitrate,
                      const std::string &host, float dropped = 0, float frame = 1024)
{
    // The order matters beyond the whole-list comparisons: other tests pick format as element 0
    // and channels as element 1 of what bang sends. The leading 1 is the outlet, the one created
    // with type "list".
    return {{1, "format", {format}},       {1, "channels", {channels}},
            {1, "framesize", {framesize}}, {1, "bitrate", {bitrate}},
            {1, "ipaddr", {host}},         {1, "dropped", {dropped}},
            {1, "frame", {frame}}};
}


TEST_F(ObjectTest, SetupRegistersTheClassAndPostsTheBanner)
{
    // The comparison is with a vector of exactly one line, so a second line posted during set-up
    // would fail it too.
    EXPECT_EQ(setup_lines(),
              std::vector<Line>{P("lanout~ v1.0alpha11, streams multichannel audio over TCP or UDP")});
    // Asserted rather than expected, so that a class that was not registered ends the test here
    // and not in the string comparison.
    ASSERT_NE(host::help_symbol("lanout~"), nullptr);
    EXPECT_STREQ(host::help_symbol("lanout~"), "lanout~");
}

// A channel count out of 1..32 is clamped and said to be; none, or 0, is
// one inlet.
TEST_F(ObjectTest, CreationArgumentsGiveTheInletsAndTheDefaults)
{
    // Builds the expected warning. `asked` is the number as the console prints it, not as the
    // table writes it: 1e9 comes out as 1e+09.
    auto clamped = [](const char *asked, int to) {
        return P(std::string("lanout~: warning: channels ") + asked + " out of range (1 to 32): clamped to " +
                 std::to_string(to));
    };
    struct Case {
        std::vector<host::Atom> args;
        int inlets;
        std::vector<Line> lines;
    };
    // The range is checked on the number as given, and the fraction is dropped afterwards without
    // a word. So 0.5 is below 1 and warned about, while 2.9 quietly gives 2 inlets. At the top
    // 32.5 gives 32 without a warning, and 33 is the first in the table to get one. A plain 0 is
    // silent, as if no count were given. The -40 after -u shows that a negative number is read as
    // the channel count and not as a flag.
    const Case cases[] = {
        {{}, 1, {}},
        {{0}, 1, {}},
        {{-3}, 1, {clamped("-3", 1)}},
        {{0.5}, 1, {clamped("0.5", 1)}},
        {{2.9}, 2, {}},
        {{8}, 8, {}},
        {{32}, 32, {}},
        {{32.5}, 32, {}},
        {{33}, 32, {clamped("33", 32)}},
        {{40}, 32, {clamped("40", 32)}},
        {{1e9}, 32, {clamped("1e+09", 32)}},
        {{"-u", -40}, 1, {clamped("-40", 1)}},
        {{-2, "udp"}, 1, {clamped("-2", 1)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        t_object *x = make(c.args);
        ASSERT_NE(x, nullptr);
        // An empty list in the table is a check too: creation with a usable count must leave the
        // console silent.
        EXPECT_EQ(take_console(), c.lines);
        EXPECT_EQ(host::signal_inlets(x), c.inlets);
        // The two types are looked up by index next, so a wrong number of outlets stops the test
        // first.
        ASSERT_EQ(host::outlet_count(x), 2);
        EXPECT_EQ(host::outlet_type(x, 0), "float");
        EXPECT_EQ(host::outlet_type(x, 1), "list");
        // Before any dsp and any frame: no bitrate and no framesize yet.
        host::send_bang(x);
        // Without arguments about them, the format is float and the host localhost. The channel
        // count equals the inlets from the start, with no boundary needed.
        EXPECT_EQ(take_outlets(), info("_float_", static_cast<float>(c.inlets), 0, 0, "localhost"));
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
    // The bitrate is channels times bits per sample times sample rate, in kilobits per second. Two
    // float channels at 44100 give 2 * 32 * 44100 / 1000 = 2822.4, eight of 16bit at 48000 give 8
    // * 16 * 48000 / 1000 = 6144, and one of 8bit at 22050 gives 176.4.
    const Case cases[] = {
        {2, "float", 44100, "_float_", 8192, 2822.4f},
        {8, "16bit", 48000, "_16bit_", 16384, 6144},
        {1, "8bit", 22050, "_8bit_", 1024, 176.4f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        t_object *x = make({c.inlets});
        host::send(x, "format", {c.format});
        // The sample rate reaches the object through dsp; without this call the bitrate would
        // still be 0.
        ASSERT_TRUE(host::dsp(x, 64, c.sample_rate));
        // 16 blocks of 64 samples are the 1024 of one default frame.
        perform(x, 16);  // the boundary: the new format is in the tag
        // framesize stays that of the last frame sent: none was sent.
        host::send_bang(x);
        EXPECT_EQ(take_outlets(),
                  info(c.symbol, static_cast<float>(c.inlets), 0, c.bitrate, "localhost"));
        destroy(x);
    }
    // Drops the "format set to" lines that the loop left unread; the wording is checked in a test
    // of its own.
    take_console();
}

// Above the inlets the count is limited, and a line says so; out of 0..32
// it is refused with the range and the count stays.
TEST_F(ObjectTest, ChannelsIsTakenWithinRangeAndLimitedToTheInlets)
{
    // Builds the expected refusal. `stay` is the count that goes on holding, which the message
    // must name beside the number refused.
    auto refused = [](const char *asked, int stay) {
        return E(std::string("lanout~: channels ") + asked + " refused (0 to 32): channels stay " +
                 std::to_string(stay));
    };
    struct Case {
        int inlets;
        float request;
        std::vector<Line> lines;
        int channels;  // in the tag after the next frame boundary
    };
    // Here a number past the range is refused, where creation would clamp it: 32.5 and 33 both
    // fail. The check comes before the fraction is dropped, so -0.5 is refused although it would
    // truncate to 0, and 2.7 becomes 2. Zero is a valid count. A count within range but above the
    // inlets is taken and cut down: 8 on four inlets first reports the 4 in use, then a second
    // line names the 8 that was asked for.
    const Case cases[] = {
        {32, 32, {P("lanout~: channels set to 32")}, 32},
        {4, 2.7f, {P("lanout~: channels set to 2")}, 2},
        {4, 0, {P("lanout~: channels set to 0")}, 0},
        {4, 4, {P("lanout~: channels set to 4")}, 4},
        {4, 8,
         {P("lanout~: channels set to 4"),
          P("lanout~: channels 8 is more than the inlets: 4 channels are sent")},
         4},
        {1, 32,
         {P("lanout~: channels set to 1"),
          P("lanout~: channels 32 is more than the inlets: 1 channel is sent")},
         1},
        {4, 32.5f, {refused("32.5", 4)}, 4},
        {32, 33, {refused("33", 32)}, 32},
        {4, -1, {refused("-1", 4)}, 4},
        {4, -0.5f, {refused("-0.5", 4)}, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.inlets << " inlets, channels " << c.request);
        t_object *x = make({c.inlets});
        // With blocks of 1024 samples one perform() is a whole frame, so a single call reaches the
        // boundary.
        ASSERT_TRUE(host::dsp(x, 1024, 44100));
        host::send(x, "channels", {c.request});
        const std::vector<Line> lines = take_console();
        EXPECT_EQ(lines, c.lines);
        for (const Line &l : lines) {
            // The expected lines are built before the object exists and cannot carry it, so the
            // object an error belongs to is compared separately. Ordinary posts are left out of
            // this check.
            if (l.kind == Line::error) {
                EXPECT_EQ(l.object, x) << "the refusal names no object";
            }
        }
        host::send_bang(x);
        // The new count is accepted but not yet in force: bang still gives the count from
        // creation, so that the channels cannot change inside a frame.
        EXPECT_EQ(take_outlets()[1], (Out{1, "channels", {c.inlets}})) << "before the boundary";
        perform(x, 1);
        host::send_bang(x);
        EXPECT_EQ(take_outlets()[1], (Out{1, "channels", {c.channels}}));
        destroy(x);
    }
}

// A refusal stays a refusal when a count was set before: the earlier one
// holds.
TEST_F(ObjectTest, ARefusedChannelsKeepsTheCountSetBefore)
{
    t_object *x = make({8});
    ASSERT_TRUE(host::dsp(x, 1024, 44100));
    // No perform() comes between the two messages, so the 3 is still waiting when -1 arrives. The
    // refusal must name this waiting 3 and not the 8 still in force, and must not discard it.
    host::send(x, "channels", {3});
    host::send(x, "channels", {-1});
    EXPECT_EQ(take_console(),
              (std::vector<Line>{P("lanout~: channels set to 3"),
                                 E("lanout~: channels -1 refused (0 to 32): channels stay 3")}));
    perform(x, 1);
    host::send_bang(x);
    EXPECT_EQ(take_outlets()[1], (Out{1, "channels", {3}}));
}

TEST_F(ObjectTest, FormatIsRecognisedByItsPrefixAndTakesEffectAtTheBoundary)
{
    struct Case {
        const char *name;
        Line line;
        const char *symbol;  // in the tag after the next frame boundary
    };
    // A word is matched by how it begins, and the reply echoes the word as typed: 16bitish is
    // taken as 16bit, while 16bi is too short to match. Words beginning with mp3 or aac have a
    // message of their own, different from the one for an unknown format. After a refusal the
    // object stays at float.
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
        // One block of 512 is half a frame; the second perform() below completes it and puts the
        // format in force.
        perform(x, 1);  // mid-frame
        // The extra 5 checks that atoms after the format name are ignored.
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
    // All three messages arrive within one frame, so each accepted one replaces the one waiting.
    // Had the first request been kept, bang would say _16bit_ after the boundary.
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
    // Fractions of a millisecond are dropped, so 2.9 is reported as 2. What is below one
    // millisecond is refused: 0.5 would leave 0, and 0 and -5 get the same message.
    const Case cases[] = {
        {"sendtimeout", 500, P("lanout~: sendtimeout set to 500 ms")},
        {"sendtimeout", 2.9f, P("lanout~: sendtimeout set to 2 ms")},
        {"sendtimeout", 0, E("lanout~: sendtimeout needs a time in milliseconds, 1 or more")},
        {"sendtimeout", -5, E("lanout~: sendtimeout needs a time in milliseconds, 1 or more")},
        {"connecttimeout", 10000, P("lanout~: connecttimeout set to 10000 ms")},
        {"connecttimeout", 0.5f, E("lanout~: connecttimeout needs a time in milliseconds, 1 or more")},
    };
    // One object serves the whole table, since a row checks just the line its own message prints
    // and does not depend on the setting before it.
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
    // A float 0 must be as silent as "disconnect" when there is no connection: no console line and
    // no outlet message.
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
        // Counts the allocations let through before one fails: 0 fails the first, 1 the second.
        getbytes_calls_until_failure = skip;
        EXPECT_EQ(make({4}), nullptr);
        // Switched off again at once, so that the checks below and the next object get their
        // memory.
        getbytes_calls_until_failure = -1;
        EXPECT_EQ(take_console(), std::vector<Line>{E("lanout~: out of memory")});
        // Matters most for the second round, where the argument vector has already been allocated
        // when the frame buffer fails and has to be given back.
        EXPECT_EQ(host::live_allocations(), 0u);
    }
    // And the class still makes objects.
    EXPECT_NE(make({4}), nullptr);
}

TEST_F(ObjectTest, FrameTakesAPowerOfTwoFromTheBlockSizeUpAtTheBoundary)
{
    struct Case {
        int block;
        float request;
        Line line;
        float frame;  // in force after the next boundary
    };
    // The lower limit is the block size in use, the upper one 1024: 16 is taken with blocks of 16,
    // while 128 is refused with blocks of 256. Nothing is rounded, unlike a channel count: 64.5 is
    // refused, and so is 96, which is in range but no power of two. After a refusal the default of
    // 1024 stays.
    const Case cases[] = {
        {64, 64, P("lanout~: frame set to 64"), 64},
        {64, 256, P("lanout~: frame set to 256"), 256},
        {64, 1024, P("lanout~: frame set to 1024"), 1024},
        {64, 32, E("lanout~: frame needs a power of two from 64 to 1024, not 32"), 1024},
        {64, 2048, E("lanout~: frame needs a power of two from 64 to 1024, not 2048"), 1024},
        {64, 96, E("lanout~: frame needs a power of two from 64 to 1024, not 96"), 1024},
        {64, 64.5f, E("lanout~: frame needs a power of two from 64 to 1024, not 64.5"), 1024},
        {64, 0, E("lanout~: frame needs a power of two from 64 to 1024, not 0"), 1024},
        {64, -64, E("lanout~: frame needs a power of two from 64 to 1024, not -64"), 1024},
        {16, 16, P("lanout~: frame set to 16"), 16},
        {16, 8, E("lanout~: frame needs a power of two from 16 to 1024, not 8"), 1024},
        {1, 1, P("lanout~: frame set to 1"), 1},
        {256, 128, E("lanout~: frame needs a power of two from 256 to 1024, not 128"), 1024},
        {256, 256, P("lanout~: frame set to 256"), 256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "block " << c.block << ", frame " << c.request);
        t_object *x = make({2});
        ASSERT_TRUE(host::dsp(x, c.block, 44100));
        perform(x, 1);  // mid-frame
        host::send(x, "frame", {c.request});
        EXPECT_EQ(take_console(), std::vector<Line>{c.line});
        EXPECT_EQ(said(x, "frame"), 1024) << "before the boundary";
        // The rest of the 1024 samples under way.
        perform(x, 1024 / c.block - 1);
        // One block went in before the message, so 1024 / block - 1 more complete the frame: 15
        // for blocks of 64, 3 for blocks of 256, 1023 for blocks of 1.
        EXPECT_EQ(said(x, "frame"), c.frame);
        destroy(x);
    }
}

// Leading flags in any order (-frame N, -u, -udp), then the positional
// arguments as they always were, the second also the word udp: another
// symbol among those still fails creation, with a line on the form; an
// unknown flag is named and skipped.
TEST_F(ObjectTest, CreationFlagsComeBeforeThePositionalArguments)
{
    // The two lines that go with a creation that fails: the argument at fault, then the form
    // expected.
    auto bad = [](const char *arg) {
        return std::vector<Line>{
            E(std::string("lanout~: bad creation argument '") + arg +
              "' (channels and udp are numbers)"),
            E("lanout~: the arguments are [lanout~ -u -frame N channels udp]: the flags first, "
              "then channels 1 to 32, then 1 or udp to send over UDP")};
    };
    struct Case {
        std::vector<host::Atom> args;
        bool made;
        int inlets;
        float frame;
        std::vector<Line> lines;
    };
    // A number after -frame is used up even when it is refused: with -frame 32 2 the inlets are 2,
    // not 32. A symbol there is not used up, so -fast or -u is then read as a flag itself. An
    // unknown flag takes no value with it, which leaves the 4 after -fast as the channel count.
    // When -frame is given twice the last one holds. Bad flags cost a line but not the object; a
    // wrong symbol among the positional arguments does.
    const Case cases[] = {
        {{"-frame", 256}, true, 1, 256, {}},
        {{"-frame", 64, 8}, true, 8, 64, {}},
        {{"-frame", 128, 3.7, 0}, true, 3, 128, {}},
        {{"-frame", 512, "-frame", 64, 2}, true, 2, 64, {}},
        {{"-frame", 32, 2}, true, 2, 1024,
         {E("lanout~: -frame needs a power of two from 64 to 1024, not 32")}},
        {{"-frame", 1000, 2}, true, 2, 1024,
         {E("lanout~: -frame needs a power of two from 64 to 1024, not 1000")}},
        {{"-frame"}, true, 1, 1024, {E("lanout~: -frame needs a power of two from 64 to 1024")}},
        {{"-frame", "-fast", 4}, true, 4, 1024,
         {E("lanout~: -frame needs a power of two from 64 to 1024"),
          E("lanout~: unknown flag -fast")}},
        {{"-fast", 4}, true, 4, 1024, {E("lanout~: unknown flag -fast")}},
        {{"-fast", "-frame", 256, 4}, true, 4, 256, {E("lanout~: unknown flag -fast")}},
        {{4, 0, 7}, true, 4, 1024, {}},  // more numbers than it takes: ignored as ever
        {{"-u"}, true, 1, 1024, {}},
        {{"-udp", 2}, true, 2, 1024, {}},
        {{"-u", "-frame", 256, 2}, true, 2, 256, {}},
        {{"-frame", 128, "-udp", 2, 1}, true, 2, 128, {}},
        {{"-frame", "-u", 2}, true, 2, 1024,
         {E("lanout~: -frame needs a power of two from 64 to 1024")}},
        {{2, "udp"}, true, 2, 1024, {}},
        {{"-frame", 64, 2, "udp", 7}, true, 2, 64, {}},
        {{4, "-frame", 256}, false, 0, 0, bad("-frame")},
        {{"four"}, false, 0, 0, bad("four")},
        {{"udp"}, false, 0, 0, bad("udp")},  // the word goes where the udp number does
        {{2, "tcp"}, false, 0, 0, bad("tcp")},
        {{2, "-u"}, false, 0, 0, bad("-u")},  // flags go first
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        t_object *x = make(c.args);
        const std::vector<Line> lines = take_console();
        EXPECT_EQ(lines, c.lines);
        // Stops the test on a mismatch, so that an object that should have been made is not used
        // as null below.
        ASSERT_EQ(x != nullptr, c.made);
        if (!x) {
            EXPECT_EQ(host::live_allocations(), 0u);
            continue;
        }
        for (const Line &l : lines) EXPECT_EQ(l.object, x) << l.text;
        EXPECT_EQ(host::signal_inlets(x), c.inlets);
        // Read straight after creation, with no dsp and no perform(): a frame length from the flag
        // needs no boundary to take effect.
        EXPECT_EQ(said(x, "frame"), c.frame);
        destroy(x);
    }
}

// bang's frame is the length frames take: the block's when DSP runs
// longer blocks than the frame asked for, which "dsp" says once per block
// size.
TEST_F(ObjectTest, BangReportsTheFrameLengthInUse)
{
    struct Case {
        int frame;
        std::vector<int> blocks;  // dsp calls, in order
        std::vector<Line> lines;
        float used;
    };
    // The length in use is the larger of the frame asked for and the block. Blocks of 16 leave a
    // frame of 64 alone, blocks of 256 stretch it to 256. The same long block twice gives one
    // line. Going from blocks of 128 to 64 brings back the 64 asked for, without a line, so the
    // stretched length must not overwrite the request.
    const Case cases[] = {
        {1024, {64}, {}, 1024},
        {64, {64}, {}, 64},
        {64, {16}, {}, 64},
        {64, {256},
         {P("lanout~: block size 256 is longer than frame 64: frames are 256 samples long")}, 256},
        {128, {1024, 1024},
         {P("lanout~: block size 1024 is longer than frame 128: frames are 1024 samples long")},
         1024},
        {64, {128, 64}, {P("lanout~: block size 128 is longer than frame 64: frames are 128 samples long")},
         64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "frame " << c.frame << ", blocks "
                                        << testing::PrintToString(c.blocks));
        t_object *x = make({"-frame", c.frame, 2});
        for (int n : c.blocks) ASSERT_TRUE(host::dsp(x, n, 48000));
        EXPECT_EQ(take_console(), c.lines);
        // Already right after dsp, before a sample has run; the second look makes sure that
        // running a block does not change it.
        EXPECT_EQ(said(x, "frame"), c.used);
        perform(x, 1);
        EXPECT_EQ(said(x, "frame"), c.used);
        destroy(x);
    }
}

// Over UDP a frame's data is one datagram: a "frame", "format" or
// "channels" that would make it bigger is refused, saying what fits, and
// the setting stays. TCP takes them all.
TEST_F(ObjectTest, SettingsThatDoNotFitADatagramAreRefusedOverUdp)
{
    struct Step {
        const char *selector;
        host::Atom value;
    };
    struct Case {
        std::vector<host::Atom> args;
        std::vector<Step> before;  // taken without a word checked
        Step step;
        std::vector<Line> lines;
        const char *selector;  // what bang says after the boundary
        host::Atom after;
    };
    // A frame takes channels * bytes per sample * frame length: 16 * 4 * 1024 = 65536 is over
    // 65507, and 16 * 4 * 512 = 32768 fits. The check uses settings still waiting: after 16bit, 32
    // channels are counted as 32 * 2 * 1024. It comes after the limit to the inlets, so 16 on 15
    // inlets counts as 15. In the row with 31 channels that first request is itself refused, as 31
    // * 4 * 1024 is too much, so the format is then judged with 32.
    const Case cases[] = {
        {{"-frame", 512, 16, 1}, {}, {"frame", 1024},
         {E("lanout~: frame 1024 refused: 16 channels of float in frames of 1024 (65536 bytes, a "
            "datagram holds 65507) do not fit a datagram: frame 512 fits")},
         "frame", 512},
        {{"-frame", 256, 32, 1}, {}, {"frame", 1024},
         {E("lanout~: frame 1024 refused: 32 channels of float in frames of 1024 (131072 bytes, a "
            "datagram holds 65507) do not fit a datagram: frame 256 fits")},
         "frame", 256},
        {{"-frame", 256, 32, 1}, {{"format", "8bit"}}, {"frame", 1024},
         {P("lanout~: frame set to 1024")}, "frame", 1024},
        {{"-frame", 256, 32, 1}, {{"format", "16bit"}}, {"frame", 512},
         {P("lanout~: frame set to 512")}, "frame", 512},
        {{"-frame", 512, 32, 1}, {}, {"channels", 32},
         {E("lanout~: channels 32 refused: 32 channels of float in frames of 512 (65536 bytes, a "
            "datagram holds 65507) do not fit a datagram: 31 channels fit")},
         "channels", 32},
        {{15, 1}, {}, {"channels", 16},
         {P("lanout~: channels set to 15"),
          P("lanout~: channels 16 is more than the inlets: 15 channels are sent")},
         "channels", 15},
        {{32, 1}, {{"channels", 15}}, {"format", "16bit"},
         {P("lanout~: format set to 16bit")}, "format", "_16bit_"},
        {{32, 1}, {{"channels", 15}, {"format", "16bit"}}, {"channels", 32},
         {E("lanout~: channels 32 refused: 32 channels of 16bit in frames of 1024 (65536 bytes, a "
            "datagram holds 65507) do not fit a datagram: 31 channels fit")},
         "channels", 15},
        {{32, 1}, {{"channels", 31}}, {"format", "16bit"},
         {E("lanout~: format 16bit refused: 32 channels of 16bit in frames of 1024 (65536 bytes, a "
            "datagram holds 65507) do not fit a datagram: 31 channels fit")},
         "format", "_float_"},
        {{32, 1}, {{"format", "8bit"}}, {"channels", 32}, {P("lanout~: channels set to 32")},
         "channels", 32},
        {{32, 0}, {}, {"frame", 1024}, {P("lanout~: frame set to 1024")}, "frame", 1024},
        {{32, 0}, {{"channels", 15}}, {"channels", 32}, {P("lanout~: channels set to 32")},
         "channels", 32},
        // The word udp and the flags say UDP as the number does.
        {{"-frame", 512, 16, "udp"}, {}, {"frame", 1024},
         {E("lanout~: frame 1024 refused: 16 channels of float in frames of 1024 (65536 bytes, a "
            "datagram holds 65507) do not fit a datagram: frame 512 fits")},
         "frame", 512},
        {{"-u", "-frame", 512, 16}, {}, {"frame", 1024},
         {E("lanout~: frame 1024 refused: 16 channels of float in frames of 1024 (65536 bytes, a "
            "datagram holds 65507) do not fit a datagram: frame 512 fits")},
         "frame", 512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(c.args) << " " << c.step.selector
                                        << " " << testing::PrintToString(c.step.value));
        t_object *x = make(c.args);
        ASSERT_TRUE(host::dsp(x, 64, 48000));
        for (const Step &s : c.before) host::send(x, s.selector, {s.value});
        // Drops the replies to the preparing messages and also the line creation prints when its
        // own settings do not fit, as with 32 channels of float.
        take_console();
        host::send(x, c.step.selector, {c.step.value});
        EXPECT_EQ(take_console(), c.lines);
        perform(x, 16);  // past the boundary
        host::send_bang(x);
        // Without this flag a bang that left the selector out would pass, as the comparison in the
        // loop would not run.
        bool seen = false;
        for (const Out &o : take_outlets())
            if (o.selector == c.selector) {
                seen = true;
                // Compares atoms and not numbers, because the expected value is a symbol in the
                // format rows; said() reads numbers alone.
                EXPECT_EQ(o.atoms, std::vector<host::Atom>{c.after});
            }
        EXPECT_TRUE(seen);
        destroy(x);
    }
}

// Creation refuses nothing, so that every saved patch loads, but a frame
// that will not fit a datagram is pointed out once.
TEST_F(ObjectTest, CreationPointsOutFramesThatWillNotFitADatagram)
{
    struct Case {
        std::vector<host::Atom> args;
        std::vector<Line> lines;
    };
    // The hint gives two ways out, each changing one setting: the most channels at this frame
    // length, or the longest frame for these channels. For 32 floats at 1024, 15 channels take
    // 61440 bytes; frame 512 would still need 65536, so 256 is named. At 512 there is room for 31
    // channels, 63488 bytes.
    const Case cases[] = {
        {{16, 1},
         {P("lanout~: 16 channels of float in frames of 1024 (65536 bytes, a datagram holds "
            "65507) will not fit a datagram: 15 channels or frame 512 would")}},
        {{32, 1},
         {P("lanout~: 32 channels of float in frames of 1024 (131072 bytes, a datagram holds "
            "65507) will not fit a datagram: 15 channels or frame 256 would")}},
        {{"-frame", 512, 32, 1},
         {P("lanout~: 32 channels of float in frames of 512 (65536 bytes, a datagram holds "
            "65507) will not fit a datagram: 31 channels or frame 256 would")}},
        {{"-frame", 256, 32, 1}, {}},
        {{15, 1}, {}},
        {{32}, {}},  // TCP
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        t_object *x = make(c.args);
        // The object must exist even where a line is expected: the misfit is reported, not
        // refused.
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(take_console(), c.lines);
        destroy(x);
    }
}

}  // namespace
}  // namespace txtest
