// lanin~: the socket its receiver reads, made on the scheduler thread and
// the network thread's from LaninNet::start on: the port as a user gives
// it, the socket bound (and listening, for TCP), an interface address
// tried on its own first, and the lines that say what failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "descriptors.h"
#include "lanin_tilde.h"
#include "socket_error.h"

namespace lanaudio {

// A port as a user gives it: a number from 1 to 65535 (a fraction is cut
// off); 0 for anything else, which is never wrapped into that range.
int lanin_port_arg(const t_atom &a)
{
    if (a.a_type != A_FLOAT) return 0;
    const t_float f = a.a_w.w_float;
    return f >= 1 && f < 65536 ? static_cast<int>(f) : 0;
}

static void lanin_tilde_setsockopt(const void *x, int fd, Transport transport)
{
    const bool tcp = transport == Transport::tcp;
    const int one = 1;
    // A TCP option (the listener passes it on to its clients): a datagram
    // socket would only refuse it.
    if (tcp && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0)
        pd_error(x, "setsockopt NODELAY failed");
    // TCP: a receiver made again on its port (a patch reopened) need not
    // wait for the old connections to time out. Never for datagrams: a
    // second receiver on a port would bind too and take every datagram.
    if (tcp && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
        pd_error(x, "lanin~: setsockopt REUSEADDR failed");
}

// The last socket error as this object's error line; returns its code.
static int lanin_tilde_sockfail(const void *x, const char *context)
{
    const int err = errno;
    char line[MAXPDSTRING];
    stream_sockerror_describe(sockerror_class_set::receiver, context, err, line, sizeof line);
    if (line[0] != '\0') pd_error(x, "%s", line);
    return err != 0 ? err : EIO;
}

static constexpr int LISTEN_BACKLOG = 128;

// After a socket that could not be had (its system error said): the
// lines that say so and what to try, ending in `after`.
static void lanin_tilde_socket_failed(const void *x, int err, Transport transport, int port, const char *after)
{
    const bool tcp = transport == Transport::tcp;
    pd_error(x, "lanin~: failed to create listening socket");
    const char *proto = tcp ? "TCP" : "UDP";
    if (err == EADDRINUSE)
        pd_error(x, "lanin~: is another program or [lanin~] on %s port %d? try another port%s", proto,
                 port, after);
    else if (err == EACCES)
        pd_error(x, "lanin~: %s port %d is not allowed here: try one from 1024 to 65535%s", proto, port,
                 after);
    else if (after[0] != '\0')
        pd_error(x, "lanin~: %s port %d%s", proto, port, after);
}

// The socket the network thread will read, on a port from 1 to 65535:
// bound, and listening for TCP; -1 when it cannot be had, its reasons on
// the console as errors of `x` (null for an object that is not to be),
// the last with what to try, ending in `after` (a listen that failed
// tells where the object still is).
int lanin_tilde_createsocket(const void *x, Transport transport, int port, uint32_t bind_addr,
                                    const char *after)
{
    const bool tcp = transport == Transport::tcp;
    const int type = tcp ? (SOCK_STREAM | SOCK_NONBLOCK) : (SOCK_DGRAM | SOCK_NONBLOCK);
    const int fd = lanaudio_move_high(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    int err = 0;
    if (fd < 0) {
        err = lanin_tilde_sockfail(x, "socket");
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = bind_addr;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        lanin_tilde_setsockopt(x, fd, transport);
        // A datagram receiver just let go (a box retyped on its port) may
        // hold the port for the moment its thread takes to finish a read:
        // most often well under a millisecond, on a loaded machine longer.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
            if (errno == EADDRINUSE && !tcp && LaninNet::releasing_udp() > 0 &&
                std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            err = lanin_tilde_sockfail(x, "bind");
            break;
        }
        // Room for a burst of connections: each is taken or closed at
        // once, and a sender's reconnect is not left to its SYN retries.
        if (err == 0 && tcp && listen(fd, LISTEN_BACKLOG) < 0)
            err = lanin_tilde_sockfail(x, "listen");
    }
    if (err == 0) {
        post("listening to port number %d", port);
        if (bind_addr != htonl(INADDR_ANY)) {
            char dotted[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &bind_addr, dotted, sizeof dotted);
            post("lanin~: listening on %s only", dotted);
        }
        return fd;
    }
    if (fd >= 0) close(fd);
    lanin_tilde_socket_failed(x, err, transport, port, after);
    return -1;
}

// An interface address that "bind" asks for, tried on a socket of its
// own (any port) before the receiver's socket is touched: one that is no
// address of this machine is refused with the lines of a socket that
// failed (not listening: that it cannot be listened on), and false. A
// port taken on that address shows only later.
bool lanin_tilde_probe_address(const void *x, Transport transport, int port, uint32_t bind_addr,
                                      const char *after)
{
    const bool tcp = transport == Transport::tcp;
    const int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // the socket that counts will say why
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = bind_addr;
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    int err = 0;
    if (!ok) err = lanin_tilde_sockfail(x, "bind");
    close(fd);
    if (ok) return true;
    if (port) {
        lanin_tilde_socket_failed(x, err, transport, port, after);
    } else {
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &bind_addr, dotted, sizeof dotted);
        pd_error(x, "lanin~: cannot listen on %s here%s", dotted, after);
    }
    return false;
}

}  // namespace lanaudio
