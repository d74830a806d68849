// One connect attempt of lanout~: name lookup, then socket and connect
// within a deadline. A name is looked up on the object's lookup lane
// (lookup_lane.h), which holds one lookup at a time (two while one hangs
// unwanted), so that requests made while a lookup hangs cost no thread
// or socket each; an address in numbers needs none. The socket is made
// once the address is known, and connected on a thread of the attempt's
// own. The workers touch nothing but their attempt: no object, no host
// call, no lock of the object's. The owner (the host's scheduler thread)
// asks whether it is done and takes the result, or abandons it at any
// time; each side drops its reference when it is through, and the last
// one frees the attempt, closing a socket nobody took. So nothing ever
// waits for a worker.
#pragma once

#include <atomic>
#include <cstdint>

namespace lanaudio {

class LookupLane;

struct ConnectResult {
    enum Outcome {
        connected,
        no_socket,  // socket() failed with err
        bad_host,   // the name did not resolve
        failed,     // connect() failed with err
        timed_out,  // no connection before the deadline
        no_thread,  // the name resolved, but no thread could connect
    } outcome;
    int err;
    bool nodelay_failed;  // TCP: setting no-delay failed (the attempt went on)
    int fd;               // the connected socket (non-blocking) when connected, else -1
};

struct ConnectAttempt;

// Starts the attempt, its lookup on `lane` (the object's, for as long as
// the object lives); null when it cannot start. The deadline is on the
// steady clock, in microseconds (connect_now_us()).
ConnectAttempt *connect_attempt_start(LookupLane *lane, const char *host, int port, bool datagram,
                                      int64_t deadline_us);
int64_t connect_now_us();
bool connect_attempt_done(const ConnectAttempt *a);
// Once done: the result, whose socket is the caller's from now on.
ConnectResult connect_attempt_take(ConnectAttempt *a);
// The owner's last call on the attempt, done or not.
void connect_attempt_release(ConnectAttempt *a);

}  // namespace lanaudio
