#include "lanout_attempt.h"

#include "descriptors.h"
#include "lookup_lane.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

namespace lanaudio {

// Held by the owner and the worker: the lane's job, then the connect
// thread, which holds a reference of its own while both are about.
struct ConnectAttempt final : LookupLane::SharedJob {
    ~ConnectAttempt() override
    {
        if (result.fd >= 0) close(result.fd);
    }
    using SharedJob::finish;
    using SharedJob::hold;
    using SharedJob::unref;
    // Longer names than this cannot resolve (a DNS name has 253 bytes).
    char host[1024];
    bool host_too_long;
    int port;
    bool datagram;
    int64_t deadline_us;
    sockaddr_in dest;  // once known
    ConnectResult result;

    void run() override;
};

namespace {

// Connects fd to dest, waiting until the deadline at most.
ConnectResult::Outcome connect_until(int fd, const sockaddr_in &dest, int64_t deadline_us, int *err)
{
    if (connect(fd, reinterpret_cast<const sockaddr *>(&dest), sizeof dest) == 0)
        return ConnectResult::connected;
    // After EINTR the connect goes on in the kernel, so it is waited for like EINPROGRESS, not
    // called again.
    if (errno != EINPROGRESS && errno != EINTR) {
        *err = errno;
        return ConnectResult::failed;
    }
    for (;;) {
        const int64_t left_us = deadline_us - connect_now_us();
        if (left_us <= 0) {
            *err = ETIMEDOUT;
            return ConnectResult::timed_out;
        }
        pollfd p{fd, POLLOUT, 0};
        // Rounded up to whole milliseconds: 1 us left waits 1 ms, where 0 would spin until the
        // deadline.
        const int rc = poll(&p, 1, static_cast<int>((left_us + 999) / 1000));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) continue;  // the deadline is checked again above
        int so_error = 0;
        socklen_t len = sizeof so_error;
        // Writable only means the connect has ended; SO_ERROR tells how.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) < 0) so_error = errno;
        if (so_error == 0) return ConnectResult::connected;
        *err = so_error;
        return ConnectResult::failed;
    }
}

// The socket, once the address is known (a.dest), and the connection.
void attempt(ConnectAttempt *a)
{
    ConnectResult &r = a->result;
    const int type = a->datagram ? SOCK_DGRAM : SOCK_STREAM;
    const int fd = lanaudio_move_high(socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd < 0) {
        r.outcome = ConnectResult::no_socket;
        r.err = errno;
        return;
    }
    if (!a->datagram) {
        const int on = 1;
        r.nodelay_failed = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0;
    }
    r.outcome = connect_until(fd, a->dest, a->deadline_us, &r.err);
    if (r.outcome != ConnectResult::connected) {
        close(fd);
        return;
    }
    r.fd = fd;
}

void *worker(void *z)
{
    auto *a = static_cast<ConnectAttempt *>(z);
    pthread_setname_np(pthread_self(), "lanout~ connect");  // for ps, top and debuggers
    attempt(a);
    a->finish();
    a->unref();
    return nullptr;
}

// The connect on a thread of the attempt's own, holding a reference;
// false when none starts.
bool start_worker(ConnectAttempt *a)
{
    a->hold();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, worker, a) == 0;
    pthread_attr_destroy(&attr);
    if (!started) a->unref();  // never the last: the caller holds one
    return started;
}

void set_dest(ConnectAttempt *a, uint32_t addr)
{
    a->dest = {};
    a->dest.sin_family = AF_INET;
    a->dest.sin_addr.s_addr = addr;
    a->dest.sin_port = htons(static_cast<uint16_t>(a->port & 0xffff));
}

}  // namespace

// The lane's job: the lookup, then the connect on a thread of its own,
// so that the lane is free for the next name at once. One given up
// meanwhile goes on like any other, its socket closed with its last
// reference.
void ConnectAttempt::run()
{
    const std::vector<uint32_t> found =
        host_too_long ? std::vector<uint32_t>{} : lookup_ipv4(host, datagram ? SOCK_DGRAM : SOCK_STREAM);
    if (found.empty()) {
        result.outcome = ConnectResult::bad_host;
        finish();
        return;
    }
    set_dest(this, found[0]);
    if (!start_worker(this)) {
        result.outcome = ConnectResult::no_thread;
        finish();
    }
}

int64_t connect_now_us()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

ConnectAttempt *connect_attempt_start(LookupLane *lane, const char *host, int port, bool datagram,
                                      int64_t deadline_us)
{
    auto *a = new (std::nothrow) ConnectAttempt;
    if (!a) return nullptr;
    const size_t len = strlen(host);
    a->host_too_long = len >= sizeof a->host;
    memcpy(a->host, host, a->host_too_long ? 0 : len + 1);
    if (a->host_too_long) a->host[0] = '\0';
    a->port = port;
    a->datagram = datagram;
    a->deadline_us = deadline_us;
    a->result = {ConnectResult::failed, 0, false, -1};

    // The worker's reference is the lane's (a name) or the connect thread's
    // (numbers, looked up by nobody).
    in_addr numeric{};
    bool started;
    if (!a->host_too_long && inet_pton(AF_INET, a->host, &numeric) == 1) {
        set_dest(a, numeric.s_addr);
        started = start_worker(a);
        if (started) a->unref();
    } else {
        started = lane && lane->submit(a);
    }
    if (!started) {
        delete a;
        return nullptr;
    }
    return a;
}

bool connect_attempt_done(const ConnectAttempt *a)
{
    return a->done();
}

// Call only after connect_attempt_done returns true; before that the worker may still be writing
// the result.
ConnectResult connect_attempt_take(ConnectAttempt *a)
{
    const ConnectResult r = a->result;
    a->result.fd = -1;
    return r;
}

void connect_attempt_release(ConnectAttempt *a)
{
    a->forget();
}

}  // namespace lanaudio
