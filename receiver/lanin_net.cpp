#include "lanin_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <new>

#include "descriptors.h"
#include "event_loop.h"
#include "socket_error.h"

namespace {

std::atomic<int> g_alive{0};
std::atomic<int> g_releasing_udp{0};
constexpr size_t NEWS_BYTES = 16384;
constexpr int READS_PER_EVENT = 64;  // then the other receivers' sockets come first
constexpr int EVENTS = 64;
constexpr int ACCEPTS_PER_EVENT = 16;
constexpr int FLUSH_POLL_MS = 250;  // held console lines are looked at this often
constexpr int TAG_BYTES = static_cast<int>(sizeof(t_streamtag));

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t now_ns()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// One network thread and the receivers it serves.
struct LaninLoop : EventLoop {
    LaninLoop() : EventLoop("lanin~ net") {}
    std::vector<LaninNet *> resting;  // the thread's own: listeners out of the set for a while
    std::vector<LaninNet *> timed;    // the thread's own: receivers with a timer

    void note_timer(LaninNet *n)
    {
        if (n->timer_ms() != 0 && !n->timed_) {
            n->timed_ = true;
            timed.push_back(n);
        }
    }

    void run() override;
};

// UBSan checks a member call's object by writing it to a pipe, which it
// cannot make while every descriptor is taken (a receiver whose accept
// fails for want of one); the check would then report a sound object.
__attribute__((no_sanitize("vptr"))) void LaninLoop::run()
{
    std::vector<Member *> requests;
    epoll_event events[EVENTS];
    for (;;) {
        take_requests(requests);
        for (Member *m : requests) {
            auto *n = static_cast<LaninNet *>(m);
            if (!n->take_control()) {
                std::erase(resting, n);
                std::erase(timed, n);
            } else {
                note_timer(n);
            }
        }

        int timeout = -1;
        for (size_t i = 0; i < timed.size();) {
            LaninNet *n = timed[i];
            if (n->timer_ms() != 0 && n->timer_ms() <= now_ms()) n->on_timer();
            if (n->timer_ms() == 0) {
                n->timed_ = false;
                timed[i] = timed.back();
                timed.pop_back();
                continue;
            }
            const int64_t left = n->timer_ms() - now_ms();
            const int wait = left < 1 ? 1 : static_cast<int>(left);
            if (timeout < 0 || wait < timeout) timeout = wait;
            i++;
        }
        if (!resting.empty()) {
            const int64_t now = now_ms();
            for (size_t i = 0; i < resting.size();) {
                LaninNet *n = resting[i];
                if (n->rest_until_ms() <= now) {
                    n->rest_over();
                    resting[i] = resting.back();
                    resting.pop_back();
                    continue;
                }
                const auto left = static_cast<int>(n->rest_until_ms() - now);
                if (timeout < 0 || left < timeout) timeout = left;
                i++;
            }
        }
        const int count = epoll_wait(epoll_fd, events, EVENTS, timeout);
        for (int i = 0; i < count; i++) {
            auto *token = static_cast<LaninNet::Token *>(events[i].data.ptr);
            if (!token) {
                drain_wake();
                continue;
            }
            token->net->on_event(*token);
            if (token->role == LaninNet::LISTENER && token->net->rest_until_ms() > now_ms() &&
                std::find(resting.begin(), resting.end(), token->net) == resting.end())
                resting.push_back(token->net);
            note_timer(token->net);
        }
    }
}

// ------------------------------------------------------------------ the receiver

int LaninNet::alive()
{
    return g_alive.load();
}

int LaninNet::releasing_udp()
{
    return g_releasing_udp.load();
}

LaninNet::LaninNet(Transport transport, int fd, int channels, void (*notify)(void *), void *arg)
    : transport_(transport), stream_(transport == Transport::tcp, channels, &shared_, &news_, &LaninNet::note, this),
      notify_(notify), notify_arg_(arg)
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
    if (!n->stream_.ok() || !n->news_.allocate(NEWS_BYTES) || !(n->loop_ = EventLoop::join<LaninLoop>(NETS_PER_LOOP))) {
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
    if (!stream_.admit(line, now_ms(), &held, &span)) return;
    va_list ap;
    va_start(ap, fmt);
    news_.vsay(level, client, 0, 0, fmt, ap);
    va_end(ap);
    note(this);
    stream_.told(line, held, span);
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
        flush_at_ms_ = now_ms() + FLUSH_POLL_MS;
    if (flush_at_ms_ != 0) earliest(flush_at_ms_);
    timer_ms_ = t;
}

void LaninNet::on_timer()
{
    const int64_t now = now_ms();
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
    w.since_ms = now_ms();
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
    const bool tell = kicked && stream_.admit(RXL_KICKED, now_ms(), &held, &span);
    tell_closed(kicked ? RX_KICKED : RX_CLOSED, tell);
    note(this);
    if (tell) stream_.told(RXL_KICKED, held, span);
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
            rest_until_ms_ = now_ms() + ACCEPT_RETRY_MS;
            return;
        }
        accept_failing_ = false;
        const uint32_t addr = peer.sin_addr.s_addr;
        if (!allowed(addr)) {
            count_refused(addr, "connection");
            close(fd);
        } else if (data_fd_ < 0 || now_ms() - last_data_ms_ >= SILENT_MS) {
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
        if (stream_.admit(RXL_NEW_CONNECTION, now_ms(), &held, &span))
            news_.say(RX_POST, stream_.client(), 0, 0, "lanin~: new connection");
        close_data();
        tell_closed(RX_CLOSED, false);
    }
    take_client(fd, addr, first, first_len);
    stream_.told(RXL_NEW_CONNECTION, held, span);
}

void LaninNet::take_client(int fd, uint32_t addr, const unsigned char *first, int first_len)
{
    if (++next_client_ == 0) next_client_ = 1;
    data_fd_ = fd;
    stream_.start(next_client_, fd);
    watch(fd, &data_token_);
    last_data_ms_ = now_ms();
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
        switch (stream_.got(n, 0, now_ns())) {
        case LaninStream::Next::more: break;
        case LaninStream::Next::drop: end_client(false); return;
        case LaninStream::Next::kick: end_client(true); return;
        }
    }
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
        if (tcp() && n > 0) last_data_ms_ = now_ms();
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
        switch (stream_.got(n, err, now_ns())) {
        case LaninStream::Next::more: break;
        case LaninStream::Next::drop: end_client(false); return;
        case LaninStream::Next::kick: end_client(true); return;
        }
    }
}
