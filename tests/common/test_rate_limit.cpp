// The console's limiter: one line a second per kind, the rest counted and
// reported with the next that passes or once the kind has been quiet, kinds
// apart from each other, and a few lines a second across all kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rate_limit.h"

using namespace lanaudio;

namespace {

struct Step {
    int64_t at_ms;
    int kind;
    bool passes;
    uint32_t suppressed;  // reported with it, when it passes
    int64_t span_ms;
};

struct Case {
    const char *name;
    std::vector<Step> steps;
};

TEST(RateLimit, PassesOneLineASecondPerKindAndBringsTheCountOfTheRest)
{
    const Case cases[] = {
        {"the first line of a kind passes, the next in its second does not",
         {{0, 0, true, 0, 0}, {1, 0, false, 0, 0}, {999, 0, false, 0, 0}, {1000, 0, true, 2, 999}}},
        {"a line a second apart is never held",
         {{5, 3, true, 0, 0}, {1005, 3, true, 0, 0}, {2005, 3, true, 0, 0}}},
        {"kinds are held apart",
         {{0, 1, true, 0, 0}, {10, 2, true, 0, 0}, {20, 1, false, 0, 0}, {30, 2, false, 0, 0},
          {40, 2, false, 0, 0}, {1000, 1, true, 1, 20}, {1010, 2, true, 2, 30}}},
        {"a long flood passes one line a second with the count since the last",
         {{0, 4, true, 0, 0}, {100, 4, false, 0, 0}, {1000, 4, true, 1, 100}, {1500, 4, false, 0, 0},
          {1600, 4, false, 0, 0}, {2000, 4, true, 2, 600}, {2001, 4, false, 0, 0}}},
        {"held lines long after the last pass count from the first of them",
         {{0, 5, true, 0, 0}, {60000, 5, true, 0, 0}, {60500, 5, false, 0, 0}, {61000, 5, true, 1, 500}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RateLimit limit;
        for (const Step &s : c.steps) {
            SCOPED_TRACE(s.at_ms);
            uint32_t suppressed = 12345;
            int64_t span = -1;
            EXPECT_EQ(limit.pass(s.kind, s.at_ms, &suppressed, &span), s.passes);
            EXPECT_EQ(suppressed, s.passes ? s.suppressed : 0u);
            EXPECT_EQ(span, s.passes ? s.span_ms : 0);
        }
    }
}

struct Report {
    int kind;
    uint32_t count;
    int64_t span_ms;
    bool operator==(const Report &) const = default;
};

std::vector<Report> flushed(RateLimit &limit, int64_t now_ms)
{
    std::vector<Report> r;
    limit.flush(now_ms, [&](int kind, uint32_t count, int64_t span) { r.push_back({kind, count, span}); });
    return r;
}

TEST(RateLimit, FlushReportsWhatAQuietKindHeldOnceAndThenNothing)
{
    RateLimit limit;
    uint32_t n;
    ASSERT_TRUE(limit.pass(7, 0, &n));
    for (int64_t t = 10; t <= 500; t += 10) ASSERT_FALSE(limit.pass(7, t, &n));
    ASSERT_TRUE(limit.pass(9, 200, &n));
    ASSERT_FALSE(limit.pass(9, 800, &n));
    EXPECT_EQ(limit.held(), 51u);

    // Not yet: kind 7 was last held at 500, kind 9 at 800.
    EXPECT_TRUE(flushed(limit, 1499).empty());
    EXPECT_EQ(flushed(limit, 1500), (std::vector<Report>{{7, 50, 500}}));
    EXPECT_EQ(flushed(limit, 1800), (std::vector<Report>{{9, 1, 600}}));
    EXPECT_TRUE(flushed(limit, 5000).empty());
    EXPECT_EQ(limit.held(), 0u);

    // Once reported, the next line of the kind comes alone.
    int64_t span = -1;
    ASSERT_TRUE(limit.pass(7, 5000, &n, &span));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(span, 0);
}

TEST(RateLimit, AcrossAllKindsOnlyAFewLinesPassASecondAndTheRestAreCounted)
{
    RateLimit limit;
    uint32_t n;
    int passed = 0;
    for (int k = 0; k < RateLimit::MAX_KINDS; k++) passed += limit.pass(k, 0, &n);
    EXPECT_EQ(passed, RateLimit::TOTAL_PER_SECOND);
    EXPECT_EQ(limit.held(), static_cast<uint32_t>(RateLimit::MAX_KINDS - RateLimit::TOTAL_PER_SECOND));

    // A flood of every kind for ten seconds: lines said (the passes and the
    // counts they bring, and what flush reports) stay within the budget of
    // each second, and every line is accounted for once.
    uint64_t said = passed, accounted = passed, lines = RateLimit::MAX_KINDS;
    std::vector<int> per_second(12, 0);
    per_second[0] = passed;
    for (int64_t t = 1; t < 10000; t += 3) {
        for (int k = 0; k < RateLimit::MAX_KINDS; k++) {
            lines++;
            if (limit.pass(k, t, &n)) {
                said += 1 + (n > 0);
                accounted += 1 + n;
                per_second[t / 1000] += 1;
            }
        }
    }
    for (int64_t t = 10000; t < 20000; t += 100)
        limit.flush(t, [&](int, uint32_t count, int64_t) {
            said++;
            accounted += count;
            per_second[11]++;
        });
    EXPECT_EQ(accounted, lines);
    EXPECT_EQ(limit.held(), 0u);
    // The window starts at the first line of each second, so a calendar
    // second can hold the end of one window and the start of the next.
    for (int s = 0; s < 10; s++) EXPECT_LE(per_second[s], 2 * RateLimit::TOTAL_PER_SECOND) << s;
    EXPECT_LE(said, 4u * RateLimit::TOTAL_PER_SECOND * 20);
}

TEST(RateLimit, TheCountLineNamesTheKindAndTheTime)
{
    struct {
        uint32_t count;
        int64_t span_ms;
        const char *want;
    } cases[] = {
        {1234, 2000, "lanin~: 1234 more lines like \"bad tag\" were suppressed over 2.0 s"},
        {1, 0, "lanin~: 1 more line like \"bad tag\" was suppressed over 0.0 s"},
        {7, 1449, "lanin~: 7 more lines like \"bad tag\" were suppressed over 1.4 s"},
    };
    for (const auto &c : cases) {
        char line[200];
        format_suppressed(line, sizeof line, "lanin~", "bad tag", c.count, c.span_ms);
        EXPECT_EQ(std::string(line), c.want);
    }
}

}  // namespace
