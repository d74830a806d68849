// lanout~: the DSP method and the perform routine, which encodes each block
// into the frame being assembled (a whole number of blocks long) and
// commits every completed frame of a connection to the send thread's
// queue. It never waits: a frame that finds the queue full is dropped and
// counted, and its count is used up, so that the receiver reports the gap
// as lost frames.
#include <cstring>
#include <type_traits>

#include "lanout_tilde.h"
#include "pd_multichannel.h"
#include "stream_block.h"

namespace lanaudio {

static_assert(sizeof(t_int) == sizeof(t_sample *), "inlet vectors are read in place from the words");
static_assert(std::is_same_v<t_sample, float>, "the block codecs take 32-bit samples");

namespace {

// At a frame's first block: a record of the queue when a connection is
// open and the queue has room, else the buffer that nobody sends.
void lanout_begin_frame(t_lanout_tilde *x, int format, int channels)
{
    x->frame_connection = x->connection;
    const auto bytes = static_cast<size_t>(lanout_frame_bytes(format, channels, x->frame_samples));
    // Kept across a restart of the same frame, unless a new block size
    // made it longer: reserving again gives up the old room.
    if (x->frame_queued && bytes == x->frame_bytes) return;
    x->frame = nullptr;
    if (x->connection) x->frame = x->sender->queue().reserve(bytes);
    x->frame_queued = x->frame != nullptr;
    x->frame_bytes = bytes;
    if (!x->frame) x->frame = x->frame_buf;
}

void lanout_end_frame(t_lanout_tilde *x, int size)
{
    if (x->connection && x->frame_connection == x->connection) {
        x->frame_count++;
        if (x->frame_queued) {
            t_streamtag tag = x->tag;
            stream_tag_set_sizes(&tag, x->frame_count, size);
            memcpy(x->frame, &tag, sizeof tag);
            x->sender->queue().commit(x->connection);
            x->tag.framesize = size;
        } else {
            x->dropped++;
        }
    }
    x->frame_queued = false;
    x->frame = nullptr;
    x->tag.channels = static_cast<int8_t>(
        x->pending_channels < x->inlet_channels ? x->pending_channels : x->inlet_channels);
    x->tag.format = static_cast<int8_t>(x->pending_format);
    x->frame_length = x->pending_frame_length;
    lanout_frame_geometry(x);
}

// Read in place of channels the inlets do not bring (a host gives every
// input one channel at least, so only against a host that would not).
const t_sample lanout_silence[FRAME_SAMPLES] = {};

// The vectors the perform routine reads, one word each after the block
// size: one per inlet, or on a multichannel host the channels of every
// inlet one after the other, as many as there are inlets (no frame
// carries more).
void lanout_channel_vectors(t_lanout_tilde *x, t_signal **sp, int n)
{
    t_int *vec = x->dsp_args + 2;
    if (!x->multichannel) {
        for (int i = 0; i < x->inlets; i++) vec[i] = reinterpret_cast<t_int>(sp[i]->s_vec);
        return;
    }
    int filled = 0, total = 0;
    for (int i = 0; i < x->inlets; i++) {
        const int channels = pd_signal_channels(sp[i]);
        total += channels;
        for (int c = 0; c < channels && filled < x->inlets; c++)
            vec[filled++] = reinterpret_cast<t_int>(sp[i]->s_vec + static_cast<size_t>(c) * n);
    }
    x->inlet_channels = total < MAX_CHANNELS ? total : MAX_CHANNELS;
    while (filled < x->inlets) vec[filled++] = reinterpret_cast<t_int>(lanout_silence);
}

}  // namespace

void lanout_tilde_dsp(t_lanout_tilde *x, t_signal **sp)
{
    const int n = sp[0]->s_n;
    x->dsp_args[0] = reinterpret_cast<t_int>(x);
    x->dsp_args[1] = n;
    x->sample_rate = lanout_truncate(sp[0]->s_sr);
    lanout_channel_vectors(x, sp, n);
    if (n <= 0 || FRAME_SAMPLES % n != 0) {
        pd_error(x, "lanout~: signal vector size too large (needs to be even divisor of %d)",
                 FRAME_SAMPLES);
        return;
    }
    x->dsp_block_size = n;
    // Said once per block size, not at every rebuild of the DSP chain.
    if (n > x->pending_frame_length && n != x->block_told) {
        post("lanout~: block size %d is longer than frame %d: frames are %d samples long", n,
             x->pending_frame_length, n);
        x->block_told = n;
    }
    if (n != x->block_size) {
        // The frame under way starts again from its first block.
        x->block_size = n;
        x->block_index = 0;
        lanout_frame_geometry(x);
    }
    dsp_addv(lanout_tilde_perform, x->inlets + 2, x->dsp_args);
}

t_int *lanout_tilde_perform(t_int *w)
{
    auto *x = reinterpret_cast<t_lanout_tilde *>(w[1]);
    const int n = static_cast<int>(w[2]);
    t_int *const next = w + x->inlets + 3;
    const int format = x->tag.format;
    const int channels = x->tag.channels;
    const int bytes = stream_sample_bytes(format);

    if (n != x->block_size) {
        // The frame under way starts again from its first block.
        x->block_size = n;
        x->block_index = 0;
        lanout_frame_geometry(x);
    }
    if (x->block_index == 0) lanout_begin_frame(x, format, channels);

    unsigned char *dst = x->frame + sizeof(t_streamtag) +
                         static_cast<size_t>(x->block_index) * static_cast<size_t>(n * channels * bytes);
    // Block b of n samples fills instants b * n .. b * n + n - 1 of the
    // interleaved frame; the format is dispatched once for the block.
    stream_encode_block(format, reinterpret_cast<const t_sample *const *>(&w[3]), channels, n, dst);

    if (x->block_index < x->blocks_per_frame - 1) {
        x->block_index++;
    } else {
        x->block_index = 0;
        lanout_end_frame(x, x->frame_samples * bytes * channels);
    }
    // News from the send thread is told right after this block.
    if (x->sender->has_news()) clock_delay(x->poll_clock, 0);
    return next;
}

}  // namespace lanaudio
