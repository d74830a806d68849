#include "send_thread.h"

#include <poll.h>
#include <pthread.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <new>
#include <vector>

namespace {

std::atomic<int> g_alive{0};

// The one waker of all send threads: while any of them has a connection it
// wakes, once a millisecond, those asleep on a queue that has records.
struct Waker {
    std::mutex mutex;
    std::condition_variable active_changed;
    std::vector<SendThread *> threads;
    int active = 0;  // threads with a connection attached
    bool running = false;
};

// Never destroyed: the waker thread outlives the process's static objects.
Waker &waker()
{
    static Waker *w = new Waker;
    return *w;
}

void *waker_main(void *)
{
    pthread_setname_np(pthread_self(), "lanaudio wake");
    Waker &w = waker();
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(w.mutex);
            if (w.active == 0) {
                w.active_changed.wait(lock, [&] { return w.active > 0; });
                clock_gettime(CLOCK_MONOTONIC, &next);
            }
            for (SendThread *t : w.threads) t->wake_if_sleeping();
        }
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            next.tv_sec++;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec))
            next = now;  // fell behind: no burst of wake-ups to catch up
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
    return nullptr;
}

bool waker_add(SendThread *t)
{
    Waker &w = waker();
    std::lock_guard<std::mutex> lock(w.mutex);
    try {
        w.threads.push_back(t);
    } catch (...) {
        return false;
    }
    if (!w.running) {
        pthread_t thread;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        w.running = pthread_create(&thread, &attr, waker_main, nullptr) == 0;
        pthread_attr_destroy(&attr);
        if (!w.running) {
            w.threads.pop_back();
            return false;
        }
    }
    return true;
}

void waker_remove(SendThread *t)
{
    Waker &w = waker();
    std::lock_guard<std::mutex> lock(w.mutex);
    std::erase(w.threads, t);
}

void waker_count(int delta)
{
    Waker &w = waker();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.active += delta;
    if (delta > 0) w.active_changed.notify_one();
}

}  // namespace

SendThread::SendThread(bool datagram) : datagram_(datagram) {}

SendThread::~SendThread()
{
    if (wake_fd_ >= 0) close(wake_fd_);
}

int SendThread::alive()
{
    return g_alive.load();
}

SendThread *SendThread::start(size_t queue_bytes, bool datagram)
{
    auto *t = new (std::nothrow) SendThread(datagram);
    if (!t) return nullptr;
    t->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (t->wake_fd_ < 0 || !t->queue_.allocate(queue_bytes) || !waker_add(t)) {
        delete t;
        return nullptr;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 512 * 1024);  // poll and send; hundreds of these may run
    pthread_t thread;
    g_alive++;
    const bool started = pthread_create(&thread, &attr, main, t) == 0;
    pthread_attr_destroy(&attr);
    if (!started) {
        g_alive--;
        waker_remove(t);
        delete t;
        return nullptr;
    }
    return t;
}

// ------------------------------------------------------------------ owner

void SendThread::attach(int fd, uint32_t connection)
{
    std::lock_guard<std::mutex> lock(control_);
    if (new_fd_ >= 0) close(new_fd_);  // handed over and replaced before the thread took it
    new_fd_ = fd;
    if (want_connection_ == 0) waker_count(+1);
    want_connection_ = connection;
    control_seq_.fetch_add(1, std::memory_order_release);
    wake();
}

void SendThread::detach()
{
    std::lock_guard<std::mutex> lock(control_);
    if (new_fd_ >= 0) close(new_fd_);
    new_fd_ = -1;
    if (want_connection_ != 0) waker_count(-1);
    want_connection_ = 0;
    control_seq_.fetch_add(1, std::memory_order_release);
    wake();
}

void SendThread::set_timeout_ms(int ms)
{
    std::lock_guard<std::mutex> lock(control_);
    timeout_ms_ = ms;
    control_seq_.fetch_add(1, std::memory_order_release);
    wake();
}

// Woken with the mutex held: the thread cannot see `released_`, end and
// free itself before this call has written its wake-up.
void SendThread::release()
{
    std::lock_guard<std::mutex> lock(control_);
    if (want_connection_ != 0) waker_count(-1);
    want_connection_ = 0;
    released_ = true;
    control_seq_.fetch_add(1, std::memory_order_release);
    wake();
}

bool SendThread::take_news(SendNews *n)
{
    std::lock_guard<std::mutex> lock(news_mutex_);
    if (news_count_ == 0) {
        news_flag_.store(false, std::memory_order_release);
        return false;
    }
    *n = news_[news_first_];
    news_first_ = (news_first_ + 1) % NEWS_SLOTS;
    if (--news_count_ == 0) news_flag_.store(false, std::memory_order_release);
    return true;
}

// ------------------------------------------------------------ the thread

void SendThread::wake()
{
    const uint64_t one = 1;
    // Fails only when the counter is full, and then the thread is awake.
    [[maybe_unused]] const ssize_t r = write(wake_fd_, &one, sizeof one);
}

void SendThread::wake_if_sleeping()
{
    if (!queue_.empty() && sleeping_.exchange(false)) wake();
}

