#include "send_thread.h"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace lanaudio {

namespace {

std::atomic<int> g_alive{0};
constexpr int EVENTS = 64;
// How often a connected sender's queue is looked at: about four times a
// frame, within these bounds.
constexpr long LOOK_MOST_US = 1000, LOOK_LEAST_US = 250;

// Waits for events until `next`, to the microsecond where the kernel can.
int wait_until(int epoll_fd, epoll_event *events, std::chrono::steady_clock::time_point next)
{
    using clock = std::chrono::steady_clock;
    if (next == clock::time_point::max()) return epoll_wait(epoll_fd, events, EVENTS, -1);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next - clock::now()).count();
    const long long wait = ns < 0 ? 0 : ns;
    static std::atomic<bool> fine{true};
    if (fine.load(std::memory_order_relaxed)) {
        const timespec ts{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
        const int n = epoll_pwait2(epoll_fd, events, EVENTS, &ts, nullptr);
        if (n >= 0 || errno != ENOSYS) return n;
        fine.store(false, std::memory_order_relaxed);  // an older kernel: milliseconds
    }
    return epoll_wait(epoll_fd, events, EVENTS, static_cast<int>((wait + 999999) / 1000000));
}

}  // namespace

// One send thread and the senders it serves.
struct SendThread : EventLoop {
    SendThread() : EventLoop("lanout~ send") {}
    std::vector<SendChannel *> senders;  // the thread's own

    void run() override;
    void finish(SendChannel *t);
};

void SendThread::finish(SendChannel *t)
{
    t->close_socket();
    std::erase(senders, t);
    forget(t);
    delete t;
}

