// lanin~'s receiver: the network half of one lanin~, served by one of
// the network threads (lanin_loop.h), never by the host's scheduler
// thread. It accepts clients (lanin_accept.cpp) and runs the stream input
// (lanin_stream.h) on what it reads (lanin_read.cpp), which receives
// straight into the ring that the perform routine plays from.
//
// A receiver's news (console lines, clients coming and going) goes to the
// scheduler thread through news(); `notify` is called after each piece so
// that the owner can wake that thread. The news may overflow; the latest
// client is in link() as well, which cannot. The owner's requests (kick a
// client, stop) are set under `control_` and handed to the receiver's
// thread through its list of pending requests and a wake-up descriptor.
//
// Who is let in (TCP), and who may send: lanin_accept.cpp.
//
// Console lines that a peer can cause pass the receiver's limiter
// (rate_limit.h), the thread's own: at most one a second of each kind,
// the count of the rest said with the next one, or after a quiet second
// at the latest (the thread wakes for it).
//
// Life: start() takes the socket the owner made; release() is the owner's
// last call and returns at once, the port free again; the thread then
// closes the receiver's sockets and frees it (the ring once the playout
// lets go of it too). Nothing
// waits for it. A receiver started without a socket receives nothing:
// its owner still has a ring to play silence from.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "event_loop.h"
#include "lanin_admission.h"
#include "lanin_stream.h"
#include "link_state.h"
#include "news_queue.h"
#include "transport.h"

namespace lanaudio {

struct LaninLoop;
class LaninNet;

// The owner's hold on a receiver: letting go of it is release().
struct LaninNetRelease {
    void operator()(LaninNet *net) const;
};
using LaninNetHandle = std::unique_ptr<LaninNet, LaninNetRelease>;

class LaninNet : public EventLoop::Member {
public:
    // fd: the listening socket (tcp) or the bound datagram socket, or -1
    // for none; the thread's from now on, also when start() fails (null).
    static LaninNetHandle start(Transport transport, int fd, int channels, void (*notify)(void *), void *arg);

    // The ring the input fills; the playout holds it too (rx_ring.h).
    RxRing &ring() { return *ring_; }
    const std::shared_ptr<RxRing> &ring_handle() const { return ring_; }
    NewsQueue &news() { return news_; }
    // The latest client (TCP), for when the news overflowed.
    const LinkState &link() const { return link_; }
    // Whether there is news since the last call.
    bool take_flag() { return flag_.exchange(false, std::memory_order_acquire); }

    // ---- the owner ----
    void kick(uint32_t client);
    // The owner's last call (the handle's, as it lets go).
    void release();
    // Who may send: `count` IPv4 addresses (network order); on false,
    // anyone.
    void allow(const uint32_t *addrs, int count, bool on);
    // Connections (TCP) or datagrams (UDP) from hosts not allowed.
    uint32_t refused() const { return refused_.load(std::memory_order_relaxed); }

    // Receivers not yet freed.
    static int alive();
    // Datagram receivers released and not yet freed: the port of one may
    // be held for as long as its thread takes to finish a read.
    static int releasing_udp();
    static constexpr int ACCEPT_RETRY_MS = 1000;  // rest after an accept that failed
    static constexpr int NETS_PER_LOOP = 64;
    static constexpr int MAX_PENDING = LaninAdmission::SLOTS;  // clients waiting to replace the current one
    static constexpr int PENDING_MS = 3000;      // a waiting client's time to send a tag
    static constexpr int SILENT_MS = 500;        // the current client's silence that lets one in
    static constexpr int MAX_ALLOW = 64;         // addresses in the allow list

    // ---- the receiver's thread (lanin_net.cpp, lanin_accept.cpp, lanin_read.cpp) ----
    enum Role { LISTENER, DATA, WAITING };
    struct Token {
        LaninNet *net;
        Role role;
        int index = 0;  // WAITING: the slot
    };
    void on_event(const Token &token);
    // When the thread is to call on_timer() (steady ms), 0 for never.
    int64_t timer_ms() const { return timer_ms_; }
    void on_timer();
    bool take_control();  // false: released, and freed
    int64_t rest_until_ms() const { return rest_until_ms_; }
    void rest_over();

private:
    LaninNet(Transport transport, int fd, int channels, void (*notify)(void *), void *arg);
    ~LaninNet();
    static void note(void *self);
    void request();
    void watch(int fd, Token *token);
    void unwatch(int fd);
    void close_data();
    void free_port();
    void accept_client();
    void read_data();
    void end_client(bool kicked);
    void tell_closed(uint16_t kind, bool tell);
    struct Waiting {
        int fd = -1;
        int64_t since_ms = 0;
        unsigned char tag[sizeof(t_streamtag)];  // as much as has come (admission_.bytes())
    };
    void take_client(int fd, uint32_t addr, const unsigned char *first, int first_len);
    void replace_client(int fd, uint32_t addr, const unsigned char *first, int first_len);
    void wait_client(int fd, uint32_t addr);
    void read_waiting(int i);
    void close_waiting(int i, const char *why);
    void take_waiting(int i);
    void take_next_waiting();
    void take_allow();
    void take_allow_now();
    bool allowed(uint32_t addr) const;
    void count_refused(uint32_t addr, const char *what);
    void update_timer();
    void say_line(int line, uint16_t level, uint32_t client, const char *fmt, ...)
        __attribute__((format(printf, 5, 6)));

    const Transport transport_;
    bool tcp() const { return transport_ == Transport::tcp; }
    const std::shared_ptr<RxRing> ring_;
    NewsQueue news_;
    LinkState link_;
    LaninStream stream_;
    void (*const notify_)(void *);
    void *const notify_arg_;
    std::atomic<bool> flag_{false};
    LaninLoop *loop_ = nullptr;
    Token listen_token_{this, LISTENER}, data_token_{this, DATA};
    int listen_fd_ = -1;  // TCP
    int data_fd_ = -1;    // the client (TCP), the bound socket (UDP)
    uint32_t next_client_ = 0;
    bool accept_failing_ = false;
    RateLimit limit_;
    Waiting waiting_[MAX_PENDING];
    Token waiting_tokens_[MAX_PENDING];
    LaninAdmission admission_;  // of the waiting clients, slot for slot
    int64_t last_data_ms_ = 0;  // the current client's bytes last came then
    int64_t timer_ms_ = 0;
    int64_t flush_at_ms_ = 0;  // held lines are looked at again then
    // The thread's copy of the allow list.
    uint32_t allow_[MAX_ALLOW] = {};
    int allow_count_ = 0;
    bool allow_on_ = false;
    std::atomic<uint32_t> refused_{0};
    int64_t rest_until_ms_ = 0;  // the listener rests until then (out of the epoll set)

    std::mutex control_;
    uint32_t kick_ = 0;
    bool released_ = false;
    // The owner's allow list, for the thread to take.
    uint32_t want_allow_[MAX_ALLOW] = {};
    int want_allow_count_ = 0;
    bool want_allow_on_ = false;
    bool allow_changed_ = false;

    friend struct LaninLoop;
    bool started_ = false;  // the thread's: the socket is in its set
    bool timed_ = false;    // the thread's: in its list of receivers with a timer
};

}  // namespace lanaudio
