// lanin~'s network threads: every socket of a receiver (its listener and
// client, or its datagram socket) is read on one of them, never on the
// host's scheduler thread, and nothing of it is registered with the host's
// poll. A thread serves up to NETS_PER_LOOP receivers (lanin_net.h), waiting
// on all of their sockets at once in epoll (no descriptor ceiling);
// threads are made as receivers come and stay. Serving many receivers
// from one thread takes the frames of many streams in one wake-up, where
// a thread each would wake once per stream and frame.
//
// Threads: what is here is the thread's own. The receivers' owners reach
// it only through the loop's request list (event_loop.h), which the thread
// takes at the top of each turn, each receiver's requests then handed over
// in take_control().
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "event_loop.h"

namespace lanaudio {

// The loop's clock (steady): its timers in ms, arrival times in ns.
inline int64_t lanin_now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline int64_t lanin_now_ns()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// What a network thread serves: one receiver's network half (lanin_net.h),
// seen only through these calls, so that the thread knows no receiver.
class LaninLoopClient : public EventLoop::Member {
public:
    enum Role { LISTENER, DATA, WAITING };
    // What each descriptor in the thread's set carries.
    struct Token {
        LaninLoopClient *client;
        Role role;
        int index = 0;  // WAITING: the slot
    };
    virtual void on_event(const Token &token) = 0;
    // The owner's requests, taken at the top of the thread's turn; false:
    // released, and freed.
    virtual bool take_control() = 0;
    virtual void on_timer() = 0;
    virtual void rest_over() = 0;
    // When the thread is to call on_timer() (steady ms), 0 for never.
    int64_t timer_ms() const { return timer_ms_; }
    // The listener rests until then (out of the epoll set).
    int64_t rest_until_ms() const { return rest_until_ms_; }

protected:
    ~LaninLoopClient() = default;  // a client frees itself, never through this
    int64_t timer_ms_ = 0;
    int64_t rest_until_ms_ = 0;

private:
    friend struct LaninLoop;
    bool timed_ = false;  // the thread's: in its list of clients with a timer
};

// One network thread and the receivers it serves.
struct LaninLoop : EventLoop {
    LaninLoop() : EventLoop("lanin~ net") {}
    std::vector<LaninLoopClient *> resting;  // the thread's own: listeners out of the set for a while
    std::vector<LaninLoopClient *> timed;    // the thread's own: receivers with a timer

    void note_timer(LaninLoopClient *n)
    {
        if (n->timer_ms() != 0 && !n->timed_) {
            n->timed_ = true;
            timed.push_back(n);
        }
    }

    void run() override;
};

}  // namespace lanaudio
