// lanin~: the start threshold, restarting the ring, and the status reports.
#include <cstring>

#include "lanin_tilde.h"
#include "stream_symbols.h"

t_lanin_symbols lanin_sym;

void lanin_tilde_intern_symbols()
{
    lanin_sym.format = gensym("format");
    lanin_sym.channels = gensym("channels");
    lanin_sym.framesize = gensym("framesize");
    lanin_sym.bitrate = gensym("bitrate");
    lanin_sym.overflow = gensym("overflow");
    lanin_sym.underflow = gensym("underflow");
    lanin_sym.queuesize = gensym("queuesize");
    lanin_sym.average = gensym("average");
    lanin_sym.ipaddr = gensym("ipaddr");
    stream_intern_symbols();
    lanin_sym.empty = gensym("");
}

// f is the threshold as a fraction of the 16-slot ring; 0 means the default.
void lanin_tilde_reset(t_lanin_tilde *x, t_floatarg f)
{
    // A frame that is arriving goes on arriving, into slot 0 with what has
    // come of it so far: dropping its framing would make the rest of its
    // bytes be read as tags (TCP: the stream desynchronises and plays
    // garbage) or its data datagram be taken for a tag (UDP).
    if (x->write_slot != 0 && (x->tag_fill > 0 || x->bytes_left > 0)) {
        t_rxframe &from = x->ring[x->write_slot], &to = x->ring[0];
        to.tag = from.tag;
        if (x->bytes_left > 0) memcpy(to.data, from.data, static_cast<size_t>(from.tag.framesize - x->bytes_left));
    }
    x->frames_received = 0;
    x->write_slot = 0;
    x->read_slot = 0;
    x->block_index = 0;
    x->blocks_per_frame = x->frame_samples / x->block_size;
    for (int &fill : x->fill_history) fill = x->buffer_frames;
    x->history_index = 0;
    if (f == 0) {
        x->buffer_frames = DEFAULT_BUFFER_FRAMES;
    } else {
        const float fraction = !(f > 0) ? 0.0f : f >= 1 ? 1.0f : f;
        int frames = static_cast<int>(16.0f * fraction);
        if (frames <= 1) frames = 1;
        if (frames >= RING_FRAMES - 1) frames = RING_FRAMES - 1;
        x->buffer_frames = frames;
        post("lanin~: set buffer to %g (%d frames)", static_cast<double>(fraction), frames);
    }
    x->underflows = 0;
    x->overflows = 0;
}

static int lanin_queue_size(const t_lanin_tilde *x)
{
    return (x->write_slot - x->read_slot + RING_FRAMES) % RING_FRAMES;
}

static int lanin_history_total(const t_lanin_tilde *x)
{
    int total = 0;
    for (int fill : x->fill_history) total += fill;
    return total;
}

static void lanin_send_float(t_lanin_tilde *x, t_symbol *selector, float value)
{
    t_atom a;
    SETFLOAT(&a, value);
    outlet_anything(x->info_outlet, selector, 1, &a);
}

static void lanin_send_symbol(t_lanin_tilde *x, t_symbol *selector, t_symbol *value)
{
    t_atom a;
    SETSYMBOL(&a, value);
    outlet_anything(x->info_outlet, selector, 1, &a);
}

void lanin_tilde_info(t_lanin_tilde *x)
{
    const int total = lanin_history_total(x);
    const t_streamtag &tag = x->ring[x->read_slot].tag;
    // The product wraps like the 32-bit arithmetic it stands for.
    const uint32_t bits = static_cast<uint32_t>(stream_sample_bytes(tag.format)) *
                          static_cast<uint32_t>(x->sample_rate) * 8u *
                          static_cast<uint32_t>(static_cast<int32_t>(tag.channels));
    const auto bitrate = static_cast<float>(static_cast<double>(bits) / 1000.0);

    lanin_send_symbol(x, lanin_sym.format, stream_format_symbol(tag.format));
    lanin_send_float(x, lanin_sym.channels, static_cast<float>(tag.channels));
    lanin_send_float(x, lanin_sym.framesize, static_cast<float>(tag.framesize));
    lanin_send_float(x, lanin_sym.bitrate, bitrate);
    lanin_send_float(x, lanin_sym.overflow, static_cast<float>(x->overflows));
    lanin_send_float(x, lanin_sym.underflow, static_cast<float>(x->underflows));
    lanin_send_float(x, lanin_sym.queuesize, static_cast<float>(lanin_queue_size(x)));
    lanin_send_float(x, lanin_sym.average, static_cast<float>(total / 10.0));
    if (x->tcp) lanin_send_symbol(x, lanin_sym.ipaddr, x->remote_addr);
}

void lanin_tilde_print(t_lanin_tilde *x)
{
    const t_streamtag &tag = x->ring[x->write_slot].tag;
    post("lanin~: last size = %d, avg size = %g, %d underflows, %d overflows", lanin_queue_size(x),
         lanin_history_total(x) / 10.0, x->underflows, x->overflows);
    post("lanin~: channels = %d, framesize = %d, packets = %d", static_cast<int>(tag.channels),
         static_cast<int>(tag.framesize), x->frames_received);
}
