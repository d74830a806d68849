#include "lookup_lane.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <new>

namespace lanaudio {

LookupLane *LookupLane::create(const char *thread_name)
{
    return new (std::nothrow) LookupLane(thread_name);
}

int LookupLane::threads() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
}

bool LookupLane::submit(Job *job)
{
    Job *replaced = nullptr;
    bool started = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool busy = false;  // a running job is still wanted: it takes the next in time
        for (const Job *r : running_)
            if (r && r->wanted()) busy = true;
        replaced = waiting_;
        waiting_ = job;
        if (!busy && threads_ < MAX_THREADS) {
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            pthread_t thread;
            started = pthread_create(&thread, &attr, main, this) == 0;
            pthread_attr_destroy(&attr);
            if (started) {
                threads_++;
            } else if (threads_ == 0) {
                // Nobody would ever run it.
                waiting_ = replaced;
                replaced = nullptr;
            } else {
                started = true;  // a running thread takes it once through
            }
        }
    }
    if (replaced) replaced->drop();
    return started;
}

void LookupLane::release()
{
    Job *waiting = nullptr;
    bool free_now = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        waiting = waiting_;
        waiting_ = nullptr;
        free_now = threads_ == 0;
    }
    if (waiting) waiting->drop();
    if (free_now) delete this;
}

void *LookupLane::main(void *self)
{
    auto *lane = static_cast<LookupLane *>(self);
    pthread_setname_np(pthread_self(), lane->name_);
    int slot = 0;
    for (;;) {
        Job *job = nullptr;
        {
            std::lock_guard<std::mutex> lock(lane->mutex_);
            job = lane->waiting_;
            lane->waiting_ = nullptr;
            if (!job) {
                lane->threads_--;
                const bool free_it = lane->released_ && lane->threads_ == 0;
                if (free_it) break;
                return nullptr;
            }
            for (slot = 0; lane->running_[slot]; slot++) {
            }
            lane->running_[slot] = job;
        }
        job->run();
        {
            std::lock_guard<std::mutex> lock(lane->mutex_);
            lane->running_[slot] = nullptr;
        }
        job->drop();
    }
    delete lane;
    return nullptr;
}

std::vector<uint32_t> lookup_ipv4(const char *name, int socktype)
{
    std::vector<uint32_t> found;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = socktype;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0) return found;
    try {
        for (const addrinfo *r = res; r; r = r->ai_next)
            found.push_back(reinterpret_cast<const sockaddr_in *>(r->ai_addr)->sin_addr.s_addr);
    } catch (...) {
        found.clear();
    }
    freeaddrinfo(res);
    return found;
}

}  // namespace lanaudio
