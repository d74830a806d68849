// lanin~'s receiver: its life (start, release, the thread's end of it),
// the owner's requests handed to the thread, its timer and its console
// lines. What crosses between the owner and the thread is said at the
// top of lanin_net.h.
#include "lanin_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <new>

#include "lanin_loop.h"

namespace lanaudio {

namespace {

std::atomic<int> g_alive{0};
std::atomic<int> g_releasing_udp{0};
constexpr size_t NEWS_BYTES = 16384;
constexpr int FLUSH_POLL_MS = 250;  // held console lines are looked at this often

}  // namespace

int LaninNet::alive()
{
    return g_alive.load();
}

int LaninNet::releasing_udp()
{
    return g_releasing_udp.load();
}

LaninNet::LaninNet(Transport transport, int fd, int channels, void (*notify)(void *), void *arg)
    : transport_(transport), ring_(RxRing::make()),
      stream_(transport == Transport::tcp, channels, ring_.get(), &news_, &LaninNet::note, this), notify_(notify),
      notify_arg_(arg)
{
    (transport == Transport::tcp ? listen_fd_ : data_fd_) = fd;
    stream_.set_limit(&limit_);
    for (int i = 0; i < MAX_PENDING; i++) waiting_tokens_[i] = Token{this, WAITING, i};
    g_alive++;
}

LaninNet::~LaninNet()
{
    if (listen_fd_ >= 0) close(listen_fd_);
    if (data_fd_ >= 0) close(data_fd_);
    for (const Waiting &w : waiting_)
        if (w.fd >= 0) close(w.fd);
    if (loop_) loop_->leave();
    if (released_ && !tcp()) g_releasing_udp--;
    g_alive--;
}

LaninNetHandle LaninNet::start(Transport transport, int fd, int channels, void (*notify)(void *), void *arg)
{
    auto *n = new (std::nothrow) LaninNet(transport, fd, channels, notify, arg);
    if (!n) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    if (!n->ring_ || !n->stream_.ok() || !n->news_.allocate(NEWS_BYTES) || !(n->loop_ = EventLoop::join<LaninLoop>(NETS_PER_LOOP))) {
        delete n;
        return nullptr;
    }
    // The thread puts the socket into its set itself, once it has taken
    // the receiver from the list under the loop's mutex.
    n->loop_->post(n);
    return LaninNetHandle(n);
}

void LaninNetRelease::operator()(LaninNet *net) const
{
    net->release();
}

void LaninNet::watch(int fd, Token *token)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = token;
    epoll_ctl(loop_->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
}

void LaninNet::unwatch(int fd)
{
    epoll_ctl(loop_->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

void LaninNet::note(void *self)
{
    auto *n = static_cast<LaninNet *>(self);
    n->flag_.store(true, std::memory_order_release);
    n->notify_(n->notify_arg_);
}

void LaninNet::allow(const uint32_t *addrs, int count, bool on)
{
    {
        std::lock_guard<std::mutex> lock(control_);
        want_allow_count_ = count < MAX_ALLOW ? count : MAX_ALLOW;
        for (int i = 0; i < want_allow_count_; i++) want_allow_[i] = addrs[i];
        want_allow_on_ = on;
        allow_changed_ = true;
    }
    loop_->post(this);
}

void LaninNet::kick(uint32_t client)
{
    {
        std::lock_guard<std::mutex> lock(control_);
        kick_ = client;
    }
    loop_->post(this);
}

// The port is free again at once, for an object made in this one's place
// (or this one's, listening elsewhere); the thread closes the sockets when
// it sees the release. After post_last() this object may be gone: nothing
// of it is touched.
void LaninNet::release()
{
    loop_->post_last(this, [this] {
        std::lock_guard<std::mutex> lock(control_);
        if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
        if (!tcp() && data_fd_ >= 0) free_port();
        if (!tcp()) g_releasing_udp++;
        released_ = true;
    });
}

// A datagram socket is bound without address reuse, and shutdown() does
// not unbind it. The thread may be reading it right now, so its number is
// made to name a socket bound to nothing (dup3 swaps it at once): the
// bound one closes here, and what the thread reads after finds nothing.
// Short of descriptors, the port is free once the thread closes it.
void LaninNet::free_port()
{
    const int unbound = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (unbound < 0) return;
    dup3(unbound, data_fd_, O_CLOEXEC);
    close(unbound);
}

bool LaninNet::take_control()
{
    if (!started_) {
        started_ = true;
        if (tcp()) {
            if (listen_fd_ >= 0) watch(listen_fd_, &listen_token_);
        } else if (data_fd_ >= 0) {
            stream_.start(0, data_fd_);
            watch(data_fd_, &data_token_);
        }
    }
    bool released, kicked = false;
    {
        std::lock_guard<std::mutex> lock(control_);
        if (kick_ != 0 && kick_ == stream_.client() && data_fd_ >= 0) {
            // The owner has said so already: the client just goes.
            shutdown(data_fd_, SHUT_WR);
            close_data();
            kicked = true;
        }
        kick_ = 0;
        take_allow();
        released = released_;
    }
    if (!released) {
        // A client waiting takes the place, as a new one would.
        if (kicked) take_next_waiting();
        update_timer();
        return true;
    }
    if (listen_fd_ >= 0) unwatch(listen_fd_);  // resting, it is not there: no matter
    if (data_fd_ >= 0) unwatch(data_fd_);
    loop_->forget(this);
    delete this;
    return false;
}

void LaninNet::rest_over()
{
    rest_until_ms_ = 0;
    if (listen_fd_ >= 0) watch(listen_fd_, &listen_token_);
}

void LaninNet::on_event(const Token &token)
{
    if (token.role == DATA)
        read_data();
    else if (token.role == WAITING)
        read_waiting(token.index);
    else
        accept_client();
    update_timer();
}

void LaninNet::say_line(int line, uint16_t level, uint32_t client, const char *fmt, ...)
{
    uint32_t held;
    int64_t span;
    if (!stream_.lines().admit(line, lanin_now_ms(), &held, &span)) return;
    va_list ap;
    va_start(ap, fmt);
    news_.vsay(level, client, 0, 0, fmt, ap);
    va_end(ap);
    note(this);
    stream_.lines().say_held(line, held, span);
}

// The owner's latest allow list; the caller holds control_.
void LaninNet::take_allow()
{
    if (!allow_changed_) return;
    allow_changed_ = false;
    allow_count_ = want_allow_count_;
    for (int i = 0; i < allow_count_; i++) allow_[i] = want_allow_[i];
    allow_on_ = want_allow_on_;
}

// A list the owner set just now counts for what is in this wake-up's batch
// too, not only from the next pass of the loop on.
void LaninNet::take_allow_now()
{
    std::lock_guard<std::mutex> lock(control_);
    take_allow();
}

void LaninNet::update_timer()
{
    int64_t t = 0;
    auto earliest = [&](int64_t at) {
        if (t == 0 || at < t) t = at;
    };
    bool waiting = false;
    for (const Waiting &w : waiting_)
        if (w.fd >= 0) {
            waiting = true;
            earliest(w.since_ms + PENDING_MS);
        }
    if (waiting && data_fd_ >= 0) earliest(last_data_ms_ + SILENT_MS);
    // Queues of the ring the playout has left are freed then too.
    if (flush_at_ms_ == 0 && (limit_.held() != 0 || stream_.holds_older()))
        flush_at_ms_ = lanin_now_ms() + FLUSH_POLL_MS;
    if (flush_at_ms_ != 0) earliest(flush_at_ms_);
    timer_ms_ = t;
}

void LaninNet::on_timer()
{
    const int64_t now = lanin_now_ms();
    for (int i = 0; i < MAX_PENDING; i++)
        if (waiting_[i].fd >= 0 && now - waiting_[i].since_ms >= PENDING_MS)
            close_waiting(i, "no tag within 3 s");
    if (tcp() && (data_fd_ < 0 || now - last_data_ms_ >= SILENT_MS)) take_next_waiting();
    if (flush_at_ms_ != 0 && now >= flush_at_ms_) {
        flush_at_ms_ = 0;
        stream_.flush_lines(now);
    }
    update_timer();
}

}  // namespace lanaudio
