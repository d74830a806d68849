// One connect attempt of lanout~, made on a thread of its own: socket, name
// lookup and connect, within a deadline. The worker touches nothing but
// its attempt: no object, no host call, no lock. The owner (the host's
// scheduler thread) asks whether it is done and takes the result, or
// abandons it at any time; each side drops its reference when it is
// through, and the last one frees the attempt, closing a socket nobody
// took. So nothing ever waits for a worker: a lookup that hangs for
// minutes only keeps its own thread.
#pragma once

#include <atomic>
#include <cstdint>

struct ConnectResult {
    enum Outcome {
        connected,
        no_socket,  // socket() failed with err
        bad_host,   // the name did not resolve
        failed,     // connect() failed with err
        timed_out,  // no connection before the deadline
    } outcome;
    int err;
    bool nodelay_failed;  // TCP: setting no-delay failed (the attempt went on)
    int fd;               // the connected socket (non-blocking) when connected, else -1
};

struct ConnectAttempt;

// Starts the worker; null when it cannot start. The deadline is on the
// steady clock, in microseconds (connect_now_us()).
ConnectAttempt *connect_attempt_start(const char *host, int port, bool datagram,
                                      int64_t deadline_us);
int64_t connect_now_us();
bool connect_attempt_done(const ConnectAttempt *a);
// Once done: the result, whose socket is the caller's from now on.
ConnectResult connect_attempt_take(ConnectAttempt *a);
// The owner's last call on the attempt, done or not.
void connect_attempt_release(ConnectAttempt *a);