void SendThread::run()
{
    using clock = std::chrono::steady_clock;
    std::vector<Member *> requests;
    epoll_event events[EVENTS];
    for (;;) {
        take_requests(requests);
        for (Member *m : requests) {
            auto *t = static_cast<SendChannel *>(m);
            if (std::find(senders.begin(), senders.end(), t) == senders.end()) senders.push_back(t);
            if (!t->take_control()) finish(t);
        }

        const auto now = clock::now();
        auto next = clock::time_point::max();
        long look_us = 0;
        for (SendChannel *t : senders) {
            next = std::min(next, t->pump(now));
            if (t->fd_ < 0) continue;
            const long us = std::clamp<long>(t->frame_us_.load(std::memory_order_relaxed) / 4,
                                             LOOK_LEAST_US, LOOK_MOST_US);
            look_us = look_us == 0 ? us : std::min(look_us, us);
        }
        if (look_us > 0) next = std::min(next, now + std::chrono::microseconds(look_us));
        const int count = wait_until(epoll_fd, events, next);
        for (int i = 0; i < count; i++) {
            auto *t = static_cast<SendChannel *>(events[i].data.ptr);
            if (!t) {
                drain_wake();
                continue;
            }
            const uint32_t ev = events[i].events;
            if (!t->datagram_ && (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
                t->hang_up_ = true;
            else
                t->room_ = true;  // or over UDP an error, which the next send names
        }
    }
}

// ------------------------------------------------------------------ owner

SendChannel::SendChannel(bool datagram) : datagram_(datagram)
{
    g_alive++;
}

SendChannel::~SendChannel()
{
    if (new_fd_ >= 0) close(new_fd_);
    if (thread_) thread_->leave();
    g_alive--;
}

int SendChannel::alive()
{
    return g_alive.load();
}

size_t SendChannel::kernel_allowance(size_t record_bytes, int frame_us)
{
    long frames = KERNEL_FRAMES;
    if (frame_us > 0) frames = std::max<long>(frames, (KERNEL_LEAST_US + frame_us - 1) / frame_us);
    return record_bytes * static_cast<size_t>(frames);
}

SendChannel *SendChannel::start(size_t queue_bytes, Transport transport)
{
    auto *t = new (std::nothrow) SendChannel(transport == Transport::udp);
    if (!t) return nullptr;
    if (!t->queue_.allocate(queue_bytes) || !t->news_.allocate(NEWS_BYTES) || !(t->thread_ = EventLoop::join<SendThread>(SENDERS_PER_LOOP))) {
        delete t;
        return nullptr;
    }
    t->thread_->post(t);  // the thread takes it on
    return t;
}

void SendChannel::request()
{
    control_seq_.fetch_add(1, std::memory_order_release);
}

void SendChannel::attach(int fd, uint32_t connection)
{
    {
        std::lock_guard<std::mutex> lock(control_);
        if (new_fd_ >= 0) close(new_fd_);  // handed over and replaced before the thread took it
        new_fd_ = fd;
        want_connection_ = connection;
        request();
    }
    thread_->post(this);
}

void SendChannel::detach()
{
    {
        std::lock_guard<std::mutex> lock(control_);
        if (new_fd_ >= 0) close(new_fd_);
        new_fd_ = -1;
        want_connection_ = 0;
        request();
    }
    thread_->post(this);
}

void SendChannel::set_timeout_ms(int ms)
{
    {
        std::lock_guard<std::mutex> lock(control_);
        timeout_ms_ = ms;
        request();
    }
    thread_->post(this);
}

// A thread that sees the release takes the sender out of its list before
// it frees it (post_last). After that nothing of the sender is touched.
void SendChannel::release()
{
    thread_->post_last(this, [this] {
        std::lock_guard<std::mutex> lock(control_);
        want_connection_ = 0;
        released_ = true;
        request();
    });
}

namespace {

const char *const CONTEXTS[] = {"send tag", "send data"};

// The context of a line as it travels in the queue and in `failed_`.
int context_index(const char *context)
{
    return strcmp(context, CONTEXTS[1]) == 0 ? 1 : 0;
}

}  // namespace

// The queue first, then the failure word. The flag goes down before the
// last look at both (and reads the producer's raising of it), so news put
// meanwhile either is found here or leaves the flag up.
bool SendChannel::take_news(SendNews *n)
{
    NewsItem item;
    for (int pass = 0; pass < 2; pass++) {
        while (news_.front(&item)) {
            *n = {static_cast<SendNews::Kind>(item.kind), item.client, item.value,
                  CONTEXTS[context_index(item.text)]};
            news_.pop();
            if (n->kind != SendNews::failed) return true;
            if (n->connection == failed_told_) continue;  // taken from the word already
            failed_told_ = n->connection;
            return true;
        }
        if (pass == 0) news_flag_.exchange(false, std::memory_order_acq_rel);
    }
    const uint64_t failed = failed_.load(std::memory_order_acquire);
    const auto connection = static_cast<uint32_t>(failed >> 32);
    if (connection == 0 || connection == failed_told_) return false;
    failed_told_ = connection;
    *n = {SendNews::failed, connection, static_cast<int>(failed & 0x7fffffff), CONTEXTS[(failed >> 31) & 1]};
    return true;
}

// ------------------------------------------------------------ the thread

void SendChannel::close_socket()
{
    if (watching_) {
        epoll_event ev{};
        epoll_ctl(thread_->epoll_fd, EPOLL_CTL_DEL, fd_, &ev);
    }
    watching_ = watching_room_ = false;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    sent_ = 0;
    full_ = held_back_ = room_ = hang_up_ = false;
}

void SendChannel::watch_room(bool on)
{
    watch(on);
}

void SendChannel::watch(bool room)
{
    if (fd_ < 0) return;
    const uint32_t events = (room ? EPOLLOUT : 0u) | (datagram_ ? 0u : EPOLLRDHUP);
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = this;
    if (events == 0) {
        if (watching_) epoll_ctl(thread_->epoll_fd, EPOLL_CTL_DEL, fd_, &ev);
        watching_ = watching_room_ = false;
        return;
    }
    if (watching_ && room == watching_room_) return;
    if (epoll_ctl(thread_->epoll_fd, watching_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd_, &ev) == 0) {
        watching_ = true;
        watching_room_ = room;
    }
}

// End of stream (the receiver closed) reads as the broken pipe that the
// next send would meet; a reset or another error as itself.
void SendChannel::peer_gone()
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0) err = EPIPE;
    fail(err, "send data");
}

