// Holds back console lines that a peer can cause, so that a flood of bad
// input cannot flood the console: per kind of line, at most one a second;
// the ones in between are only counted. The next line of that kind to pass
// brings the count with it (the caller says it first, in one line of
// format_suppressed()), and flush() reports counts left over once a kind
// has been quiet for a second, so a flood that stops is still accounted.
// Across all kinds at most TOTAL_PER_SECOND lines pass a second, count
// lines included (a peer that trips every kind at once still writes only a
// few lines); a line held back by that is counted with its kind like any
// other.
//
// One instance belongs to one thread (the one that produces the lines):
// no locks, no atomics, no allocation. The clock is the caller's (ms,
// monotonic), so that tests need no time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lanaudio {

class RateLimit {
public:
    static constexpr int MAX_KINDS = 32;
    static constexpr int64_t INTERVAL_MS = 1000;   // per kind
    static constexpr int TOTAL_PER_SECOND = 5;     // all kinds together

    // Whether a line of `kind` may be said now. When it may and lines of
    // the kind were held back since the last that passed, *suppressed_before
    // is their count (else 0) and *span_ms, if asked, the time from the line
    // that passed just before them (else the first of them) to the last.
    bool pass(int kind, int64_t now_ms, uint32_t *suppressed_before, int64_t *span_ms = nullptr);

    // Counts held back of kinds quiet for INTERVAL_MS: report(kind, count,
    // span_ms) for each, then forgotten. Call it now and then (a loop's
    // timeout) so that the end of a flood is reported too.
    template <class F> void flush(int64_t now_ms, F &&report)
    {
        for (int k = 0; k < MAX_KINDS; k++) {
            Kind &s = kinds_[k];
            if (s.held == 0 || now_ms - s.last_held_ms < INTERVAL_MS) continue;
            if (!take_token(now_ms)) return;
            const uint32_t n = s.held;
            const int64_t span = s.last_held_ms - s.held_since_ms;
            s.held = 0;
            report(k, n, span);
        }
    }

    // Lines of any kind held back and not yet reported.
    uint32_t held() const;

private:
    bool take_token(int64_t now_ms, int n = 1);
    void hold(int kind, int64_t now_ms);
    struct Kind {
        bool passed = false;
        int64_t last_pass_ms = 0;
        int64_t held_since_ms = 0;  // the line passed before the held ones, or the first held
        int64_t last_held_ms = 0;
        uint32_t held = 0;
    };
    Kind kinds_[MAX_KINDS];
    int64_t window_ms_ = 0;  // start of the second the tokens count in
    int tokens_used_ = 0;
    bool window_started_ = false;
};

// The line that accounts for held-back lines, the same in both objects:
//   lanin~: 1234 more lines like "bad tag" were suppressed over 2.0 s
// `object` e.g. "lanin~", `gist` a few words naming the kind. Returns what
// snprintf returns.
int format_suppressed(char *out, size_t size, const char *object, const char *gist, uint32_t count,
                      int64_t span_ms);

}  // namespace lanaudio
