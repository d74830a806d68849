/*
 * Connect attempts that end by plan instead of by network. A start copies the current plan into a
 * new attempt and either finishes it on the spot or leaves it open for resolve() or the owner's
 * deadline. The owner polls for done, takes the result and releases the attempt. Plan, clock, live
 * count and the held peer socket are globals without a lock, and they carry over from one attempt
 * to the next.
 */
#include "fuzz_fake_attempt.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace lanaudio {

struct ConnectAttempt {
    bool done;
    fake_attempt::Plan plan;
    ConnectResult result;
};

}  // namespace lanaudio

namespace {

fake_attempt::Plan g_plan = fake_attempt::bad_host;
int g_err = ECONNREFUSED;
int64_t g_now_us = 1000000;
int g_live = 0;
ConnectAttempt *g_later = nullptr;  // the last attempt planned `later`
std::string g_host;
int g_port = 0;
bool g_datagram = false;
int g_peer = -1;

// A connected pair of the attempt's kind: ours non-blocking, as a real
// attempt hands it over.
int connected_fd(bool datagram)
{
    int sv[2];
    if (socketpair(AF_UNIX, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    // One peer is held at a time, so a new pair hangs up the far end of the previous connection.
    // If socketpair() fails, the old peer stays open.
    fake_attempt::close_peer();
    g_peer = sv[1];
    return sv[0];
}

void finish(ConnectAttempt *a, bool connect)
{
    a->done = true;
    if (connect) {
        const int fd = connected_fd(g_datagram);
        a->result = fd >= 0 ? ConnectResult{ConnectResult::connected, 0, false, fd}
                            : ConnectResult{ConnectResult::no_socket, errno, false, -1};
    } else {
        a->result = {ConnectResult::failed, g_err, false, -1};
    }
}

}  // namespace

namespace fake_attempt {

void plan(Plan p, int err)
{
    g_plan = p;
    g_err = err;
}

void resolve(bool connect)
{
    // Without a pending attempt this does nothing, so an input may resolve at any point.
    if (!g_later) return;
    finish(g_later, connect);
    g_later = nullptr;
}

void advance_us(int64_t us)
{
    g_now_us += us;
}
int64_t now_us()
{
    return g_now_us;
}
int live()
{
    return g_live;
}
const char *last_host()
{
    return g_host.c_str();
}
int last_port()
{
    return g_port;
}
bool last_datagram()
{
    return g_datagram;
}
int peer()
{
    return g_peer;
}
void close_peer()
{
    if (g_peer >= 0) close(g_peer);
    g_peer = -1;
}

}  // namespace fake_attempt

namespace lanaudio {

ConnectAttempt *connect_attempt_start(LookupLane *, const char *host, int port, bool datagram, int64_t)
{
    using namespace fake_attempt;
    // Returns before anything is recorded: the live count and the last host, port and kind stay as
    // they were.
    if (g_plan == cannot_start) return nullptr;
    g_host = host;
    g_port = port;
    g_datagram = datagram;
    auto *a = new ConnectAttempt{false, g_plan, {ConnectResult::timed_out, ETIMEDOUT, false, -1}};
    g_live++;
    switch (g_plan) {
    case connect_now: finish(a, true); break;
    case no_socket:
        a->done = true;
        a->result = {ConnectResult::no_socket, g_err, false, -1};
        break;
    case bad_host:
        a->done = true;
        a->result = {ConnectResult::bad_host, 0, false, -1};
        break;
    case refused: finish(a, false); break;
    case later: g_later = a; break;
    default: break;  // hang
    }
    return a;
}

int64_t connect_now_us()
{
    return g_now_us;
}

bool connect_attempt_done(const ConnectAttempt *a)
{
    return a->done;
}

ConnectResult connect_attempt_take(ConnectAttempt *a)
{
    ConnectResult r = a->result;
    // The descriptor now belongs to the caller; with -1 left here, release will not close it.
    a->result.fd = -1;
    return r;
}

void connect_attempt_release(ConnectAttempt *a)
{
    // Otherwise a later resolve() would write into freed memory.
    if (a == g_later) g_later = nullptr;
    // A connected result that was never taken still owns its socket.
    if (a->result.fd >= 0) close(a->result.fd);
    g_live--;
    delete a;
}

}  // namespace lanaudio
