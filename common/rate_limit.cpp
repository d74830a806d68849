#include "rate_limit.h"

#include <cstdio>

namespace lanaudio {

bool RateLimit::take_token(int64_t now_ms, int n)
{
    if (!window_started_ || now_ms - window_ms_ >= INTERVAL_MS) {
        window_started_ = true;
        window_ms_ = now_ms;
        tokens_used_ = 0;
    }
    // All or nothing: with 4 of 5 used, a request for 2 fails and leaves the last token for a
    // request of 1.
    if (tokens_used_ + n > TOTAL_PER_SECOND) return false;
    tokens_used_ += n;
    return true;
}

void RateLimit::hold(int kind, int64_t now_ms)
{
    Kind &s = kinds_[kind];
    // A line passed at 1000 and others held at 1200 and 1900 give a span of 900, counted from the
    // passed line.
    if (s.held == 0)
        s.held_since_ms = s.passed && now_ms - s.last_pass_ms < INTERVAL_MS ? s.last_pass_ms : now_ms;
    // A count of this many lines cannot wrap in practice; saturate anyway
    // rather than report a small number.
    if (s.held != UINT32_MAX) s.held++;
    s.last_held_ms = now_ms;
}

bool RateLimit::pass(int kind, int64_t now_ms, uint32_t *suppressed_before, int64_t *span_ms)
{
    if (kind < 0 || kind >= MAX_KINDS) kind = MAX_KINDS - 1;
    Kind &s = kinds_[kind];
    *suppressed_before = 0;
    if (span_ms) *span_ms = 0;
    // A line that brings a count comes with the count's line: two of the
    // second's lines.
    if ((s.passed && now_ms - s.last_pass_ms < INTERVAL_MS) || !take_token(now_ms, s.held ? 2 : 1)) {
        // A line stopped by its kind's interval never reached take_token(), so a flood of one kind
        // spends no shared tokens while it is held.
        hold(kind, now_ms);
        return false;
    }
    *suppressed_before = s.held;
    if (span_ms && s.held) *span_ms = s.last_held_ms - s.held_since_ms;
    s.held = 0;
    s.passed = true;
    s.last_pass_ms = now_ms;
    return true;
}

uint32_t RateLimit::held() const
{
    uint32_t n = 0;
    for (const Kind &s : kinds_) n += s.held;
    return n;
}

int format_suppressed(char *out, size_t size, const char *object, const char *gist, uint32_t count,
                      int64_t span_ms)
{
    if (span_ms < 0) span_ms = 0;
    return snprintf(out, size, "%s: %u more line%s like \"%s\" %s suppressed over %.1f s", object,
                    static_cast<unsigned>(count), count == 1 ? "" : "s", gist,
                    count == 1 ? "was" : "were", static_cast<double>(span_ms) / 1000.0);
}

}  // namespace lanaudio
