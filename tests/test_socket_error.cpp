/*
 * Checks the text and return value that stream_sockerror_describe gives for a range of errno
 * values and both class sets, then the symbol that stream_format_symbol returns for each format
 * code. The errno table is run once as sender and once as receiver, and expected lines come from a
 * literal or are built by general(). The fixture ends each test with a call to
 * host::check_clean().
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "host_double.h"
#include "socket_error.h"
#include "stream_symbols.h"

using namespace lanaudio;

namespace {

struct Case {
    int err;
    const char *sender_line;    // nullptr: no line
    const char *receiver_line;
    int result;
};

// strerror supplies the wording at run time, so rows using this helper follow the C library's own
// messages instead of a fixed text.
std::string general(const char *cls, const char *context, int err)
{
    return std::string(cls) + ": " + context + ": " + strerror(err) + " (" + std::to_string(err) + ")";
}

class SocketError : public ::testing::Test {
protected:
    void TearDown() override { host::check_clean(); }
};

TEST_F(SocketError, EveryClassForBothObjects)
{
    // The numbers inside the literal lines, such as 104's neighbours 103 and 105, are Linux errno
    // values; the table assumes that numbering.
    const Case cases[] = {
        {ECONNRESET, nullptr, nullptr, 1},
        {EMSGSIZE, "", "lanin~: recv tag: message too long (90)", 0},
        {ECONNABORTED, "lanout~: recv tag: software caused connection abort (103)",
         "lanin~: recv tag: software caused connection abort (103)", 0},
        {ENOBUFS, "lanout~: recv tag: no buffer space available (105)",
         "lanin~: recv tag: no buffer space available (105)", 0},
        {ETIMEDOUT, "lanout~: recv tag: connection timed out (110)",
         "lanin~: recv tag: connection timed out (110)", 0},
        {ECONNREFUSED, "lanout~: recv tag: connection refused (111)",
         "lanin~: recv tag: connection refused (111)", 0},
        {EWOULDBLOCK, "", "", 1},  // "" : the general line
        {EPIPE, "", "", 0},
        {EBADF, "", "", 0},
    };
    for (const Case &c : cases) {
        for (const bool sender : {true, false}) {
            const char *expected = sender ? c.sender_line : c.receiver_line;
            std::string want;
            if (expected) want = *expected ? expected : general(sender ? "lanout~" : "lanin~", "recv tag", c.err);
            // Starting from "x" makes the nullptr rows meaningful: a call that left the buffer
            // alone would fail against the empty want.
            char line[256] = "x";
            const int result = stream_sockerror_describe(
                sender ? sockerror_class_set::sender : sockerror_class_set::receiver, "recv tag", c.err, line,
                sizeof line);
            EXPECT_EQ(result, c.result) << c.err << (sender ? " sender" : " receiver");
            EXPECT_EQ(std::string(line), want) << c.err << (sender ? " sender" : " receiver");
        }
    }
}

TEST_F(SocketError, DescribeIsUsableFromAnyThreadWithoutPosting)
{
    char line[256] = "x";
    int result = -1;
    std::thread t([&] {
        result = stream_sockerror_describe(sockerror_class_set::sender, "socket", EMFILE, line,
                                           sizeof line);
    });
    // The lambda writes line and result by reference, so the join must come before either is read.
    t.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(std::string(line), general("lanout~", "socket", EMFILE));
    EXPECT_TRUE(host::take_console().empty());
    EXPECT_TRUE(host::take_violations().empty());

    // The buffer still holds the EMFILE text here, so the empty string below shows that ECONNRESET
    // clears earlier content.
    EXPECT_EQ(stream_sockerror_describe(sockerror_class_set::receiver, "x", ECONNRESET, line, sizeof line), 1);
    EXPECT_STREQ(line, "");
}

TEST_F(SocketError, FormatSymbolsForEveryCode)
{
    {
        // The inner block ends l's lifetime before the lookups, which run without it.
        host::Locked l;
        stream_intern_symbols();
    }
    struct {
        int code;
        const char *name;
    } cases[] = {{1, "_float_"}, {10, "_8bit_"}, {11, "_16bit_"}, {30, "_mp3_"},
                 {31, "_aac_"},  {0, "_unknown_"}, {2, "_unknown_"}, {-56, "_unknown_"}};
    for (const auto &c : cases) {
        t_symbol *s = stream_format_symbol(c.code);
        EXPECT_EQ(s, gensym(c.name)) << c.code;  // interned: compared by identity
    }
}

}  // namespace
