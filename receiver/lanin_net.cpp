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
    std::vector<LaninNet *> pending;  // under the mutex: receivers with requests of their owners
    std::vector<LaninNet *> resting;  // the thread's own: listeners out of the set for a while

    void post(LaninNet *n)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!n->queued_) {
                n->queued_ = true;
                pending.push_back(n);
            }
        }
        wake();
    }
    void run() override;
};

void LaninLoop::run()
{
    std::vector<LaninNet *> requests;
    epoll_event events[EVENTS];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.swap(pending);
            for (LaninNet *n : requests) n->queued_ = false;
        }
        for (LaninNet *n : requests) {
            if (!n->take_control()) std::erase(resting, n);
        }
        requests.clear();

        int timeout = -1;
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
            token->net->on_event(token->role);
            if (token->role == LaninNet::LISTENER && token->net->rest_until_ms() > now_ms() &&
                std::find(resting.begin(), resting.end(), token->net) == resting.end())
                resting.push_back(token->net);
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

LaninNet::LaninNet(bool tcp, int fd, int channels, void (*notify)(void *), void *arg)
    : tcp_(tcp), stream_(tcp, channels, &shared_, &news_, &LaninNet::note, this), notify_(notify),
      notify_arg_(arg)
{
    (tcp ? listen_fd_ : data_fd_) = fd;
    g_alive++;
}

LaninNet::~LaninNet()
{
    if (listen_fd_ >= 0) close(listen_fd_);
    if (data_fd_ >= 0) close(data_fd_);
    if (loop_) loop_->leave();
    if (released_ && !tcp_) g_releasing_udp--;
    g_alive--;
}

LaninNet *LaninNet::start(bool tcp, int fd, int channels, void (*notify)(void *), void *arg)
{
    auto *n = new (std::nothrow) LaninNet(tcp, fd, channels, notify, arg);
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
    return n;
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
// it sees the release. After post() this object may be gone: nothing of
// it is touched.
void LaninNet::release()
{
    LaninLoop *loop = loop_;
    {
        // Under the loop's mutex: a thread that sees the release finds the
        // request queued too, and takes it out before it frees this.
        std::lock_guard<std::mutex> queue(loop->mutex);
        {
            std::lock_guard<std::mutex> lock(control_);
            if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
            if (!tcp_ && data_fd_ >= 0) free_port();
            if (!tcp_) g_releasing_udp++;
            released_ = true;
        }
        if (!queued_) {
            queued_ = true;
            loop->pending.push_back(this);
        }
    }
    loop->wake();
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
        if (tcp_) {
            if (listen_fd_ >= 0) watch(listen_fd_, &listen_token_);
        } else if (data_fd_ >= 0) {
            stream_.start(0, data_fd_);
            watch(data_fd_, &data_token_);
        }
    }
    bool released;
    {
        std::lock_guard<std::mutex> lock(control_);
        if (kick_ != 0 && kick_ == stream_.client() && data_fd_ >= 0) {
            // The owner has said so already: the client just goes.
            shutdown(data_fd_, SHUT_WR);
            close_data();
        }
        kick_ = 0;
        released = released_;
    }
    if (!released) return true;
    if (listen_fd_ >= 0) unwatch(listen_fd_);  // resting, it is not there: no matter
    if (data_fd_ >= 0) unwatch(data_fd_);
    {
        // A request after the one taken here may have queued it again.
        std::lock_guard<std::mutex> lock(loop_->mutex);
        if (queued_) std::erase(loop_->pending, this);
    }
    delete this;
    return false;
}

void LaninNet::rest_over()
{
    rest_until_ms_ = 0;
    if (listen_fd_ >= 0) watch(listen_fd_, &listen_token_);
}

void LaninNet::on_event(Role role)
{
    if (role == DATA)
        read_data();
    else
        accept_client();
}

void LaninNet::close_data()
{
    unwatch(data_fd_);
    close(data_fd_);
    data_fd_ = -1;
}

void LaninNet::end_client(bool kicked)
{
    if (kicked) shutdown(data_fd_, SHUT_WR);
    close_data();
    news_.event(kicked ? RX_KICKED : RX_CLOSED, stream_.client(), 0);
    note(this);
}

void LaninNet::accept_client()
{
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
    if (data_fd_ >= 0) {
        news_.say(RX_POST, stream_.client(), 0, 0, "lanin~: new connection");
        close_data();
        news_.event(RX_CLOSED, stream_.client(), 0);
    }
    if (++next_client_ == 0) next_client_ = 1;
    data_fd_ = fd;
    stream_.start(next_client_, fd);
    watch(fd, &data_token_);
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
    news_.say(RX_CONNECTED, next_client_, 1, 0, "%s", dotted);
    note(this);
}

// As much as has come, in as many receives as it takes, each straight
// into where the stream input wants it. UDP: MSG_TRUNC gives a
// datagram's true length, so one longer than asked for (which Linux cuts
// short without an error) is seen and refused as too long.
void LaninNet::read_data()
{
    for (int i = 0; i < READS_PER_EVENT && data_fd_ >= 0; i++) {
        size_t len = 0;
        unsigned char *at = stream_.want(&len);
        ssize_t n = recv(data_fd_, at, len, MSG_DONTWAIT | (tcp_ ? 0 : MSG_TRUNC));
        int err = n < 0 ? errno : 0;
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) return;
        if (!tcp_ && n > static_cast<ssize_t>(len)) {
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
