// When lanout~ with "reconnect 1" tries again after losing its connection
// or failing an attempt: half a second after the first loss, then after
// twice the wait before each time, 8 s at most. A connection that held for
// HELD_MS starts the series again at its loss; one that dropped sooner
// does not, so that a receiver that takes the connection and drops it at
// once is not hammered. "disconnect", "reconnect 0" and a new "connect"
// start it again too.
//
// Plain data that knows no clock: the caller gives the time (ms on a
// monotonic clock). All zero is the state before any loss, so the record
// that holds it may be zeroed.
#pragma once

#include <algorithm>
#include <cstdint>

namespace lanaudio {

struct LanoutBackoff {
    static constexpr int64_t FIRST_MS = 500;
    static constexpr int64_t MOST_MS = 8000;
    static constexpr int64_t HELD_MS = 8000;

    int64_t wait_ms = 0;  // the wait before the try due, 0 before the first loss
    int64_t due_ms = 0;   // when that try is due, while pending
    bool pending = false;
    bool up = false;      // a connection is open, since up_since_ms
    int64_t up_since_ms = 0;

    // A connection came up.
    void connected(int64_t now_ms)
    {
        up = true;
        up_since_ms = now_ms;
        pending = false;
    }
    // The connection dropped or an attempt failed: a try is due after the
    // next wait, which this returns.
    int64_t lost(int64_t now_ms)
    {
        if (up && now_ms - up_since_ms >= HELD_MS) wait_ms = 0;
        up = false;
        wait_ms = wait_ms == 0 ? FIRST_MS : std::min(wait_ms * 2, MOST_MS);
        due_ms = now_ms + wait_ms;
        pending = true;
        return wait_ms;
    }
    bool due(int64_t now_ms) const { return pending && now_ms >= due_ms; }
    // Until the try is due, 0 once it is (or none is pending).
    int64_t left_ms(int64_t now_ms) const { return pending && due_ms > now_ms ? due_ms - now_ms : 0; }
    // The try is made now.
    void taken() { pending = false; }
    void restart() { *this = LanoutBackoff{}; }
};

}  // namespace lanaudio
