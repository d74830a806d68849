// lanin~: the signal path. Each block plays one block of the frame at the
// head of the ring, decoded by that frame's own tag.
#include <cstring>
#include <type_traits>

#include "lanin_tilde.h"
#include "stream_block.h"

static_assert(sizeof(t_int) == sizeof(t_sample *), "outlet vectors are read in place from the words");
static_assert(std::is_same_v<t_sample, float>, "the block codecs give 32-bit samples");

namespace {

void lanin_silence(t_sample **outs, int channels, int n)
{
    for (int k = 0; k < channels; k++) memset(outs[k], 0, static_cast<size_t>(n) * sizeof(t_sample));
}

// One block of a frame of stream_channels interleaved channels in the given
// format; outlets beyond the stream's channels get zeros.
template <int FORMAT>
void lanin_decode(const t_rxframe &slot, int stream_channels, int first_instant, t_sample **outs,
                  int channels, int n)
{
    constexpr int width = stream_sample_bytes(FORMAT);
    const unsigned char *at =
        slot.data + static_cast<size_t>(first_instant) * static_cast<size_t>(stream_channels) * width;
    stream_decode_block<FORMAT>(slot.tag.byteorder, at, stream_channels, n, outs);
    lanin_silence(outs + stream_channels, channels - stream_channels, n);
}

}  // namespace

t_int *lanin_tilde_perform(t_int *w)
{
    auto *x = reinterpret_cast<t_lanin_tilde *>(w[1]);
    const int n = static_cast<int>(w[2]);
    auto **outs = reinterpret_cast<t_sample **>(&w[3]);
    t_int *const next = w + x->channels + 3;
    const t_rxframe &slot = x->ring[x->read_slot];

    if (n != x->block_size) {
        x->block_size = n;
        x->blocks_per_frame = x->frame_samples / n;
        x->block_index = 0;
    }
    if (x->frames_received < x->buffer_frames) {
        lanin_silence(outs, x->channels, n);
        return next;
    }
    if (x->write_slot == x->read_slot) {
        x->underflows++;
        lanin_silence(outs, x->channels, n);
        return next;
    }
    x->fill_history[x->history_index] = (x->write_slot - x->read_slot + RING_FRAMES) % RING_FRAMES;
    x->history_index = (x->history_index + 1) % FILL_HISTORY;

    // The stream input stores only frames of 0 to channels channels; the
    // bound is kept here too so that no read can leave the slot.
    int stream_channels = slot.tag.channels;
    if (stream_channels < 0) stream_channels = 0;
    if (stream_channels > x->channels) stream_channels = x->channels;
    const int first_instant = x->block_index * x->block_size;
    switch (slot.tag.format) {
    case STREAM_FLOAT:
        lanin_decode<STREAM_FLOAT>(slot, stream_channels, first_instant, outs, x->channels, n);
        break;
    case STREAM_16BIT:
        lanin_decode<STREAM_16BIT>(slot, stream_channels, first_instant, outs, x->channels, n);
        break;
    case STREAM_8BIT:
        lanin_decode<STREAM_8BIT>(slot, stream_channels, first_instant, outs, x->channels, n);
        break;
    default:
        if (slot.tag.format == STREAM_MP3)
            post("lanin~: mp3 format not supported");
        else if (slot.tag.format == STREAM_AAC)
            post("lanin~: aac format not supported");
        else
            post("lanin~: unknown format (%d)", static_cast<int>(slot.tag.format));
        // A frame that cannot be played sounds as silence, not as whatever
        // the outlet vectors held.
        lanin_silence(outs, x->channels, n);
        if (x->tcp) clock_delay(x->kick_clock, 0);
        break;
    }

    if (x->block_index >= x->blocks_per_frame - 1) {
        x->block_index = 0;
        x->read_slot = (x->read_slot + 1) % RING_FRAMES;
    } else {
        x->block_index++;
    }
    return next;
}

void lanin_tilde_dsp(t_lanin_tilde *x, t_signal **sp)
{
    const int n = sp[0]->s_n;
    x->dsp_args[0] = reinterpret_cast<t_int>(x);
    x->dsp_args[1] = n;
    x->sample_rate = static_cast<int>(sp[0]->s_sr);
    if (n <= 0 || FRAME_SAMPLES % n != 0) {
        pd_error(x, "lanin~: signal vector size too large (needs to be even divisor of %d)",
                 FRAME_SAMPLES);
        return;
    }
    for (int i = 0; i < x->channels; i++)
        x->dsp_args[2 + i] = reinterpret_cast<t_int>(sp[1 + i]->s_vec);
    dsp_addv(lanin_tilde_perform, x->channels + 2, x->dsp_args);
}
