// A worker thread that serves the sockets of several objects at once: it
// waits in epoll (no descriptor ceiling), and its owners wake it through
// an eventfd whose events carry a null pointer. Loops are made as objects
// come, each up to a number of members, and never freed: an object made
// later joins one that has room. The send threads and the receivers'
// network threads are such loops; each subclass has its own run().
#pragma once

#include <sys/epoll.h>

#include <mutex>
#include <new>
#include <vector>

class EventLoop {
public:
    int epoll_fd = -1;
    int wake_fd = -1;
    std::mutex mutex;  // the member count, and what the subclass keeps under it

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

private:
    bool take_place(int capacity);
    bool start();
    static void *main(void *self);
    const char *const name_;
    int members_ = 0;
};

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
