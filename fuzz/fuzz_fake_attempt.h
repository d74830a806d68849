// A stand-in for lanout~'s connect worker (sender/lanout_attempt.h) in the
// fast sender target: no thread, no socket call, no name lookup. Each
// attempt ends the way the input said beforehand, at once or when the
// input resolves it, and its deadline runs on a clock the input moves.
// A connection that comes up is one end of a local socket pair, whose
// other end the target holds, so no traffic leaves the process.
#pragma once

#include <cstdint>

#include "lanout_attempt.h"

using namespace lanaudio;

namespace fake_attempt {

enum Plan : uint8_t {
    connect_now,   // done at once: connected
    no_socket,     // done at once: socket() failed
    bad_host,      // done at once: the name did not resolve
    refused,       // done at once: connect() failed
    hang,          // never done: the owner's deadline ends it
    later,         // done when resolve() says how
    cannot_start,  // no worker: start returns null
    plans
};

// How the next attempts go, until set again; `err` for the failures.
void plan(Plan p, int err);
// An attempt planned `later` ends now: connected or refused.
void resolve(bool connect);
// The steady clock the owner reads (connect_now_us()).
void advance_us(int64_t us);
int64_t now_us();

// Attempts started and not yet released by their owner.
int live();
// Where the last one went.
const char *last_host();
int last_port();
bool last_datagram();
// The target's end of the last pair handed out, -1 once closed.
int peer();
void close_peer();

}  // namespace fake_attempt
