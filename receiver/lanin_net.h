// lanin~'s network threads: every socket of a receiver (its listener and
// client, or its datagram socket) is read on one of them, never on the
// host's scheduler thread, and nothing of it is registered with the host's
// poll. A thread serves up to NETS_PER_LOOP receivers, waiting on all of
// their sockets at once in epoll (no descriptor ceiling); threads are made
// as receivers come and stay. Serving many receivers from one thread
// takes the frames of many streams in one wake-up, where a thread each
// would wake once per stream and frame. For each receiver it accepts
// clients and runs the stream input (lanin_stream.h), which receives
// straight into the ring that the perform routine plays from.
//
// A receiver's news (console lines, clients coming and going) goes to the
// scheduler thread through news(); `notify` is called after each piece so
// that the owner can wake that thread. The owner's requests (kick a
// client, stop) are set under `control_` and handed to the receiver's
// thread through its list of pending requests and a wake-up descriptor.
//
// Life: start() takes the socket the owner made; release() is the owner's
// last call and returns at once, the port free again; the thread then
// closes the receiver's sockets and frees it, ring included. Nothing
// waits for it. A receiver started without a socket receives nothing:
// its owner still has a ring to play silence from.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "lanin_stream.h"
#include "news_queue.h"

struct LaninLoop;

class LaninNet {
public:
    // fd: the listening socket (tcp) or the bound datagram socket, or -1
    // for none; the thread's from now on, also when start() fails (null).
    static LaninNet *start(bool tcp, int fd, int channels, void (*notify)(void *), void *arg);

    RxShared &shared() { return shared_; }
    NewsQueue &news() { return news_; }
    // Whether there is news since the last call.
    bool take_flag() { return flag_.exchange(false, std::memory_order_acquire); }

    // ---- the owner ----
    void kick(uint32_t client);
    void release();

    // Receivers not yet freed.
    static int alive();
    // Datagram receivers released and not yet freed: the port of one may
    // be held for as long as its thread takes to finish a read.
    static int releasing_udp();
    static constexpr int ACCEPT_RETRY_MS = 1000;  // rest after an accept that failed
    static constexpr int NETS_PER_LOOP = 64;

    // ---- the receiver's thread (lanin_net.cpp) ----
    enum Role { LISTENER, DATA };
    struct Token {
        LaninNet *net;
        Role role;
    };
    void on_event(Role role);
    bool take_control();  // false: released, and freed
    int64_t rest_until_ms() const { return rest_until_ms_; }
    void rest_over();

private:
    LaninNet(bool tcp, int fd, int channels, void (*notify)(void *), void *arg);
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

    const bool tcp_;
    RxShared shared_;
    NewsQueue news_;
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
    int64_t rest_until_ms_ = 0;  // the listener rests until then (out of the epoll set)

    std::mutex control_;
    uint32_t kick_ = 0;
    bool released_ = false;

    friend struct LaninLoop;
    bool started_ = false;  // the thread's: the socket is in its set
    bool queued_ = false;  // in the loop's list of pending requests, under its mutex
};