void SendThread::drain_wakeups()
{
    uint64_t n;
    while (read(wake_fd_, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
    }
}

void *SendThread::main(void *self)
{
    pthread_setname_np(pthread_self(), "lanout~ send");
    static_cast<SendThread *>(self)->run();
    return nullptr;
}

void SendThread::close_socket()
{
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool SendThread::take_control()
{
    if (control_seq_.load(std::memory_order_acquire) == seen_seq_) return !ending_;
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
    }
    ending_ = released;
    return !released;
}

void SendThread::run()
{
    while (take_control()) {
        FrameQueue::Record r;
        if (queue_.front(&r)) {
            if (r.label != connection_ || fd_ < 0) {
                queue_.pop();  // a frame of a connection that has ended
                continue;
            }
            if (send_record(r.data, r.size) == Sent::interrupted) continue;
            queue_.pop();
            continue;
        }
        // Nothing to send: asleep until the waker or the owner calls. The
        // second look closes the gap between the first and the flag.
        sleeping_.store(true);
        if (!queue_.empty() || control_seq_.load(std::memory_order_acquire) != seen_seq_) {
            sleeping_.store(false);
            continue;
        }
        pollfd p{wake_fd_, POLLIN, 0};
        poll(&p, 1, -1);
        sleeping_.store(false);
        drain_wakeups();
    }
    close_socket();
    waker_remove(this);
    delete this;
    g_alive--;
}

SendThread::Sent SendThread::send_record(const unsigned char *p, size_t n)
{
    const Sent s = datagram_ ? send_datagrams(p, n) : send_stream(p, n);
    if (s == Sent::done) frames_sent_.fetch_add(1, std::memory_order_relaxed);
    return s;
}

// The socket counts as making progress while the bytes it holds go down
// (the receiver takes them), even before it has room for more: a full
// send buffer reports room only once a good part of it has drained.
bool SendThread::wait_writable(clock::time_point *since, bool *interrupted)
{
    int held = -1;
    ioctl(fd_, SIOCOUTQ, &held);
    for (;;) {
        const auto now = clock::now();
        const long waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - *since).count();
        const long left = timeout_now_ms_ - waited;
        if (left <= 0) return false;
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
        const int rc = poll(fds, 2, static_cast<int>(left < PROGRESS_MS ? left : PROGRESS_MS));
        if (rc < 0) continue;  // EINTR
        if (fds[1].revents) {
            drain_wakeups();
            const uint32_t before = connection_;
            if (!take_control() || connection_ != before || fd_ < 0) {
                *interrupted = true;
                return false;
            }
        }
        // Writable, or an error or hang-up that the next send names.
        if (fds[0].revents) return true;
        int now_held = -1;
        if (ioctl(fd_, SIOCOUTQ, &now_held) == 0 && held >= 0 && now_held < held) {
            *since = clock::now();
            return true;  // room for a little, maybe: the send says
        }
        held = now_held;
    }
}

SendThread::Sent SendThread::send_stream(const unsigned char *p, size_t n)
{
    size_t off = 0;
    bool stuck = false;  // since the socket last took data
    clock::time_point since;
    while (off < n) {
        const ssize_t r = send(fd_, p + off, n - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        const char *context = off < static_cast<size_t>(PAYLOAD_TAG) ? "send tag" : "send data";
        if (r > 0) {
            off += static_cast<size_t>(r);
            stuck = false;
            continue;
        }
        const int err = r == 0 ? EPIPE : errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
            fail(err, context);
            return Sent::failed;
        }
        if (!stuck) {
            stuck = true;
            since = clock::now();
        }
        bool interrupted = false;
        if (!wait_writable(&since, &interrupted)) {
            if (interrupted) return Sent::interrupted;
            fail(EAGAIN, context);
            return Sent::failed;
        }
    }
    return Sent::done;
}

// The tag as one datagram and the data as the next; a frame without
// channels is its tag alone.
SendThread::Sent SendThread::send_datagrams(const unsigned char *p, size_t n)
{
    const size_t tag = static_cast<size_t>(PAYLOAD_TAG);
    for (int part = 0; part < 2; part++) {
        const unsigned char *at = part == 0 ? p : p + tag;
        const size_t len = part == 0 ? tag : n - tag;
        if (len == 0) break;
        const char *context = part == 0 ? "send tag" : "send data";
        clock::time_point since = clock::now();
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
            if (err != EAGAIN && err != EWOULDBLOCK) {
                fail(err, context);
                return Sent::failed;
            }
            bool interrupted = false;
            if (!wait_writable(&since, &interrupted)) {
                if (interrupted) return Sent::interrupted;
                fail(EAGAIN, context);
                return Sent::failed;
            }
        }
    }
    refusal_.delivered(clock::now());
    return Sent::done;
}

void SendThread::fail(int err, const char *context)
{
    post({SendNews::failed, connection_, err, context});
    close_socket();  // the connection's records are dropped from now on
}

void SendThread::post(const SendNews &n)
{
    std::lock_guard<std::mutex> lock(news_mutex_);
    if (news_count_ < NEWS_SLOTS) {
        news_[(news_first_ + news_count_) % NEWS_SLOTS] = n;
        news_count_++;
    }
    news_flag_.store(true, std::memory_order_release);
}
