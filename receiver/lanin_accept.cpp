// lanin~'s receiver, on its network thread: who is let in.
//
// Clients (TCP). With none, or one silent for SILENT_MS, a client that
// connects is taken at once, replacing the silent one. While the current
// client streams, a new one waits (at most MAX_PENDING; who goes to make
// room, and who is taken, lanin_admission.h decides): it is read only up
// to a whole tag, and it replaces the current client once that tag proves
// it a sender (its bytes go into the stream as they came), or once the
// current client has been silent for SILENT_MS, or has gone. One that has
// sent no such tag within PENDING_MS, or another tag, is closed. So an
// idle or hostile connection cannot cut a stream, and a sender that
// reconnects (closes, connects, sends a tag) is in at once, a flood of
// idle connections from another host beside it.
//
// Who may send: with an allow list (set by the owner, handed over like a
// kick), TCP clients from other hosts are closed at accept and datagrams
// from them dropped (lanin_read.cpp), both counted in refused().
#include "lanin_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "descriptors.h"
#include "lanin_loop.h"
#include "socket_error.h"

namespace lanaudio {

namespace {

constexpr int ACCEPTS_PER_EVENT = 16;
constexpr int TAG_BYTES = static_cast<int>(sizeof(t_streamtag));

}  // namespace

bool LaninNet::allowed(uint32_t addr) const
{
    if (!allow_on_) return true;
    for (int i = 0; i < allow_count_; i++)
        if (allow_[i] == addr) return true;
    return false;
}

void LaninNet::count_refused(uint32_t addr, const char *what)
{
    refused_.fetch_add(1, std::memory_order_relaxed);
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
    say_line(RXL_REFUSED, RX_ERROR, 0, "lanin~: refused a %s from %s (not in the allow list)", what, dotted);
}

void LaninNet::take_next_waiting()
{
    if (const int i = admission_.next(); i >= 0) take_waiting(i);
}

// A client that connects while another streams waits in a slot, one made
// free for it if need be.
void LaninNet::wait_client(int fd, uint32_t addr)
{
    int evict = -1;
    const int slot = admission_.place(addr, &evict);
    if (evict >= 0) close_waiting(evict, "too many waiting");
    Waiting &w = waiting_[slot];
    w.fd = fd;
    w.since_ms = lanin_now_ms();
    admission_.enter(slot, addr);
    watch(fd, &waiting_tokens_[slot]);
}

// Up to a whole tag, never more: the rest waits in the socket for the
// stream input, should this client be taken.
void LaninNet::read_waiting(int i)
{
    Waiting &w = waiting_[i];
    if (w.fd < 0) return;
    const int fill = admission_.bytes(i);
    const ssize_t n = recv(w.fd, w.tag + fill, static_cast<size_t>(TAG_BYTES - fill), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {  // gone before it was taken: nothing to tell
        close_waiting(i, nullptr);
        return;
    }
    admission_.heard(i, static_cast<int>(n));
    if (admission_.bytes(i) < TAG_BYTES) return;
    t_streamtag tag;
    memcpy(&tag, w.tag, sizeof tag);
    stream_tag_to_host(&tag);
    if (lanin_tag_proves_sender(tag, stream_.channels()))
        take_waiting(i);
    else
        close_waiting(i, "no valid tag");
}

void LaninNet::close_waiting(int i, const char *why)
{
    Waiting &w = waiting_[i];
    if (why) {
        const uint32_t addr = admission_.addr(i);
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
        say_line(RXL_WAITING, RX_POST, 0, "lanin~: closed a waiting connection from %s (%s)", dotted, why);
    }
    unwatch(w.fd);
    close(w.fd);
    w.fd = -1;
    admission_.leave(i);
}

void LaninNet::take_waiting(int i)
{
    const Waiting w = waiting_[i];
    const uint32_t addr = admission_.addr(i);
    const int fill = admission_.bytes(i);
    waiting_[i].fd = -1;
    admission_.leave(i);
    unwatch(w.fd);
    replace_client(w.fd, addr, w.tag, fill);
}

void LaninNet::accept_client()
{
    take_allow_now();
    for (int k = 0; k < ACCEPTS_PER_EVENT; k++) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = lanaudio_move_high(accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &len,
                                                  SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd < 0) {
            // The client may have gone between the wake-up and the accept.
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO)
                return;
            {
                // Shut down by release(): the request is on its way.
                std::lock_guard<std::mutex> lock(control_);
                if (released_) return;
            }
            // Out of descriptors or memory: the connection stays queued, so
            // the listener rests instead of spinning, and says so once.
            if (!accept_failing_) {
                char line[NewsQueue::TEXT_MAX];
                stream_sockerror_describe(sockerror_class_set::receiver, "accept", err, line, sizeof line);
                if (line[0] != '\0') news_.say(RX_ERROR, 0, 0, 0, "%s", line);
                news_.say(RX_ERROR, 0, 0, 0, "lanin~: accept failed");
                note(this);
                accept_failing_ = true;
            }
            unwatch(listen_fd_);
            rest_until_ms_ = lanin_now_ms() + ACCEPT_RETRY_MS;
            return;
        }
        accept_failing_ = false;
        const uint32_t addr = peer.sin_addr.s_addr;
        if (!allowed(addr)) {
            count_refused(addr, "connection");
            close(fd);
        } else if (data_fd_ < 0 || lanin_now_ms() - last_data_ms_ >= SILENT_MS) {
            replace_client(fd, addr, nullptr, 0);
        } else {
            wait_client(fd, addr);
        }
    }
}

// A client in the current one's place ("new connection" when there was
// one). `first`: bytes it sent while it waited, which go into the stream
// as if they had just come.
// The scheduler thread is woken once the new client is there, never
// between: it must not see the old one gone and the new one not yet come.
void LaninNet::replace_client(int fd, uint32_t addr, const unsigned char *first, int first_len)
{
    uint32_t held = 0;
    int64_t span = 0;
    if (data_fd_ >= 0) {
        if (stream_.lines().admit(RXL_NEW_CONNECTION, lanin_now_ms(), &held, &span))
            news_.say(RX_POST, stream_.client(), 0, 0, "lanin~: new connection");
        close_data();
        tell_closed(RX_CLOSED, false);
    }
    take_client(fd, addr, first, first_len);
    stream_.lines().say_held(RXL_NEW_CONNECTION, held, span);
}

void LaninNet::take_client(int fd, uint32_t addr, const unsigned char *first, int first_len)
{
    if (++next_client_ == 0) next_client_ = 1;
    data_fd_ = fd;
    stream_.start(next_client_, fd);
    watch(fd, &data_token_);
    last_data_ms_ = lanin_now_ms();
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
    news_.state(RX_CONNECTED, next_client_, 1, dotted);
    link_.opened(next_client_, addr);
    note(this);
    for (int off = 0; off < first_len;) {
        size_t len = 0;
        unsigned char *at = stream_.want(&len);
        const int n = static_cast<int>(len) < first_len - off ? static_cast<int>(len) : first_len - off;
        memcpy(at, first + off, static_cast<size_t>(n));
        off += n;
        switch (stream_.got(n, 0, lanin_now_ns())) {
        case LaninStream::Next::more: break;
        case LaninStream::Next::drop: end_client(false); return;
        case LaninStream::Next::kick: end_client(true); return;
        }
    }
}

}  // namespace lanaudio
