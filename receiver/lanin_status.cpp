// lanin~: the start threshold (kept across new clients and receive
// errors until the next reset), restarting the ring, and the status reports.
#include <cmath>
#include <cstring>

#include "lanin_tilde.h"
#include "stream_symbols.h"

namespace lanaudio {

t_lanin_symbols lanin_sym;

void lanin_tilde_intern_symbols()
{
    lanin_sym.format = gensym("format");
    lanin_sym.channels = gensym("channels");
    lanin_sym.framesize = gensym("framesize");
    lanin_sym.bitrate = gensym("bitrate");
    lanin_sym.overflow = gensym("overflow");
    lanin_sym.skipped = gensym("skipped");
    lanin_sym.ratio = gensym("ratio");
    lanin_sym.rate = gensym("rate");
    lanin_sym.adapt = gensym("adapt");
    lanin_sym.underflow = gensym("underflow");
    lanin_sym.queuesize = gensym("queuesize");
    lanin_sym.average = gensym("average");
    lanin_sym.ipaddr = gensym("ipaddr");
    lanin_sym.target = gensym("target");
    lanin_sym.latency = gensym("latency");
    stream_intern_symbols();
    lanin_sym.empty = gensym("");
    lanin_sym.refused = gensym("refused");
}

// f is the threshold as a fraction of the ring's RING_FRAMES slots; 0 means
// the default. Below 0, or no number at all (NaN), is refused: nothing
// changes.
void lanin_tilde_reset(t_lanin_tilde *x, t_floatarg f)
{
    if (std::isnan(f) || f < 0) {
        pd_error(x, "lanin~: buffer %g refused: a fraction from 0 to 1 of the buffer (0: the default "
                    "of %d frames), the threshold stays %d frames",
                 static_cast<double>(f), DEFAULT_BUFFER_FRAMES, x->playout->buffer_frames());
        return;
    }
    int frames = DEFAULT_BUFFER_FRAMES;
    const float fraction = !(f > 0) ? 0.0f : f >= 1 ? 1.0f : f;
    if (f != 0) {
        frames = static_cast<int>(static_cast<float>(RING_FRAMES) * fraction);
        if (frames <= 1) frames = 1;
        if (frames >= RING_FRAMES - 1) frames = RING_FRAMES - 1;
    }
    // A frame that is arriving goes on arriving, and counts as the first.
    x->playout->reset(frames);
    x->user_frames = f != 0 ? frames : 0;
    x->user_latency_ms = 0;
    // Told once it holds: a frame that comes after the line is kept.
    if (f != 0) post("lanin~: set buffer to %g (%d frames)", static_cast<double>(fraction), frames);
}

// The threshold as a time; the frames it makes follow the stream's length.
void lanin_tilde_latency(t_lanin_tilde *x, t_symbol *, int argc, t_atom *argv)
{
    const float ms = argc == 1 && argv[0].a_type == A_FLOAT ? argv[0].a_w.w_float : 0.0f;
    if (!(ms > 0) || ms > 1e9f) {
        pd_error(x, "lanin~: latency needs one time in milliseconds above 0");
        return;
    }
    LaninPlayout &p = *x->playout;
    p.reset_latency(static_cast<double>(ms));
    x->user_latency_ms = static_cast<double>(ms);
    post("lanin~: set latency to %g ms (%d frames of %d samples)", static_cast<double>(ms),
         p.buffer_frames(), p.frame_length());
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
    const double target = p.target_ms(), latency = p.latency_ms();

    lanin_send_symbol(x, lanin_sym.format, stream_format_symbol(tag.format));
    lanin_send_float(x, lanin_sym.channels, static_cast<float>(tag.channels));
    lanin_send_float(x, lanin_sym.framesize, static_cast<float>(tag.framesize));
    lanin_send_float(x, lanin_sym.bitrate, bitrate);
    lanin_send_float(x, lanin_sym.overflow, static_cast<float>(overflows));
    lanin_send_float(x, lanin_sym.underflow, static_cast<float>(underflows));
    lanin_send_float(x, lanin_sym.queuesize, static_cast<float>(queue));
    lanin_send_float(x, lanin_sym.average, static_cast<float>(total / static_cast<double>(FILL_HISTORY)));
    if (x->transport == Transport::tcp) lanin_send_symbol(x, lanin_sym.ipaddr, x->remote_addr);
    lanin_send_float(x, lanin_sym.target, static_cast<float>(target));
    lanin_send_float(x, lanin_sym.latency, static_cast<float>(latency));
    // The adaptive playout's own, after everything the plain one tells.
    if (p.adaptive()) {
        lanin_send_float(x, lanin_sym.adapt, 1);
        lanin_send_float(x, lanin_sym.skipped, static_cast<float>(p.skipped()));
        lanin_send_float(x, lanin_sym.ratio, static_cast<float>(p.ratio()));
        lanin_send_float(x, lanin_sym.rate, static_cast<float>(p.rate()));
    }
    // Last of all, once an allow list was set: connections (TCP) or
    // datagrams (UDP) from hosts not allowed.
    if (x->allow_on || lanin_tilde_refused(x) != 0)
        lanin_send_float(x, lanin_sym.refused, static_cast<float>(lanin_tilde_refused(x)));
}

// Adaptive playout on or off. On, it starts once the threshold waits
// (most often at once); off, the plain playout goes on from where it was.
void lanin_tilde_adapt(t_lanin_tilde *x, t_floatarg on)
{
    LaninPlayout &p = *x->playout;
    if (std::isnan(on)) {
        pd_error(x, "lanin~: adapt %g refused: 1 turns the adaptive playout on, 0 off (it stays %s)",
                 static_cast<double>(on), p.adaptive() ? "on" : "off");
        return;
    }
    const bool want = on != 0;
    if (want == p.adaptive()) return;
    if (!p.set_adaptive(want)) {
        pd_error(x, "lanin~: out of memory");
        return;
    }
    post("lanin~: adaptive playout %s", want ? "on" : "off");
}

void lanin_tilde_setuptick(t_lanin_tilde *x)
{
    if (!x->playout->setup_resampler()) pd_error(x, "lanin~: out of memory");
}

// The second line tells of the frame being received, as its tag said;
// the third of the threshold and what waits, in time.
void lanin_tilde_print(t_lanin_tilde *x)
{
    LaninPlayout &p = *x->playout;
    p.follow();
    const RxRing &ring = x->net->ring();
    post("lanin~: last size = %d, avg size = %g, %d underflows, %d overflows", p.queue_size(),
         p.history_total() / static_cast<double>(FILL_HISTORY), p.underflows(), p.overflows());
    post("lanin~: channels = %d, framesize = %d, packets = %d",
         static_cast<int>(static_cast<int8_t>(ring.last_channels())),
         static_cast<int>(ring.last_framesize()), p.frames_received());
    post("lanin~: target = %g ms, latency = %g ms", p.target_ms(), p.latency_ms());
    if (p.adaptive())
        post("lanin~: adaptive, ratio = %.6f, rate = %.1f Hz, %d frames skipped", p.ratio(), p.rate(),
             p.skipped());
    lanin_tilde_print_access(x);
}

}  // namespace lanaudio
