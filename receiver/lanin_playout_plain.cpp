#include "lanin_playout_plain.h"

#include <cstddef>
#include <cstring>

#include "stream_block.h"

namespace lanaudio {

namespace {

template <int FORMAT>
void decode(const RxRecord &head, const unsigned char *data, int stream_channels, int first_instant,
            float *const *outs, int n)
{
    constexpr int width = stream_sample_bytes(FORMAT);
    const unsigned char *at =
        data + static_cast<size_t>(first_instant) * static_cast<size_t>(stream_channels) * width;
    stream_decode_block<FORMAT>(head.tag.byteorder, at, stream_channels, n, const_cast<float **>(outs));
}

}  // namespace

void PlainPlayout::silence(float *const *outs, int from, int n) const
{
    for (int k = from; k < channels_; k++) memset(outs[k], 0, static_cast<size_t>(n) * sizeof(float));
}

void PlainPlayout::perform(RxReader &in, float *const *outs, int n) const
{
    RxRing &ring = in.ring();
    FrameQueue::Record r;
    if (in.frames_received() < in.buffer_frames()) {
        silence(outs, 0, n);
        return;
    }
    // Frames that came before the block grew past their length cannot
    // fill a block: they go unplayed.
    bool dropped = false;
    while (ring.front(&r) && rx_record_samples(r) < n) {
        in.take(r);
        dropped = true;
    }
    if (dropped) ring.publish();
    if (!ring.front(&r)) {
        in.underflow();
        silence(outs, 0, n);
        return;
    }
    in.note_fill();

    RxRecord head;
    memcpy(&head, r.data, sizeof head);
    const unsigned char *data = r.data + sizeof(RxRecord);
    // The input stores only frames of 0 to channels channels in a format
    // it decodes; the bounds are kept here too so that no read can leave
    // the record.
    int stream_channels = head.tag.channels;
    if (stream_channels < 0) stream_channels = 0;
    if (stream_channels > channels_) stream_channels = channels_;
    // Playing stands at a whole block of the head frame.
    const int first = in.head_at();
    switch (head.tag.format) {
    case STREAM_FLOAT: decode<STREAM_FLOAT>(head, data, stream_channels, first, outs, n); break;
    case STREAM_16BIT: decode<STREAM_16BIT>(head, data, stream_channels, first, outs, n); break;
    case STREAM_8BIT: decode<STREAM_8BIT>(head, data, stream_channels, first, outs, n); break;
    default: stream_channels = 0; break;
    }
    silence(outs, stream_channels, n);

    const int blocks = head.samples / n > 0 ? head.samples / n : 1;
    if (first / n >= blocks - 1) {
        in.take(r);
        ring.publish();
    } else {
        in.set_head_at(first + n);
    }
}

}  // namespace lanaudio