bool SendChannel::take_control()
{
    if (control_seq_.load(std::memory_order_acquire) == seen_seq_) return true;
    uint32_t want;
    int fd;
    bool released;
    {
        std::lock_guard<std::mutex> lock(control_);
        seen_seq_ = control_seq_.load(std::memory_order_relaxed);
        want = want_connection_;
        fd = new_fd_;
        new_fd_ = -1;
        timeout_now_ms_ = timeout_ms_;
        released = released_;
    }
    if (want != connection_ || fd >= 0) {
        close_socket();
        connection_ = want;
        fd_ = fd;
        refusal_.reset();
        watch(false);  // for the peer's close
    }
    return !released;
}

SendChannel::clock::time_point SendChannel::pump(clock::time_point now)
{
    const auto none = clock::time_point::max();
    if (hang_up_ && fd_ >= 0) {
        peer_gone();
        return none;
    }
    const auto timeout = std::chrono::milliseconds(timeout_now_ms_);
    FrameQueue::Record r;
    while (queue_.front(&r)) {
        if (r.label != connection_ || fd_ < 0) {
            // A frame of a connection that has ended, or of one that the
            // owner has just handed over: its request comes first.
            if (control_seq_.load(std::memory_order_acquire) != seen_seq_) return now;
            queue_.pop();
            sent_ = 0;
            continue;
        }
        const char *context =
            datagram_ ? (sent_ == 0 ? "send tag" : "send data")
                      : (sent_ < static_cast<size_t>(PAYLOAD_TAG) ? "send tag" : "send data");
        if (full_ && !room_ && !drained(now)) {
            if (now - stuck_since_ >= timeout) {
                fail(EAGAIN, context);
                return none;
            }
            return std::min(next_look_, stuck_since_ + timeout);
        }
        if (held_back_ && !taken(now)) {
            if (now - stuck_since_ >= timeout) {
                fail(EAGAIN, context);
                return none;
            }
            return stuck_since_ + timeout;  // and at every look before that
        }
        room_ = false;
        progress_ = false;
        allowance_ = kernel_allowance(r.size, frame_us_.load(std::memory_order_relaxed));
        const Sent s = datagram_ ? send_datagrams(r.data, r.size) : send_stream(r.data, r.size);
        switch (s) {
        case Sent::done:
            frames_sent_.fetch_add(1, std::memory_order_relaxed);
            [[fallthrough]];
        case Sent::skipped:
            queue_.pop();
            sent_ = 0;
            full_ = held_back_ = false;
            watch_room(false);
            continue;
        case Sent::failed:
            return none;
        case Sent::full:
        case Sent::held:
            break;
        }
        // The socket took nothing more, or the kernel holds enough: the
        // timeout runs from the last time the receiver took something.
        if (!(full_ || held_back_) || progress_) stuck_since_ = now;
        full_ = s == Sent::full;
        held_back_ = s == Sent::held;
        held_ = -1;
        ioctl(fd_, SIOCOUTQ, &held_);
        next_look_ = now + std::chrono::milliseconds(PROGRESS_MS);
        watch_room(full_);
        if (now - stuck_since_ >= timeout) {
            fail(EAGAIN, context);
            return none;
        }
        return full_ ? std::min(next_look_, stuck_since_ + timeout) : stuck_since_ + timeout;
    }
    return none;
}

