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
//
// With "reconnect 1" a connection that drops, or an attempt that fails, is
// tried again by the same clock after a wait (lanout_backoff.h), with an
// attempt like any other; the outlet says only the changes (1 up, 0 down).
// The lines that a peer can cause go through the object's RateLimit: one
// event of a kind a second at most, the count of the others with the next
// one or once the kind has been quiet for a second. While reconnect is off,
// a request of the user's that fails says every line of its failure.
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "lanout_tilde.h"
#include "lookup_lane.h"
#include "pd_args.h"
#include "socket_error.h"

namespace lanaudio {

namespace {

// A console line of each kind stands for one event; the count line names
// the kind by a few words of that line.
enum LanoutLimitKind {
    limit_send_failed,
    limit_refused,
    limit_unreachable,
    limit_bad_host,
    limit_no_socket,
    limit_no_thread,
    limit_connected,
    limit_reconnecting,
    limit_kinds
};
struct LanoutLimitLine {
    const char *gist;
    bool error;  // the count line at the level of the lines it counts
};
const LanoutLimitLine limit_line[limit_kinds] = {
    {"the connection is closed", true},
    {"nothing takes the frames", true},
    {"could not reach", true},
    {"could not find the address of", true},
    {"socket", true},
    {"could not start a connection thread", true},
    {"connected host", false},
    {"reconnecting to", false},
};
static_assert(limit_kinds <= RateLimit::MAX_KINDS);

// How often the clock looks for counts to report while nothing else runs.
constexpr int LANOUT_FLUSH_MS = 250;

int64_t lanout_now_ms()
{
    return connect_now_us() / 1000;
}

void lanout_say_suppressed(t_lanout_tilde *x, int kind, uint32_t count, int64_t span_ms)
{
    char line[MAXPDSTRING];
    format_suppressed(line, sizeof line, "lanout~", limit_line[kind].gist, count, span_ms);
    if (limit_line[kind].error)
        pd_error(x, "%s", line);
    else
        post("%s", line);
}

// One event of a kind: whether its lines may be said now (`limited` off:
// always), and once they are, at the end of its scope, the count of the
// events of the kind held back before it, on a line of its own.
class LanoutSay {
public:
    LanoutSay(t_lanout_tilde *x, int kind, bool limited = true) : x_(x), kind_(kind)
    {
        ok_ = !limited || x->limit.pass(kind, lanout_now_ms(), &held_, &span_ms_);
    }
    ~LanoutSay()
    {
        if (ok_ && held_) lanout_say_suppressed(x_, kind_, held_, span_ms_);
    }
    LanoutSay(const LanoutSay &) = delete;
    LanoutSay &operator=(const LanoutSay &) = delete;
    explicit operator bool() const { return ok_; }

private:
    t_lanout_tilde *x_;
    int kind_;
    bool ok_ = false;
    uint32_t held_ = 0;
    int64_t span_ms_ = 0;
};

// Every line about a failed step is an error tied to the object, so that
// the host's "find last error" leads to it.
void error_sockerror(t_lanout_tilde *x, const char *context, int err)
{
    char line[MAXPDSTRING];
    stream_sockerror_describe(sockerror_class_set::sender, context, err, line, sizeof line);
    if (line[0] != '\0') pd_error(x, "%s", line);
}

// "[lanin~ 8000]", or over UDP "[lanin~ 8000 2 udp]": the receiver that
// would take this object's frames at `port`.
void receiver_hint(const t_lanout_tilde *x, int port, char *buf, size_t size)
{
    if (x->transport == Transport::udp) {
        const int channels = x->pending_channels > 0 ? x->pending_channels : 1;
        snprintf(buf, size, "[lanin~ %d %d udp]", port, channels);
    } else {
        snprintf(buf, size, "[lanin~ %d]", port);
    }
}

// After the lines of an attempt that found nobody: where, and what to try.
void unreachable_hint(t_lanout_tilde *x, const char *host, int port)
{
    char hint[64];
    receiver_hint(x, port, hint, sizeof hint);
    pd_error(x, "lanout~: could not reach %s port %d: is a %s running there and reachable?", host,
             port, hint);
}

// Something to go back to was lost: with reconnect on, a try is due after
// the next wait; `say` tells so on a line (a drop, or the failure of a
// request of the user's, not each failed try).
void lanout_retry_later(t_lanout_tilde *x, t_symbol *host, int port, bool say)
{
    x->lost = true;
    x->retry_host = host;
    x->retry_port = port;
    if (!x->reconnect) return;
    const int64_t wait_ms = x->backoff.lost(lanout_now_ms());
    if (!say) return;
    if (LanoutSay line{x, limit_reconnecting})
        post("lanout~: reconnecting to %s port %d in %.1f s, waiting twice as long after each "
             "failure (%d s at most), until disconnect",
             host->s_name, port, static_cast<double>(wait_ms) / 1000.0,
             static_cast<int>(LanoutBackoff::MOST_MS / 1000));
}

bool lanout_start_attempt(t_lanout_tilde *x, t_symbol *host, int port, bool retry);

void lanout_connection_up(t_lanout_tilde *x, int fd)
{
    x->connection = ++x->last_connection;
    if (x->connection == 0) x->connection = x->last_connection = 1;
    x->conn_host = x->attempt_host;
    x->conn_port = x->attempt_port;
    x->lost = false;
    x->backoff.connected(lanout_now_ms());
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

LanoutLimitKind lanout_failure_kind(ConnectResult::Outcome outcome)
{
    switch (outcome) {
    case ConnectResult::no_socket: return limit_no_socket;
    case ConnectResult::bad_host: return limit_bad_host;
    case ConnectResult::no_thread: return limit_no_thread;
    default: return limit_unreachable;
    }
}

// The attempt's lines, then the connection if it came; with reconnect on,
// a failure is tried again later, and its lines are limited.
void lanout_attempt_over(t_lanout_tilde *x, const ConnectResult &r)
{
    const char *host = x->attempt_host->s_name;
    const int port = x->attempt_port;
    const bool retry = x->attempt_is_retry;
    x->attempt_is_retry = false;
    if (r.nodelay_failed) pd_error(x, "lanout~: setsockopt(TCP_NODELAY) failed");
    if (r.outcome == ConnectResult::connected) {
        if (LanoutSay line{x, limit_connected, retry})
            post("lanout~: connected host %s on port %d", host, port);
        lanout_connection_up(x, r.fd);
        return;
    }
    if (LanoutSay lines{x, lanout_failure_kind(r.outcome), retry || x->reconnect}) switch (r.outcome) {
    case ConnectResult::no_socket:
        pd_error(x, "lanout~: connection to %s on port %d failed", host, port);
        error_sockerror(x, "socket", r.err);
        break;
    case ConnectResult::bad_host:
        pd_error(x, "lanout~: bad host?");
        pd_error(x, "lanout~: could not find the address of %s (port %d): check the name, or give "
                    "the address in numbers (such as 192.168.1.20)",
                 host, port);
        break;
    case ConnectResult::failed:
        error_sockerror(x, "connecting stream socket", r.err);
        unreachable_hint(x, host, port);
        break;
    case ConnectResult::timed_out:
        error_sockerror(x, "connecting stream socket", ETIMEDOUT);
        pd_error(x, "lanout~: no connection to %s on port %d within %d ms", host, port,
                 x->connect_timeout_ms);
        unreachable_hint(x, host, port);
        break;
    case ConnectResult::no_thread:
        pd_error(x, "lanout~: could not start a connection thread");
        break;
    case ConnectResult::connected:
        break;
    }
    lanout_retry_later(x, x->attempt_host, port, !retry);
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

// After the line of a failed or refused send (a reset by the peer has
// none): which receiver, and what became of the connection.
void send_hint(t_lanout_tilde *x, const SendNews &n)
{
    const char *host = x->conn_host->s_name;
    const int port = x->conn_port;
    char hint[64];
    receiver_hint(x, port, hint, sizeof hint);
    if (n.kind == SendNews::refused) {
        pd_error(x, "lanout~: nothing takes the frames at %s port %d: is a %s running there? "
                    "(the stream goes on)",
                 host, port, hint);
        return;
    }
    switch (n.err) {
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
        pd_error(x, "lanout~: the receiver at %s port %d went away%s: the connection is closed",
                 host, port, n.err == ECONNRESET ? " (connection reset by peer)" : "");
        break;
    case EAGAIN:
        pd_error(x, "lanout~: the receiver at %s port %d took nothing for %d ms: the connection is "
                    "closed (did its machine or the network stall? sendtimeout sets the time)",
                 host, port, x->send_timeout_ms);
        break;
    case EMSGSIZE:
        pd_error(x, "lanout~: frames for %s port %d do not fit a datagram: the connection is "
                    "closed (fewer channels, a shorter frame, 16bit or 8bit fit)",
                 host, port);
        break;
    default:
        pd_error(x, "lanout~: sending to %s port %d failed: the connection is closed", host, port);
        break;
    }
}

void lanout_tilde_news(t_lanout_tilde *x, const SendNews &n)
{
    if (n.connection != x->connection) return;  // about a connection since ended
    if (LanoutSay lines{x, n.kind == SendNews::refused ? limit_refused : limit_send_failed}) {
        error_sockerror(x, n.context, n.err);
        send_hint(x, n);
    }
    if (n.kind == SendNews::failed) {
        t_symbol *host = x->conn_host;
        const int port = x->conn_port;
        lanout_tilde_end_connection(x);
        outlet_float(x->conn_outlet, 0);
        lanout_retry_later(x, host, port, true);
    }
}

// A try is due: an attempt like any other, whose failure waits longer.
void lanout_retry(t_lanout_tilde *x)
{
    x->backoff.taken();
    lanout_start_attempt(x, x->retry_host, x->retry_port, true);
}

// The clock again: soon while an attempt is under way, now and then while
// connected, when a try is due, and while counts of held lines wait.
void lanout_arm(t_lanout_tilde *x)
{
    int64_t ms = -1;
    if (x->attempt) {
        ms = LANOUT_POLL_MS;
    } else if (x->connection) {
        ms = LANOUT_WATCH_MS;
    } else {
        if (x->reconnect && x->lost && x->backoff.pending)
            ms = std::max<int64_t>(1, x->backoff.left_ms(lanout_now_ms()));
        if (x->limit.held() && (ms < 0 || ms > LANOUT_FLUSH_MS))
            ms = LANOUT_FLUSH_MS;
    }
    if (ms >= 0)
        clock_delay(x->poll_clock, static_cast<double>(ms));
    else
        clock_unset(x->poll_clock);
}

}  // namespace

void lanout_tilde_poll(t_lanout_tilde *x)
{
    if (x->attempt) lanout_tilde_check_attempt(x);
    SendNews n;
    while (x->sender->take_news(&n)) lanout_tilde_news(x, n);
    if (!x->attempt && !x->connection && x->reconnect && x->lost &&
        x->backoff.due(lanout_now_ms()))
        lanout_retry(x);
    x->limit.flush(lanout_now_ms(), [x](int kind, uint32_t count, int64_t span_ms) {
        lanout_say_suppressed(x, kind, count, span_ms);
    });
    lanout_arm(x);
}

void lanout_tilde_set_reconnect(t_lanout_tilde *x, bool on)
{
    x->reconnect = on ? 1 : 0;
    x->backoff.restart();
    // Something lost and not given up: tried again from now on.
    if (on && x->lost && !x->attempt && !x->connection) {
        lanout_retry_later(x, x->retry_host, x->retry_port, true);
        lanout_arm(x);
    }
}

void lanout_tilde_stop_retries(t_lanout_tilde *x)
{
    x->lost = false;
    x->attempt_is_retry = false;
    x->backoff.restart();
    lanout_arm(x);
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

// A missing port or 0 is the default and a fraction is cut off; what is
// then out of range, or not a number, is refused rather than wrapped into
// 16 bits (it would reach whoever listens on the low 16 bits).
void lanout_tilde_connect(t_lanout_tilde *x, t_symbol *, int argc, t_atom *argv)
{
    t_symbol *host = lanout_sym.empty;
    if (argc > 0) {
        if (argv[0].a_type == A_SYMBOL) {
            host = argv[0].a_w.w_symbol;
        } else if (!(argv[0].a_type == A_FLOAT && argv[0].a_w.w_float == 0)) {
            char what[64];
            lanaudio_atom_text(argv[0], what, sizeof what, true);  // "106536", "-1", "'abc'"
            pd_error(x, "lanout~: connect refused: %s is not a host name (connect <host> <port>, "
                        "the port from %d to %d)",
                     what, LANOUT_PORT_MIN, LANOUT_PORT_MAX);
            return;
        }
    }
    int port = LANOUT_DEFAULT_CONNECT_PORT;
    if (argc > 1 && !(argv[1].a_type == A_FLOAT && argv[1].a_w.w_float == 0)) {
        const bool number = argv[1].a_type == A_FLOAT;
        const int n = number ? lanout_truncate(argv[1].a_w.w_float) : 0;
        if (!number || n < LANOUT_PORT_MIN || n > LANOUT_PORT_MAX) {
            char what[64];
            lanaudio_atom_text(argv[1], what, sizeof what, true);
            pd_error(x, "lanout~: connect refused: port %s is not a port from %d to %d", what,
                     LANOUT_PORT_MIN, LANOUT_PORT_MAX);
            return;
        }
        port = n;
    }
    lanout_tilde_connect_to(x, host, port);
}

// A request of the user's starts the back-off again.
void lanout_tilde_connect_to(t_lanout_tilde *x, t_symbol *s, int port)
{
    if (x->connection) {
        post("lanout~: already connected");
        return;
    }
    t_symbol *host = s == lanout_sym.empty ? lanout_sym.localhost : s;
    x->backoff.restart();
    if (x->attempt) {
        if (host == x->attempt_host && port == x->attempt_port) {
            post("lanout~: already trying to connect");
            return;
        }
        lanout_tilde_abandon_attempt(x);  // a new destination replaces it
    }
    x->host = host;
    x->port = port;
    x->lost = false;
    lanout_start_attempt(x, host, port, false);
}

namespace {

bool lanout_start_attempt(t_lanout_tilde *x, t_symbol *host, int port, bool retry)
{
    const int64_t deadline = connect_now_us() + int64_t{x->connect_timeout_ms} * 1000;
    // The lane outlives the requests (its threads hold up to one lookup);
    // made with the first.
    if (!x->lookups) x->lookups = LookupLane::create("lanout~ connect");
    x->attempt = connect_attempt_start(x->lookups, host->s_name, port, x->transport == Transport::udp,
                                       deadline);
    if (!x->attempt) {
        if (LanoutSay line{x, limit_no_thread, retry || x->reconnect})
            pd_error(x, "lanout~: could not start a connection thread");
        lanout_retry_later(x, host, port, !retry);
        lanout_arm(x);
        return false;
    }
    x->attempt_host = host;
    x->attempt_port = port;
    x->attempt_deadline_us = deadline;
    x->attempt_is_retry = retry;
    clock_delay(x->poll_clock, LANOUT_POLL_MS);
    return true;
}

}  // namespace

}  // namespace lanaudio
