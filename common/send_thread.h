// A sender's own thread that writes the frames its audio thread hands over
// to the connection's socket, so that no network and no receiver, however
// slow, ever holds up the audio thread.
//
// Three parties meet here:
// - the producer (the audio thread) reserves, fills and commits records in
//   queue(), each labelled with the connection it belongs to, and reads
//   has_news(); it never waits, locks, allocates or calls the kernel;
// - the owner (the host's scheduler thread: messages, clocks, destruction)
//   hands a connected socket over with attach(), ends the connection with
//   detach(), sets the timeout and takes the news (failures, refusals);
// - the send thread sends each record whose label is the attached
//   connection's and drops the others (frames of a connection since ended).
//   It owns the socket from attach() on and is the only one to close it.
//   It blocks only in poll(), on the socket and on its wake-up descriptor,
//   never while holding `control_`: the owner's calls take that mutex for
//   a few field copies and never wait for a send.
//
// The producer cannot wake the thread (that would be a system call), so
// one waker thread shared by all send threads looks at their queues once a
// millisecond while any of them has a connection, and wakes those that
// sleep on a queue with records in it. The owner's calls wake the thread
// themselves.
//
// Life: start() begins the thread; release() is the owner's last call and
// returns at once. The thread then closes its socket, drops what is queued
// and frees itself: nothing ever waits for it, and it never touches the
// owner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "frame_queue.h"

// Over UDP a refusal only tells that an ICMP port-unreachable came back for
// an earlier datagram. Over a real interface the kernel sends those about
// once a second, and the datagrams in between go out without an error, so
// a refusal is said once per connection and then again only once sends
// have gone through for a while without one: the receiver came back and
// went away again.
class RefusalNotice {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds QUIET{3000};
    // A send was refused at `now`: whether to say so.
    bool refused(clock::time_point now)
    {
        last_ = now;
        if (said_) return false;
        said_ = true;
        return true;
    }
    // A send went through at `now`.
    void delivered(clock::time_point now)
    {
        if (said_ && now - last_ >= QUIET) said_ = false;
    }
    void reset() { said_ = false; }

private:
    bool said_ = false;
    clock::time_point last_{};
};

struct SendNews {
    enum Kind : uint8_t {
        failed,   // the connection is over: closed by the thread
        refused,  // UDP: a frame was refused; the connection goes on
    } kind;
    uint32_t connection;
    int err;
    const char *context;  // "send tag" or "send data"
};

class SendThread {
public:
    static constexpr int DEFAULT_TIMEOUT_MS = 2000;
    static constexpr int PAYLOAD_TAG = 24;  // records hold a stream tag, then the data

    // A thread with a queue of queue_bytes; null when either cannot be had.
    static SendThread *start(size_t queue_bytes, bool datagram);

    // ---- the owner ----
    // The socket (non-blocking, connected) is the thread's from now on;
    // records labelled `connection` (never 0) go to it.
    void attach(int fd, uint32_t connection);
    // The attached connection is over: the thread closes its socket and
    // drops its records.
    void detach();
    // Longest a send may make no progress before the connection fails
    // with EAGAIN.
    void set_timeout_ms(int ms);
    bool take_news(SendNews *n);
    // The owner's last call: `this` is not to be used afterwards.
    void release();

    // ---- the producer ----
    FrameQueue &queue() { return queue_; }
    bool has_news() const { return news_flag_.load(std::memory_order_acquire); }

    // ---- any thread ----
    uint64_t frames_sent() const { return frames_sent_.load(std::memory_order_relaxed); }
    // Send threads in this process that have not ended yet.
    static int alive();

    // For the waker only.
    void wake_if_sleeping();

private:
    using clock = std::chrono::steady_clock;
    explicit SendThread(bool datagram);
    ~SendThread();
    static void *main(void *self);
    void run();
    void wake();
    void drain_wakeups();
    // Takes the owner's latest wishes; false once released.
    bool take_control();
    enum class Sent { done, skipped, failed, interrupted };
    Sent send_record(const unsigned char *p, size_t n);
    Sent send_stream(const unsigned char *p, size_t n);
    Sent send_datagrams(const unsigned char *p, size_t n);
    // Waits until the socket takes data, the owner calls, or the timeout
    // runs out since `since` (moved on while the socket drains); false
    // when the time is up or the owner ended the connection.
    bool wait_writable(clock::time_point *since, bool *interrupted);
    static constexpr long PROGRESS_MS = 50;  // how often a full socket is looked at
    void fail(int err, const char *context);
    void post(const SendNews &n);
    void close_socket();

    const bool datagram_;
    FrameQueue queue_;
    int wake_fd_ = -1;
    std::atomic<bool> sleeping_{false};
    std::atomic<uint64_t> frames_sent_{0};

    // What the owner asks for; the thread copies it out under the mutex.
    std::mutex control_;
    std::atomic<uint32_t> control_seq_{0};
    uint32_t want_connection_ = 0;
    int new_fd_ = -1;
    int timeout_ms_ = DEFAULT_TIMEOUT_MS;
    bool released_ = false;

    // The thread's own.
    uint32_t seen_seq_ = 0;
    bool ending_ = false;  // released: the loop ends
    uint32_t connection_ = 0;
    int fd_ = -1;
    int timeout_now_ms_ = DEFAULT_TIMEOUT_MS;
    RefusalNotice refusal_;

    // News for the owner, oldest first; a full list drops the newest.
    static constexpr int NEWS_SLOTS = 8;
    std::mutex news_mutex_;
    SendNews news_[NEWS_SLOTS];
    int news_first_ = 0, news_count_ = 0;
    std::atomic<bool> news_flag_{false};
};
