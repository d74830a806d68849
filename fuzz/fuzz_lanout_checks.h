// What both lanout~ targets check and feed: the record's frame invariants,
// and inlet signals of a few kinds (silence, a ramp, huge values, NaN and
// infinities).
#pragma once

#include <cmath>

#include "host_double.h"
#include "lanout_tilde.h"

using namespace lanaudio;

// The first fault of the frame under way and its tag, or null. The
// caller holds the host lock.
inline const char *lanout_frame_fault(const t_lanout_tilde *x)
{
    const t_streamtag t = x->tag;
    // A frame under way has somewhere to go; one in the queue belongs to
    // the open connection.
    if ((x->block_index > 0 && !x->frame) || (x->frame_queued && (!x->frame || x->frame == x->frame_buf)))
        return "the frame under way has no room or a wrong one";
    if (t.format != STREAM_FLOAT && t.format != STREAM_16BIT && t.format != STREAM_8BIT)
        return "the tag has a format the sender cannot encode";
    if (t.channels < 0 || t.channels > x->inlets || x->pending_channels < 0 || x->pending_channels > x->inlets)
        return "channels beyond the inlets";
    if (x->blocks_per_frame < 1 || x->block_index < 0 || x->block_index >= x->blocks_per_frame)
        return "block position out of range";
    return nullptr;
}

inline void fuzz_fill_inlets(t_object *obj, int inlets, int n, int kind)
{
    for (int k = 0; k < inlets; k++) {
        float *v = host::in(obj, k);
        for (int j = 0; j < n; j++) {
            switch (kind) {
            case 0: v[j] = 0; break;
            case 1: v[j] = static_cast<float>(j - n / 2) / static_cast<float>(n); break;
            case 2: v[j] = (j & 1 ? -1e30f : 1e30f); break;
            default: v[j] = j & 1 ? NAN : INFINITY; break;
            }
        }
    }
}
