// How both objects show an argument on the console and tell a flag from a
// positional argument: the text of numbers, words and the rest, quoted and
// not, and which atoms are flags or a given word.
#include <gtest/gtest.h>

#include <string>

#include "pd_args.h"

using namespace lanaudio;

namespace {

t_symbol sym_abc{"abc", nullptr, nullptr}, sym_u{"-u", nullptr, nullptr}, sym_dash{"-", nullptr, nullptr},
    sym_udp{"udp", nullptr, nullptr};

t_atom number(t_float f)
{
    t_atom a;
    SETFLOAT(&a, f);
    return a;
}

t_atom word(t_symbol *s)
{
    t_atom a;
    SETSYMBOL(&a, s);
    return a;
}

TEST(PdArgs, AnAtomReadsAsTheConsoleShowsIt)
{
    t_atom pointer;
    pointer.a_type = A_POINTER;
    pointer.a_w.w_gpointer = nullptr;
    const struct {
        t_atom atom;
        bool quoted;
        const char *text;
    } cases[] = {
        {number(106536), true, "106536"}, {number(-1), false, "-1"},  {number(0.5f), false, "0.5"},
        {number(1e10f), false, "1e+10"},  {word(&sym_abc), true, "'abc'"}, {word(&sym_abc), false, "abc"},
        {pointer, false, "?"},            {pointer, true, "?"},
    };
    for (const auto &c : cases) {
        char buf[64];
        EXPECT_STREQ(lanaudio_atom_text(c.atom, buf, sizeof buf, c.quoted), c.text);
    }
    char small[4];
    EXPECT_STREQ(lanaudio_atom_text(word(&sym_abc), small, sizeof small, true), "'ab");  // cut, still a string
}

TEST(PdArgs, AFlagIsAWordThatStartsWithADash)
{
    EXPECT_TRUE(lanaudio_is_flag(word(&sym_u)));
    EXPECT_TRUE(lanaudio_is_flag(word(&sym_dash)));
    EXPECT_FALSE(lanaudio_is_flag(word(&sym_abc)));
    EXPECT_FALSE(lanaudio_is_flag(number(-1)));  // a negative number is positional
    EXPECT_TRUE(lanaudio_is_symbol(word(&sym_udp), "udp"));
    EXPECT_FALSE(lanaudio_is_symbol(word(&sym_abc), "udp"));
    EXPECT_FALSE(lanaudio_is_symbol(number(1), "udp"));
}

}  // namespace
