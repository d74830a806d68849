// lanin~'s network threads: every socket of a receiver (its listener and
// client, or its datagram socket) is read on one of them, never on the
// host's scheduler thread, and nothing of it is registered with the host's
// poll. A thread serves up to LaninNet::NETS_PER_LOOP receivers, waiting
// on all of their sockets at once in epoll (no descriptor ceiling);
// threads are made as receivers come and stay. Serving many receivers
// from one thread takes the frames of many streams in one wake-up, where
// a thread each would wake once per stream and frame.
//
// Threads: what is here is the thread's own. The receivers' owners reach
// it only through the loop's request list (event_loop.h), which the thread
// takes at the top of each turn, each receiver's requests then handed over
// in LaninNet::take_control().
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "event_loop.h"
#include "lanin_net.h"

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

// One network thread and the receivers it serves.
struct LaninLoop : EventLoop {
    LaninLoop() : EventLoop("lanin~ net") {}
    std::vector<LaninNet *> resting;  // the thread's own: listeners out of the set for a while
    std::vector<LaninNet *> timed;    // the thread's own: receivers with a timer

    void note_timer(LaninNet *n)
    {
        if (n->timer_ms() != 0 && !n->timed_) {
            n->timed_ = true;
            timed.push_back(n);
        }
    }

    void run() override;
};

}  // namespace lanaudio
