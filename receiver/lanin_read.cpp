// lanin~'s receiver, on its network thread: the current client's socket,
// or the datagram socket, read straight into the stream input, and the
// current client's end.
#include "lanin_net.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lanin_loop.h"

namespace lanaudio {

namespace {

constexpr int READS_PER_EVENT = 64;  // then the other receivers' sockets come first

}  // namespace

void LaninNet::close_data()
{
    unwatch(data_fd_);
    close(data_fd_);
    data_fd_ = -1;
}

// Kicked: the owner posts "kicked client!" when the event's value says
// the limiter let it pass. A client waiting takes the place.
void LaninNet::end_client(bool kicked)
{
    if (kicked) shutdown(data_fd_, SHUT_WR);
    close_data();
    stream_.end();
    uint32_t held = 0;
    int64_t span = 0;
    const bool tell = kicked && stream_.lines().admit(RXL_KICKED, lanin_now_ms(), &held, &span);
    tell_closed(kicked ? RX_KICKED : RX_CLOSED, tell);
    note(this);
    if (tell) stream_.lines().say_held(RXL_KICKED, held, span);
    take_next_waiting();
}

// The current client's end, in the news and then in link_ (the owner
// reads link_ once the news has run dry, so the news must be first). The
// news is a line lost when it carries one (`tell`: "kicked client!").
void LaninNet::tell_closed(uint16_t kind, bool tell)
{
    if (tell)
        news_.event(kind, stream_.client(), 1);
    else
        news_.state(kind, stream_.client(), 0);
    link_.closed(stream_.client());
}

// As much as has come, in as many receives as it takes, each straight
// into where the stream input wants it. UDP: MSG_TRUNC gives a
// datagram's true length, so one longer than asked for (which Linux cuts
// short without an error) is seen and refused as too long.
void LaninNet::read_data()
{
    if (!tcp()) take_allow_now();
    for (int i = 0; i < READS_PER_EVENT && data_fd_ >= 0; i++) {
        size_t len = 0;
        unsigned char *at = stream_.want(&len);
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = tcp() ? recv(data_fd_, at, len, MSG_DONTWAIT)
                         : recvfrom(data_fd_, at, len, MSG_DONTWAIT | MSG_TRUNC,
                                    reinterpret_cast<sockaddr *>(&from), &from_len);
        int err = n < 0 ? errno : 0;
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) return;
        if (tcp() && n > 0) last_data_ms_ = lanin_now_ms();
        // A datagram from a host not allowed is as if it had not come; it
        // landed where the next one lands.
        if (!tcp() && n >= 0 && !allowed(from.sin_addr.s_addr)) {
            count_refused(from.sin_addr.s_addr, "datagram");
            continue;
        }
        if (!tcp() && n > static_cast<ssize_t>(len)) {
            n = -1;
            err = EMSGSIZE;
        }
        switch (stream_.got(n, err, lanin_now_ns())) {
        case LaninStream::Next::more: break;
        case LaninStream::Next::drop: end_client(false); return;
        case LaninStream::Next::kick: end_client(true); return;
        }
    }
}

}  // namespace lanaudio