// The socket counts as making progress while the bytes it holds go down
// (the receiver takes them), even before it has room for more: a full
// send buffer reports room only once a good part of it has drained.
bool SendChannel::drained(clock::time_point now)
{
    if (now < next_look_) return false;
    next_look_ = now + std::chrono::milliseconds(PROGRESS_MS);
    int held = -1;
    if (ioctl(fd_, SIOCOUTQ, &held) != 0) return true;  // the send will say what is wrong
    const bool less = held_ >= 0 && held < held_;
    held_ = held;
    if (less) stuck_since_ = now;
    return less;
}

// The kernel held its allowance at the last send: the receiver has taken
// some of it since (the bytes held went down), and there is room again.
bool SendChannel::taken(clock::time_point now)
{
    int held = -1;
    if (ioctl(fd_, SIOCOUTQ, &held) != 0) return true;  // the send will say what is wrong
    if (held_ >= 0 && held < held_) stuck_since_ = now;
    held_ = held;
    return static_cast<size_t>(held) < allowance_;
}

// Sends on from where the record's last send stopped, no more than the
// kernel's allowance lets through; `progress_` says whether the socket
// took anything.
SendChannel::Sent SendChannel::send_stream(const unsigned char *p, size_t n)
{
    while (sent_ < n) {
        size_t len = n - sent_;
        int queued = -1;
        if (ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued >= 0) {
            if (static_cast<size_t>(queued) >= allowance_) return Sent::held;
            len = std::min(len, allowance_ - static_cast<size_t>(queued));
        }
        const ssize_t r = send(fd_, p + sent_, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        const char *context = sent_ < static_cast<size_t>(PAYLOAD_TAG) ? "send tag" : "send data";
        if (r > 0) {
            sent_ += static_cast<size_t>(r);
            progress_ = true;
            continue;
        }
        const int err = r == 0 ? EPIPE : errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return Sent::full;
        fail(err, context);
        return Sent::failed;
    }
    return Sent::done;
}

// The tag as one datagram and the data as the next; a frame without
// channels is its tag alone.
SendChannel::Sent SendChannel::send_datagrams(const unsigned char *p, size_t n)
{
    const size_t tag = static_cast<size_t>(PAYLOAD_TAG);
    for (; sent_ < 2; sent_++) {
        const unsigned char *at = sent_ == 0 ? p : p + tag;
        const size_t len = sent_ == 0 ? tag : n - tag;
        if (len == 0) break;
        const char *context = sent_ == 0 ? "send tag" : "send data";
        for (;;) {
            const ssize_t r = send(fd_, at, len, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r >= 0) break;
            const int err = errno;
            if (err == EINTR) continue;
            if (err == ECONNREFUSED) {
                // Nobody listens there yet, or the receiver restarts: the
                // frame is lost, the connection stays.
                if (refusal_.refused(clock::now())) post({SendNews::refused, connection_, err, context});
                return Sent::skipped;
            }
            if (err == EAGAIN || err == EWOULDBLOCK) return Sent::full;
            fail(err, context);
            return Sent::failed;
        }
        if (sent_ == 0) progress_ = true;  // the tag went
    }
    refusal_.delivered(clock::now());
    return Sent::done;
}

void SendChannel::fail(int err, const char *context)
{
    post({SendNews::failed, connection_, err, context});
    close_socket();  // the connection's records are dropped from now on
}

void SendChannel::post(const SendNews &n)
{
    const char *context = CONTEXTS[context_index(n.context)];
    if (n.kind == SendNews::failed) {
        failed_.store(static_cast<uint64_t>(n.connection) << 32 |
                          static_cast<uint64_t>(context_index(n.context)) << 31 |
                          (static_cast<uint32_t>(n.err) & 0x7fffffffu),
                      std::memory_order_release);
        news_.state(n.kind, n.connection, n.err, context);
    } else {
        news_.say(n.kind, n.connection, n.err, 0, "%s", context);
    }
    news_flag_.store(true, std::memory_order_release);
}

}  // namespace lanaudio
