// What lanin~ makes of a frame's tag (in host order), before any of its
// data comes: whether it fits the object, how long its frame is, and the
// room its record takes in the ring.
#pragma once

#include <cstdint>

#include "stream_format.h"

namespace lanaudio {

// Whether the playout decodes frames of this format.
inline bool lanin_playable(int format)
{
    return format == STREAM_FLOAT || format == STREAM_16BIT || format == STREAM_8BIT;
}

// The sample instants per channel a frame of this tag holds: worked out
// from its bytes for the formats that play (0 when they make no length),
// FRAME_SAMPLES for frames without channels and for other formats.
int lanin_frame_samples(const t_streamtag &tag);
// The data bytes of a frame's record: its own for a frame of a known
// length, else at least a whole frame of the tag's channels, so that a
// short one plays zeros after its bytes.
int32_t lanin_record_data(const t_streamtag &tag);
// Whether a tag fits an object of `channels` channels: the input refuses
// any other. One that proves a sender besides: a format that plays, and a
// whole frame of at least one channel.
bool lanin_tag_fits(const t_streamtag &tag, int channels);
bool lanin_tag_proves_sender(const t_streamtag &tag, int channels);

}  // namespace lanaudio
