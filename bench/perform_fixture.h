// Senders and receivers made through the host double and driven by calling
// their perform routines directly with the argument words "dsp" produced, so
// that the figures are the routines' own and not the double's dispatch.
#pragma once

#include <vector>

#include "host_double.h"
#include "lanin_tilde.h"
#include "lanout_tilde.h"

using namespace lanaudio;

namespace bench {

// Sets both classes up once (with the host lock, as the host loads them).
void setup_classes();

struct Feed;

// One object with its perform routine's chain entry: w[0] the routine,
// then the words the object handed to dsp_addv.
struct Performer {
    t_object *obj = nullptr;
    std::vector<t_int> words;
    Feed *feed = nullptr;  // a receiver's: the ring this program fills
    t_int *run() { return reinterpret_cast<t_perfroutine>(words[0])(words.data()); }
};

// [lanout~ channels], switched to format (the switch takes one frame) and
// with its inlets filled with a signal in -1.1..1.1 with some specials.
Performer make_sender(int channels, int format, int n);
// [lanin~ port channels] playing from a ring that this program fills, as
// the network thread would, with frames of channels channels in format,
// and its gate open.
Performer make_receiver(int channels, int format, int n);
// Keeps a receiver on its decoding path: the frames it played are put
// back (their headers rewritten, their samples left as they are), so the
// ring never runs dry and refilling costs next to nothing.
void keep_full(t_object *obj);
// [lanin~ port channels] at 48 kHz, fed by a sender on our own clock: a
// simulated steady clock advances one block's time per played block, and
// each frame comes (stamped with that clock, as the network thread stamps
// frames) once the blocks played make it due, a few frames ahead of the
// default threshold. So the plain playout plays without running dry, and
// the adaptive one ("adapt" 1 when `adaptive`) has a stream its loop
// locks on; it is played through for `warmup_blocks` first.
Performer make_flowing_receiver(int channels, int format, int n, bool adaptive, int warmup_blocks);
// One block of such a receiver: the frames due by now, then its playout's
// perform at the simulated time (the routine the object's perform routine
// calls, with the time it would have read from the steady clock).
void play_block(Performer &p);
LaninPlayout &playout_of(const Performer &p);
void destroy(Performer &p);

}  // namespace bench
