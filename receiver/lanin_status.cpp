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
    int frames = DEFAULT_BUFFER_FRAMES;
    if (f != 0) {
        const float fraction = !(f > 0) ? 0.0f : f >= 1 ? 1.0f : f;
        frames = static_cast<int>(16.0f * fraction);
        if (frames <= 1) frames = 1;
        if (frames >= RING_FRAMES - 1) frames = RING_FRAMES - 1;
        post("lanin~: set buffer to %g (%d frames)", static_cast<double>(fraction), frames);
    }
    // A frame that is arriving goes on arriving, and counts as the first.
    x->playout->reset(frames);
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
    LaninPlayout &p = *x->playout;
    p.follow();
    const int total = p.history_total();
    const t_streamtag tag = p.tag();
    // The product wraps like the 32-bit arithmetic it stands for.
    const uint32_t bits = static_cast<uint32_t>(stream_sample_bytes(tag.format)) *
                          static_cast<uint32_t>(x->sample_rate) * 8u *
                          static_cast<uint32_t>(static_cast<int32_t>(tag.channels));
    const auto bitrate = static_cast<float>(static_cast<double>(bits) / 1000.0);
    const int overflows = p.overflows(), underflows = p.underflows(), queue = p.queue_size();

    lanin_send_symbol(x, lanin_sym.format, stream_format_symbol(tag.format));
    lanin_send_float(x, lanin_sym.channels, static_cast<float>(tag.channels));
    lanin_send_float(x, lanin_sym.framesize, static_cast<float>(tag.framesize));
    lanin_send_float(x, lanin_sym.bitrate, bitrate);
    lanin_send_float(x, lanin_sym.overflow, static_cast<float>(overflows));
    lanin_send_float(x, lanin_sym.underflow, static_cast<float>(underflows));
    lanin_send_float(x, lanin_sym.queuesize, static_cast<float>(queue));
    lanin_send_float(x, lanin_sym.average, static_cast<float>(total / 10.0));
    if (x->tcp) lanin_send_symbol(x, lanin_sym.ipaddr, x->remote_addr);
}

// The second line tells of the frame being received, as its tag said.
void lanin_tilde_print(t_lanin_tilde *x)
{
    LaninPlayout &p = *x->playout;
    p.follow();
    const RxShared &s = x->net->shared();
    post("lanin~: last size = %d, avg size = %g, %d underflows, %d overflows", p.queue_size(),
         p.history_total() / 10.0, p.underflows(), p.overflows());
    post("lanin~: channels = %d, framesize = %d, packets = %d",
         static_cast<int>(static_cast<int8_t>(s.last_channels.load(std::memory_order_relaxed))),
         static_cast<int>(s.last_framesize.load(std::memory_order_relaxed)), p.frames_received());
}
