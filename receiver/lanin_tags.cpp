/*
 * Judges a frame from its tag alone: a playable format with channels gets its length from its
 * bytes, and the record size and the sender's proof build on that length.
 */
#include "lanin_tags.h"

namespace lanaudio {

int lanin_frame_samples(const t_streamtag &tag)
{
    if (!lanin_playable(tag.format) || tag.channels <= 0) return FRAME_SAMPLES;
    return stream_frame_length(tag.framesize, tag.channels, tag.format);
}

int32_t lanin_record_data(const t_streamtag &tag)
{
    if (lanin_playable(tag.format) && tag.channels > 0 && lanin_frame_samples(tag) > 0) return tag.framesize;
    // A playable tag whose bytes make no length lands here too; with no channels, whole is 0 and
    // framesize stands.
    const int32_t whole = FRAME_SAMPLES * stream_sample_bytes(tag.format) * tag.channels;
    return tag.framesize > whole ? tag.framesize : whole;
}

bool lanin_tag_fits(const t_streamtag &tag, int channels)
{
    return tag.channels >= 0 && tag.channels <= channels && tag.framesize >= 0 &&
           tag.framesize <= channels * FRAME_SAMPLES * 4;
}

bool lanin_tag_proves_sender(const t_streamtag &tag, int channels)
{
    return lanin_tag_fits(tag, channels) && lanin_playable(tag.format) && tag.channels > 0 &&
           stream_frame_length(tag.framesize, tag.channels, tag.format) > 0;
}

}  // namespace lanaudio
