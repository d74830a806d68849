// One owner's host-name lookups, off the scheduler thread and bounded in
// number. A lookup cannot be called off: getaddrinfo waits for a DNS
// server that never answers for as long as resolv.conf says (seconds per
// try and server), holding its thread and a socket. A thread per request
// would leave one of each behind for every request made meanwhile.
//
// Here a job (a lookup and what follows it) runs on one of at most
// MAX_THREADS threads of its lane: a second is started only while every
// running job is one its owner no longer wants (a lookup left hanging),
// so that a new request is not held up by a stale one. A job that waits
// for a thread is replaced by a newer one, which drops it unrun. Threads
// end when nothing waits; the lane is freed by the last of its owner
// (release()) and its threads, so nothing ever waits for a lookup.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace lanaudio {

class LookupLane {
public:
    static constexpr int MAX_THREADS = 2;

    class Job {
    public:
        virtual void run() = 0;  // on a thread of the lane
        // The lane is through with the job, run or replaced unrun.
        virtual void drop() = 0;
        // Whether the job's owner still waits for it; a running job that
        // is no longer wanted lets another thread start.
        virtual bool wanted() const = 0;

    protected:
        ~Job() = default;
    };

    // A job its owner and the lane share, each holding a reference; the
    // last to let go frees it. The owner looks at done() from a clock and
    // lets go with forget(), once it has the result or no longer wants it
    // (then wanted() is false, and a running job may stop early).
    class SharedJob : public Job {
    public:
        bool done() const { return done_.load(std::memory_order_acquire); }
        void forget() { unref(); }
        void drop() override { unref(); }
        bool wanted() const override { return refs_.load(std::memory_order_acquire) > 1; }

    protected:
        virtual ~SharedJob() = default;
        void finish() { done_.store(true, std::memory_order_release); }
        // One more holder (a thread the job hands on to); it lets go with unref().
        void hold() { refs_.fetch_add(1, std::memory_order_acq_rel); }
        void unref()
        {
            if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
        }

    private:
        std::atomic<int> refs_{2};
        std::atomic<bool> done_{false};
    };

    // Null when out of memory. The name is its threads' (for ps and gdb).
    static LookupLane *create(const char *thread_name);
    // The job is run once a thread is free for it. False when no thread
    // could be started: the job was not taken (nor dropped).
    bool submit(Job *job);
    // The owner's last call: a waiting job is dropped, a running one
    // ends in its own time.
    void release();

    // The lane's threads running now.
    int threads() const;

private:
    explicit LookupLane(const char *thread_name) : name_(thread_name) {}
    static void *main(void *self);
    const char *const name_;
    mutable std::mutex mutex_;
    Job *waiting_ = nullptr;
    Job *running_[MAX_THREADS] = {};
    int threads_ = 0;
    bool released_ = false;
};

// The IPv4 addresses of a host name or a dotted address, as the system's
// resolver gives them (network order), in its order; empty when none.
// Blocks for as long as the resolver takes.
std::vector<uint32_t> lookup_ipv4(const char *name, int socktype);

}  // namespace lanaudio
