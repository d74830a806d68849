/*
 * Owners append members to a mutex-guarded pending list and then write to an eventfd; the loop's
 * detached thread swaps the whole list out for run() to serve. A joining object's place is counted
 * under the same mutex until leave() returns it. Posting needs a started loop, since start() makes
 * the eventfd.
 */
#include "event_loop.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "descriptors.h"

namespace lanaudio {

EventLoop::~EventLoop()
{
    if (epoll_fd >= 0) close(epoll_fd);
    if (wake_fd >= 0) close(wake_fd);
}

void EventLoop::queue(Member *m)
{
    if (m->queued_) return;
    m->queued_ = true;
    pending_.push_back(m);
}

void EventLoop::post(Member *m)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        queue(m);
    }
    wake();
}

void EventLoop::take_requests(std::vector<Member *> &out)
{
    out.clear();
    std::lock_guard<std::mutex> lock(mutex);
    out.swap(pending_);
    // Cleared under the same lock as the swap, so a later post() queues the member again instead
    // of being dropped.
    for (Member *m : out) m->queued_ = false;
}

void EventLoop::forget(Member *m)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (m->queued_) std::erase(pending_, m);
    m->queued_ = false;
}

void EventLoop::wake()
{
    const uint64_t one = 1;
    // Fails only when the counter is full, and then the thread is awake.
    [[maybe_unused]] const ssize_t r = write(wake_fd, &one, sizeof one);
}

void EventLoop::drain_wake()
{
    uint64_t v;
    // One read zeroes the counter, however many wakes it holds; the next fails with EAGAIN and
    // ends this.
    while (read(wake_fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
}

void EventLoop::leave()
{
    std::lock_guard<std::mutex> lock(mutex);
    members_--;
}

bool EventLoop::take_place(int capacity)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (members_ >= capacity) return false;
    members_++;
    return true;
}

// The first member is the one that made the loop.
bool EventLoop::start()
{
    epoll_fd = lanaudio_move_high(epoll_create1(EPOLL_CLOEXEC));
    wake_fd = lanaudio_move_high(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the wake-up
    // Descriptors already open stay so here; join() deletes the loop and the destructor closes
    // them.
    if (epoll_fd < 0 || wake_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0)
        return false;
    // Needs no lock: the thread does not exist yet and join() has not listed the loop.
    members_ = 1;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t thread;
    const bool ok = pthread_create(&thread, &attr, main, this) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

void *EventLoop::main(void *self)
{
    auto *l = static_cast<EventLoop *>(self);
    pthread_setname_np(pthread_self(), l->name_);
    l->run();
    return nullptr;
}

}  // namespace lanaudio
