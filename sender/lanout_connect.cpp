// lanout~: connect requests, and the clock that takes what the connect
// worker and the send thread have to say back to the scheduler thread.
//
// A request starts a worker (lanout_attempt.cpp) and arms poll_clock; each
// tick looks whether the attempt is done, or its deadline past, and posts
// its lines. A connection that comes up gets the next label and goes to
// the send thread; the frame under way starts again so that the first
// frame of the connection is whole, in the format, channels and frame
// length asked for last, and carries count 1, which a receiver takes as a
// fresh stream.
#include <cerrno>
#include <cstdio>

#include "lanout_tilde.h"
#include "socket_error.h"

namespace {

void post_sockerror(const char *context, int err)
{
    char line[MAXPDSTRING];
    stream_sockerror_describe(sockerror_class_set::sender, context, err, line, sizeof line);
    if (line[0] != '\0') post("%s", line);
}

void lanout_connection_up(t_lanout_tilde *x, int fd)
{
    x->connection = ++x->last_connection;
    if (x->connection == 0) x->connection = x->last_connection = 1;
    x->sender->attach(fd, x->connection);
    x->tag.format = static_cast<int8_t>(x->pending_format);
    x->tag.channels = static_cast<int8_t>(x->pending_channels);
    x->frame_length = x->pending_frame_length;
    x->block_index = 0;
    lanout_frame_geometry(x);
    x->frame = nullptr;
    x->frame_queued = false;
    x->frame_count = 0;
    x->dropped = 0;
    x->connected = 1;
    outlet_float(x->conn_outlet, 1);
}

// The attempt's lines, then the connection if it came.
void lanout_attempt_over(t_lanout_tilde *x, const ConnectResult &r)
{
    const char *host = x->attempt_host->s_name;
    const int port = x->attempt_port;
    if (r.nodelay_failed) pd_error(x, "lanout~: setsockopt(TCP_NODELAY) failed");
    switch (r.outcome) {
    case ConnectResult::no_socket:
        post("lanout~: connection to %s on port %d failed", host, port);
        post_sockerror("socket", r.err);
        break;
    case ConnectResult::bad_host:
        post("lanout~: bad host?");
        break;
    case ConnectResult::failed:
        post_sockerror("connecting stream socket", r.err);
        break;
    case ConnectResult::timed_out:
        post_sockerror("connecting stream socket", ETIMEDOUT);
        post("lanout~: no connection to %s on port %d within %d ms", host, port,
             x->connect_timeout_ms);
        break;
    case ConnectResult::connected:
        post("lanout~: connected host %s on port %d", host, port);
        lanout_connection_up(x, r.fd);
        break;
    }
}

void lanout_tilde_check_attempt(t_lanout_tilde *x)
{
    ConnectAttempt *a = x->attempt;
    ConnectResult r;
    if (connect_attempt_done(a)) {
        r = connect_attempt_take(a);
    } else if (connect_now_us() >= x->attempt_deadline_us) {
        // A lookup that hangs: the worker is left to end on its own.
        r = {ConnectResult::timed_out, ETIMEDOUT, false, -1};
    } else {
        return;
    }
    x->attempt = nullptr;
    connect_attempt_release(a);
    lanout_attempt_over(x, r);
}

void lanout_tilde_news(t_lanout_tilde *x, const SendNews &n)
{
    if (n.connection != x->connection) return;  // about a connection since ended
    post_sockerror(n.context, n.err);
    if (n.kind == SendNews::failed) {
        lanout_tilde_end_connection(x);
        outlet_float(x->conn_outlet, 0);
    }
}

}  // namespace

void lanout_tilde_poll(t_lanout_tilde *x)
{
    if (x->attempt) lanout_tilde_check_attempt(x);
    SendNews n;
    while (x->sender->take_news(&n)) lanout_tilde_news(x, n);
    if (x->attempt)
        clock_delay(x->poll_clock, LANOUT_POLL_MS);
    else if (x->connection)
        clock_delay(x->poll_clock, LANOUT_WATCH_MS);
}

void lanout_tilde_abandon_attempt(t_lanout_tilde *x)
{
    if (!x->attempt) return;
    connect_attempt_release(x->attempt);
    x->attempt = nullptr;
}

// The open connection goes: the send thread closes it and drops its frames.
void lanout_tilde_end_connection(t_lanout_tilde *x)
{
    x->sender->detach();
    x->connection = 0;
    x->connected = 0;
}

void lanout_tilde_connect(t_lanout_tilde *x, t_symbol *s, t_floatarg fport)
{
    if (x->connection) {
        post("lanout~: already connected");
        return;
    }
    t_symbol *host = s == lanout_sym.empty ? lanout_sym.localhost : s;
    const int port = fport == 0 ? LANOUT_DEFAULT_CONNECT_PORT : lanout_truncate(fport);
    if (x->attempt) {
        if (host == x->attempt_host && port == x->attempt_port) {
            post("lanout~: already trying to connect");
            return;
        }
        lanout_tilde_abandon_attempt(x);  // a new destination replaces it
    }
    x->host = host;
    x->port = port;
    const int64_t deadline = connect_now_us() + int64_t{x->connect_timeout_ms} * 1000;
    x->attempt = connect_attempt_start(host->s_name, port, x->protocol == LANOUT_PROTO_UDP, deadline);
    if (!x->attempt) {
        pd_error(x, "lanout~: could not start a connection thread");
        return;
    }
    x->attempt_host = host;
    x->attempt_port = port;
    x->attempt_deadline_us = deadline;
    clock_delay(x->poll_clock, LANOUT_POLL_MS);
}
