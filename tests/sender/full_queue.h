// A TCP listener on 127.0.0.1 whose accept queue is full: a further
// connect hangs (the kernel drops its handshake and it retries) until the
// queue has room again.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <vector>

#include "loopback.h"

namespace txtest {

struct FullQueue {
    net::Fd listener;
    int port = 0;
    std::vector<net::Fd> queued;  // completed connections nobody accepts
    std::vector<int> queued_ports;  // their local ports
};

inline int local_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

inline int peer_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// False if the queue could not be seen to fill.
inline bool fill_queue(FullQueue *q)
{
    q->listener = net::tcp_listener(&q->port, 0);
    for (int i = 0; i < 8; i++) {
        net::Fd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(q->port));
        connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
        pollfd p{s.get(), POLLOUT, 0};
        int err = -1;
        socklen_t len = sizeof err;
        if (poll(&p, 1, 300) == 1 && getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
            err == 0) {
            q->queued_ports.push_back(local_port(s.get()));
            q->queued.push_back(std::move(s));
            continue;
        }
        // This one hangs: the queue is full. Closing it drops its handshake.
        return !q->queued.empty();
    }
    return false;
}

// Closes the queued connections and accepts until a connection from
// someone else comes (within timeout_ms); an invalid Fd if none does.
inline net::Fd make_room_and_accept(FullQueue *q, int timeout_ms)
{
    q->queued.clear();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        net::Fd c = net::accept_one(q->listener.get(), 100);
        if (!c) continue;
        const int from = peer_port(c.get());
        bool queued = false;
        for (int p : q->queued_ports) queued = queued || p == from;
        if (!queued) return c;
    }
    return net::Fd();
}

}  // namespace txtest
