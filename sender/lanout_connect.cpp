// lanout~: connect requests, the worker thread that makes the connection,
// and the clock tick that announces it.
//
// How the worker hands its result back. The host's scheduler thread holds
// the host lock (sys_lock) whenever it runs anything of ours: messages,
// clocks, "dsp", the perform routine, destruction. post(), pd_error() and
// clock_delay() have no locking of their own, so the worker may call them
// only with sys_lock held. Each accepted request therefore gets a
// t_lanout_attempt, made with plain new, holding a copy of the destination.
// The worker works on that alone (socket, lookup, connect: no lock held, the
// object not touched) and collects its console lines there. At its end it
// takes sys_lock, and only if the object still exists (owner is set) posts
// the lines and publishes the result under `lock`. The order is always
// sys_lock, then `lock`: the perform routine holds sys_lock while it waits
// for `lock`. Destruction, which runs with sys_lock held, clears owner
// instead of waiting for the worker, and a worker that finds no owner
// closes its socket quietly. Each side drops its reference with sys_lock
// held; the last one frees the attempt.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "lanout_tilde.h"
#include "socket_error.h"

namespace {

__attribute__((format(printf, 3, 4))) void attempt_say(t_lanout_attempt *a, bool is_error,
                                                       const char *fmt, ...)
{
    if (a->nlines == t_lanout_attempt::MAX_LINES) return;
    t_lanout_attempt::line &l = a->lines[a->nlines++];
    l.is_error = is_error;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(l.text, sizeof l.text, fmt, ap);
    va_end(ap);
}

// The report of a failed socket call with error code err, if it has one.
void attempt_sockerror(t_lanout_attempt *a, const char *context, int err)
{
    char buf[MAXPDSTRING];
    stream_sockerror_describe(sockerror_class_set::sender, context, err, buf, sizeof buf);
    if (buf[0] != '\0') attempt_say(a, false, "%s", buf);
}

// Called with sys_lock held.
void attempt_release(t_lanout_attempt *a)
{
    if (--a->refs == 0) delete a;
}

// Socket, lookup and connect; the connected socket in a->fd on success.
void attempt_connect(t_lanout_attempt *a)
{
    const char *host = a->host->s_name;
    const int type = a->protocol == LANOUT_PROTO_TCP ? SOCK_STREAM : SOCK_DGRAM;
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int err = errno;
        attempt_say(a, false, "lanout~: connection to %s on port %d failed", host, a->port);
        attempt_sockerror(a, "socket", err);
        return;
    }

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = type;
    addrinfo *found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
        attempt_say(a, false, "lanout~: bad host?");
        close(fd);
        return;
    }
    sockaddr_in dest = *reinterpret_cast<const sockaddr_in *>(found->ai_addr);
    freeaddrinfo(found);
    dest.sin_family = AF_INET;
    dest.sin_port = htons(static_cast<uint16_t>(a->port & 0xffff));

    if (a->protocol == LANOUT_PROTO_TCP) {
        const int on = 1;
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0)
            attempt_say(a, true, "lanout~: setsockopt(TCP_NODELAY) failed");
    }

    if (connect(fd, reinterpret_cast<const sockaddr *>(&dest), sizeof dest) < 0) {
        attempt_sockerror(a, "connecting stream socket", errno);
        close(fd);
        return;
    }

    // Set after connecting: on this system it would also bound connect().
    const timeval timeout{0, LANOUT_SEND_TIMEOUT_MS * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) < 0)
        attempt_say(a, true, "lanout~: setsockopt(SO_SNDTIMEO) failed");

    attempt_say(a, false, "lanout~: connected host %s on port %d", host, a->port);
    a->fd = fd;
}

}  // namespace

void *lanout_child_connect(void *z)
{
    auto *a = static_cast<t_lanout_attempt *>(z);
    pthread_setname_np(pthread_self(), "lanout~ connect");  // for ps, top and debuggers
    attempt_connect(a);

    sys_lock();
    t_lanout_tilde *x = a->owner;
    if (x) {
        for (int i = 0; i < a->nlines; i++) {
            const t_lanout_attempt::line &l = a->lines[i];
            if (l.is_error)
                pd_error(x, "%s", l.text);
            else
                post("%s", l.text);
        }
        pthread_mutex_lock(&x->lock);
        if (a->fd >= 0) {
            // Nothing of the frame under way has gone anywhere yet: a
            // format or channel count asked for before the connection
            // holds from its first frame on, instead of that frame still
            // going out the old way (over UDP possibly too big to send).
            if (x->tag.format != x->pending_format || x->tag.channels != x->pending_channels) {
                x->tag.format = static_cast<int8_t>(x->pending_format);
                x->tag.channels = static_cast<int8_t>(x->pending_channels);
                x->block_index = 0;
            }
            x->socket = a->fd;
            x->connected = 1;
            clock_delay(x->conn_clock, 0);
        } else {
            x->worker = 0;
        }
        pthread_mutex_unlock(&x->lock);
        // The object no longer knows the attempt: its reference goes too.
        x->attempt = nullptr;
        a->owner = nullptr;
        a->refs--;
    } else if (a->fd >= 0) {
        close(a->fd);
    }
    attempt_release(a);
    sys_unlock();
    return nullptr;
}

// Destruction: the worker, if one still runs, must not touch the object.
void lanout_tilde_forget_attempt(t_lanout_tilde *x)
{
    t_lanout_attempt *a = x->attempt;
    if (!a) return;
    x->attempt = nullptr;
    a->owner = nullptr;
    attempt_release(a);
}

void lanout_tilde_connect(t_lanout_tilde *x, t_symbol *s, t_floatarg fport)
{
    pthread_mutex_lock(&x->lock);
    if (x->worker) {
        pthread_mutex_unlock(&x->lock);
        post("lanout~: already trying to connect");
        return;
    }
    if (x->socket != -1) {
        pthread_mutex_unlock(&x->lock);
        post("lanout~: already connected");
        return;
    }
    x->host = s == lanout_sym.empty ? lanout_sym.localhost : s;
    x->port = fport == 0 ? LANOUT_DEFAULT_CONNECT_PORT : lanout_truncate(fport);
    x->frame_count = 0;

    auto *a = new (std::nothrow) t_lanout_attempt;
    bool started = false;
    if (a) {
        a->owner = x;
        a->refs = 2;
        a->host = x->host;
        a->port = x->port;
        a->protocol = x->protocol;
        a->fd = -1;
        a->nlines = 0;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        // The worker cannot report before this returns: it needs sys_lock.
        started = pthread_create(&thread, &attr, lanout_child_connect, a) == 0;
        pthread_attr_destroy(&attr);
        if (started) {
            x->worker = thread;
            x->attempt = a;
        } else {
            delete a;
        }
    }
    pthread_mutex_unlock(&x->lock);
    if (!started) pd_error(x, "lanout~: could not start a connection thread");
}

void lanout_tilde_notify(t_lanout_tilde *x)
{
    pthread_mutex_lock(&x->lock);
    x->worker = 0;
    const int connected = x->connected;
    pthread_mutex_unlock(&x->lock);
    outlet_float(x->conn_outlet, connected);
}
