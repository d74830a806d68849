// The sending side of a sender: the frames its audio thread hands over go
// out to the connection's socket on a send thread, so that no network and
// no receiver, however slow, ever holds up the audio thread.
//
// Three parties meet here:
// - the producer (the audio thread) reserves, fills and commits records in
//   queue(), each labelled with the connection it belongs to, and reads
//   has_news(); it never waits, locks, allocates or calls the kernel;
// - the owner (the host's scheduler thread: messages, clocks, destruction)
//   hands a connected socket over with attach(), ends the connection with
//   detach(), sets the timeout and takes the news (failures, refusals);
//   the news comes as the receivers' does, in a NewsQueue, and what must
//   not be lost to a full one (that a connection failed) also in a word
//   of its own that take_news() reads once the queue has run dry;
// - the send thread sends each record whose label is the attached
//   connection's and drops the others (frames of a connection since ended).
//   It owns the socket from attach() on and is the only one to close it.
//
// One send thread serves up to SENDERS_PER_LOOP senders; threads are made
// as senders come and stay. It never blocks on a socket: every send is
// non-blocking, a socket that is full is watched in epoll for room while
// the thread goes on with the others, so one stalled receiver delays
// nobody else's frames.
//
// Over TCP the kernel is given only a few frames at a time (kernel_allowance:
// what SIOCOUTQ reports as not yet taken by the receiver stays below it). The
// kernel's own buffers would take megabytes, seconds of a stream, before a
// send ever found the socket full: a receiver slower than the stream would
// then lose nothing but fall further behind, and a stalled one would be
// noticed only once those buffers filled. Held to its allowance, what does
// not get through waits in the queue, which drops frames once it is full
// (the producer counts them), and the timeout runs from the moment the
// receiver stops taking bytes.
//
// A connected TCP socket is also watched for the peer's close (hang-up,
// end of stream, an error), so that a receiver that goes away ends the
// connection even while no frame is sent (the host's DSP off). The producer cannot wake the thread (that would be
// a system call), so while any of its senders has a connection the thread
// looks at their queues about four times a frame (once a millisecond for
// 1024-sample frames, every 333 us for 64-sample ones); the owner's calls,
// which take `control_` for a few field copies only, wake it themselves.
//
// A SendChannel is one sender's side of this; a SendThread (send_thread.cpp)
// is the thread, an EventLoop, that serves up to SENDERS_PER_LOOP of them.
//
// Life: start() joins a thread; release() is the owner's last call and
// returns at once. The thread then closes the socket, drops what is queued
// and frees the sender: nothing ever waits for it, and it never touches
// the owner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "event_loop.h"
#include "frame_queue.h"
#include "news_queue.h"
#include "transport.h"

namespace lanaudio {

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

struct SendThread;

class SendChannel : public EventLoop::Member {
public:
    static constexpr int DEFAULT_TIMEOUT_MS = 2000;
    static constexpr int PAYLOAD_TAG = 24;  // records hold a stream tag, then the data
    static constexpr int SENDERS_PER_LOOP = 64;
    // What a TCP socket may hold that its receiver has not taken: this many
    // frames, and at least KERNEL_LEAST_US of them so that short frames
    // still cover a network's round trip.
    static constexpr int KERNEL_FRAMES = 4;
    static constexpr int KERNEL_LEAST_US = 80000;
    static size_t kernel_allowance(size_t record_bytes, int frame_us);

    // A sender with a queue of queue_bytes, served by a send thread; null
    // when either cannot be had.
    static SendChannel *start(size_t queue_bytes, Transport transport);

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

    // ---- the producer (or the owner) ----
    FrameQueue &queue() { return queue_; }
    // How long a frame lasts: the thread looks at the queue about four
    // times a frame, at most once a millisecond, at least every 250 us.
    void set_frame_us(int us) { frame_us_.store(us, std::memory_order_relaxed); }
    bool has_news() const { return news_flag_.load(std::memory_order_acquire); }

    // ---- any thread ----
    uint64_t frames_sent() const { return frames_sent_.load(std::memory_order_relaxed); }
    // Senders in this process not yet freed.
    static int alive();

private:
    friend struct SendThread;
    using clock = std::chrono::steady_clock;
    explicit SendChannel(bool datagram);
    ~SendChannel();
    void request();
    // The send thread's: takes the owner's latest wishes; false once released.
    bool take_control();
    // Sends what the queue holds until it is empty or the socket is full;
    // the time by which it wants to be looked at again (max: none).
    clock::time_point pump(clock::time_point now);
    // full: the socket took nothing more; held: the kernel holds its allowance.
    enum class Sent { done, skipped, failed, full, held };
    Sent send_stream(const unsigned char *p, size_t n);
    Sent send_datagrams(const unsigned char *p, size_t n);
    // A full socket: whether it drained since the last look (then the
    // timeout starts again), and when to look next.
    bool drained(clock::time_point now);
    // The kernel held its allowance: whether the receiver has taken some
    // of it since the last look (then the timeout starts again), and
    // whether the head record may go on.
    bool taken(clock::time_point now);
    static constexpr long PROGRESS_MS = 50;  // how often a full socket is looked at
    // What epoll watches the socket for: room when asked, and over TCP
    // the peer's close while it is open.
    void watch_room(bool on);
    void watch(bool room);
    // The peer closed or reset the connection (hang_up_): fails it.
    void peer_gone();
    void fail(int err, const char *context);
    void post(const SendNews &n);
    void close_socket();
    static constexpr size_t NEWS_BYTES = 4096;

    const bool datagram_;
    FrameQueue queue_;
    SendThread *thread_ = nullptr;
    std::atomic<uint64_t> frames_sent_{0};
    std::atomic<int> frame_us_{21333};  // 1024 samples at 48 kHz

    // What the owner asks for; the thread copies it out under the mutex.
    std::mutex control_;
    std::atomic<uint32_t> control_seq_{0};
    uint32_t want_connection_ = 0;
    int new_fd_ = -1;
    int timeout_ms_ = DEFAULT_TIMEOUT_MS;
    bool released_ = false;

    // The send thread's own.
    uint32_t seen_seq_ = 0;
    uint32_t connection_ = 0;
    int fd_ = -1;
    int timeout_now_ms_ = DEFAULT_TIMEOUT_MS;
    RefusalNotice refusal_;
    size_t sent_ = 0;        // of the record at the head: bytes (TCP), datagrams (UDP)
    bool full_ = false;      // the socket took nothing at the last send
    bool held_back_ = false; // the kernel held its allowance at the last send
    bool progress_ = false;  // the send under way took something
    bool room_ = false;      // epoll said the full socket has room
    bool hang_up_ = false;   // epoll said the peer closed or reset
    bool watching_ = false;  // the socket is in the epoll set
    bool watching_room_ = false;  // ... for room too
    size_t allowance_ = 0;   // of the kernel, for the head record
    clock::time_point stuck_since_{}, next_look_{};
    int held_ = -1;          // bytes the socket held at the last look

    // News for the owner, oldest first. A full queue drops it: refusals
    // are counted there as lost lines; a failure is also in `failed_`
    // (connection << 32 | context << 31 | err), the latest only, which
    // the owner compares with `failed_told_`, the last it took.
    NewsQueue news_;
    std::atomic<uint64_t> failed_{0};
    uint32_t failed_told_ = 0;  // the owner's
    std::atomic<bool> news_flag_{false};
};

}  // namespace lanaudio
