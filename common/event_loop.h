// A worker thread that serves the sockets of several objects at once: it
// waits in epoll (no descriptor ceiling), and its owners wake it through
// an eventfd whose events carry a null pointer. Loops are made as objects
// come, each up to a number of members, and never freed: an object made
// later joins one that has room. The send threads and the receivers'
// network threads are such loops; each subclass has its own run().
//
// Owners hand requests to their member's thread through the loop's list of
// pending members: post() queues a member once however often it is called
// and wakes the thread, post_last() is an owner's last call, and the
// thread takes the list with take_requests() at the top of each turn.
#pragma once

#include <sys/epoll.h>

#include <mutex>
#include <new>
#include <vector>

namespace lanaudio {

class EventLoop {
public:
    // What a loop serves; the subclass's members derive from it.
    class Member {
        friend class EventLoop;
        bool queued_ = false;  // in the loop's pending list, under its mutex
    };

    int epoll_fd = -1;
    int wake_fd = -1;
    std::mutex mutex;  // the member count and the pending list

    // The owner has a request for `m`: the thread takes it on its next turn.
    void post(Member *m);
    // The owner's last request for `m`: `last` runs under the loop's mutex,
    // so a thread that sees its effect (while it takes an earlier request)
    // finds `m` queued too, and forget()s it before it frees `m`. The
    // owner touches nothing of `m` afterwards.
    template <class F>
    void post_last(Member *m, F &&last);
    // The thread's, before it frees `m`: a request posted after the one
    // taken may have queued it again.
    void forget(Member *m);

    void wake();
    // Empties the wake-up after its event.
    void drain_wake();
    // A member has gone.
    void leave();

    // A loop of this kind with room for one more of `capacity` members,
    // its thread started if it is new; null when none can be had.
    template <class Loop>
    static Loop *join(int capacity);

protected:
    explicit EventLoop(const char *thread_name) : name_(thread_name) {}
    virtual ~EventLoop();
    virtual void run() = 0;
    // The thread's, at the top of its turn: the members posted since the
    // last call, into `out` (emptied first).
    void take_requests(std::vector<Member *> &out);

private:
    void queue(Member *m);  // under the mutex
    std::vector<Member *> pending_;
    bool take_place(int capacity);
    bool start();
    static void *main(void *self);
    const char *const name_;
    int members_ = 0;
};

template <class F>
void EventLoop::post_last(Member *m, F &&last)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        last();
        queue(m);
    }
    wake();
}

template <class Loop>
Loop *EventLoop::join(int capacity)
{
    static std::mutex loops_mutex;
    static auto *loops = new std::vector<Loop *>;  // never destroyed, like the loops
    std::lock_guard<std::mutex> lock(loops_mutex);
    for (Loop *l : *loops)
        if (l->take_place(capacity)) return l;
    try {
        loops->reserve(loops->size() + 1);
    } catch (...) {
        return nullptr;
    }
    auto *l = new (std::nothrow) Loop;
    if (!l) return nullptr;
    if (!l->start()) {
        delete l;
        return nullptr;
    }
    loops->push_back(l);
    return l;
}

}  // namespace lanaudio
