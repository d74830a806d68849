// lanout~: the record, creation and destruction, the control messages
// other than "connect", and setup.
#include <cstdio>
#include <cstring>
#include <new>

#include "descriptors.h"
#include "lanout_tilde.h"
#include "lookup_lane.h"
#include "pd_args.h"
#include "pd_multichannel.h"
#include "stream_symbols.h"

namespace lanaudio {

static t_class *lanout_tilde_class;
t_lanout_symbols lanout_sym;

// ---------------------------------------------------------------- messages

// Abandons an attempt under way (its worker ends on its own), stops the
// tries of "reconnect 1" and closes an open connection.
void lanout_tilde_disconnect(t_lanout_tilde *x)
{
    lanout_tilde_abandon_attempt(x);
    if (x->connection) {
        lanout_tilde_end_connection(x);
        outlet_float(x->conn_outlet, 0);
    }
    lanout_tilde_stop_retries(x);
}

static void lanout_tilde_float(t_lanout_tilde *x, t_floatarg f)
{
    if (f == 0)
        lanout_tilde_disconnect(x);
    else
        lanout_tilde_connect_to(x, x->host, x->port);
}

// "reconnect 1": a connection that drops or an attempt that fails is tried
// again until "disconnect"; "reconnect 0" stops the tries (an attempt
// under way goes on).
static void lanout_tilde_reconnect(t_lanout_tilde *x, t_floatarg f)
{
    const bool on = f != 0;
    post("lanout~: reconnect set to %d", on ? 1 : 0);
    lanout_tilde_set_reconnect(x, on);
}

// Stores the host for the next request and makes one, which an open
// connection or an attempt under way refuses.
static void lanout_tilde_host(t_lanout_tilde *x, t_symbol *s)
{
    x->host = s == lanout_sym.empty ? lanout_sym.localhost : s;
    lanout_tilde_connect_to(x, x->host, x->port);
}

// ------------------------------------------- frame length and datagrams

static const char *lanout_format_name(int format)
{
    return format == STREAM_16BIT ? "16bit" : format == STREAM_8BIT ? "8bit" : "float";
}

// The length frames of this setting take with the blocks DSP gives.
static int lanout_frame_in_use(const t_lanout_tilde *x, int length)
{
    return length > x->dsp_block_size ? length : x->dsp_block_size;
}

static long lanout_data_bytes(int samples, int channels, int format)
{
    return long{samples} * channels * stream_sample_bytes(format);
}

// Over UDP a frame's data is one datagram.
static bool lanout_fits(const t_lanout_tilde *x, int samples, int channels, int format)
{
    return x->transport != Transport::udp ||
           lanout_data_bytes(samples, channels, format) <= UDP_DATA_MAX;
}

// The most channels whose frames of `samples` fit a datagram.
static int lanout_fitting_channels(int samples, int format)
{
    const long n = UDP_DATA_MAX / lanout_data_bytes(samples, 1, format);
    return n < MAX_CHANNELS ? static_cast<int>(n) : MAX_CHANNELS;
}

// The longest frame of `channels` that fits a datagram at the block size
// in use, or 0 when none does.
static int lanout_fitting_frame(const t_lanout_tilde *x, int channels, int format)
{
    for (int n = FRAME_SAMPLES; n >= x->dsp_block_size; n /= 2)
        if (lanout_data_bytes(n, channels, format) <= UDP_DATA_MAX) return n;
    return 0;
}

// "16 channels of float in frames of 1024 (65536 bytes, a datagram holds
// 65507)", for the lines that say a combination does not fit a datagram.
static void lanout_describe(char *buf, size_t size, int samples, int channels, int format)
{
    snprintf(buf, size, "%d channel%s of %s in frames of %d (%ld bytes, a datagram holds %d)",
             channels, channels == 1 ? "" : "s", lanout_format_name(format), samples,
             lanout_data_bytes(samples, channels, format), UDP_DATA_MAX);
}

// A message whose setting would make frames too big for a datagram is
// refused with what does fit: the longest frame for "frame" (when one
// does), else the most channels.
static bool lanout_refuse_unfit(t_lanout_tilde *x, const char *what, bool suggest_frame,
                                int samples, int channels, int format)
{
    if (lanout_fits(x, samples, channels, format)) return false;
    char combo[160], fits[64];
    lanout_describe(combo, sizeof combo, samples, channels, format);
    const int frame = suggest_frame ? lanout_fitting_frame(x, channels, format) : 0;
    if (frame > 0)
        snprintf(fits, sizeof fits, "frame %d fits", frame);
    else
        snprintf(fits, sizeof fits, "%d channels fit", lanout_fitting_channels(samples, format));
    pd_error(x, "lanout~: %s refused: %s do not fit a datagram: %s", what, combo, fits);
    return true;
}

// A frame length: a power of two from the block size up to FRAME_SAMPLES.
// `what` names the message or flag for the error.
static bool lanout_frame_arg(t_lanout_tilde *x, const char *what, t_floatarg f, int *length)
{
    const int n = lanout_truncate(f);
    if (static_cast<t_floatarg>(n) != f || !stream_frame_length_ok(n) || n < x->dsp_block_size) {
        pd_error(x, "lanout~: %s needs a power of two from %d to %d, not %g", what,
                 x->dsp_block_size, FRAME_SAMPLES, static_cast<double>(f));
        return false;
    }
    *length = n;
    return true;
}

// Takes effect at the next frame boundary, like "format" and "channels".
static void lanout_tilde_frame(t_lanout_tilde *x, t_floatarg f)
{
    int n;
    if (!lanout_frame_arg(x, "frame", f, &n)) return;
    char what[32];
    snprintf(what, sizeof what, "frame %d", n);
    if (lanout_refuse_unfit(x, what, true, n, x->pending_channels, x->pending_format)) return;
    x->pending_frame_length = n;
    x->block_told = 0;
    post("lanout~: frame set to %d", n);
}

// A frame carries at most one channel per inlet (on a multichannel host:
// as many as the inlets, whichever bring them): larger counts are limited
// (and said to be); a count no frame can carry is refused. The line says
// how many are sent, which the inlets may also limit.
static void lanout_tilde_channels(t_lanout_tilde *x, t_floatarg f)
{
    if (!(f >= 0 && f <= MAX_CHANNELS)) {
        pd_error(x, "lanout~: channels %g refused (0 to %d): channels stay %d",
                 static_cast<double>(f), MAX_CHANNELS, x->pending_channels);
        return;
    }
    int n = lanout_truncate(f);
    const int asked = n;
    if (n > x->inlets) n = x->inlets;
    char what[32];
    snprintf(what, sizeof what, "channels %d", n);
    if (lanout_refuse_unfit(x, what, false, lanout_frame_in_use(x, x->pending_frame_length), n,
                            x->pending_format))
        return;
    x->pending_channels = n;
    post("lanout~: channels set to %d", n < x->inlet_channels ? n : x->inlet_channels);
    if (asked > n)
        post("lanout~: channels %d is more than the inlets: %d channel%s sent", asked, n,
             n == 1 ? " is" : "s are");
    if (asked > n && x->multichannel)
        post("lanout~: [lanout~ %d] sends %d channels at most, from one inlet or several", n, n);
}

static void lanout_tilde_format(t_lanout_tilde *x, t_symbol *s, t_floatarg)
{
    const char *name = s->s_name;
    int format = 0;
    if (!strncmp(name, "float", 5))
        format = STREAM_FLOAT;
    else if (!strncmp(name, "16bit", 5))
        format = STREAM_16BIT;
    else if (!strncmp(name, "8bit", 4))
        format = STREAM_8BIT;
    else if (!strncmp(name, "mp3", 3)) {
        pd_error(x, "lanout~: not compiled with mp3 support");
        return;
    } else if (!strncmp(name, "aac", 3)) {
        pd_error(x, "lanout~: not compiled with aac support");
        return;
    } else {
        pd_error(x, "lanout~: unknown format '%s' (use float, 16bit or 8bit)", name);
        return;
    }
    char what[32];
    snprintf(what, sizeof what, "format %s", lanout_format_name(format));
    if (lanout_refuse_unfit(x, what, false, lanout_frame_in_use(x, x->pending_frame_length),
                            x->pending_channels, format))
        return;
    x->pending_format = format;
    post("lanout~: format set to %s", name);
}

static void lanout_tilde_info(t_lanout_tilde *x)
{
    t_streamtag tag = x->tag;
    stream_tag_to_host(&tag);
    // Multiplied as unsigned 32-bit values: a wrap stays defined.
    const uint32_t bits = static_cast<uint32_t>(stream_sample_bytes(tag.format)) *
                          static_cast<uint32_t>(x->sample_rate) * 8u *
                          static_cast<uint32_t>(tag.channels);
    t_atom a;
    SETSYMBOL(&a, stream_format_symbol(tag.format));
    outlet_anything(x->info_outlet, lanout_sym.format, 1, &a);
    SETFLOAT(&a, tag.channels);
    outlet_anything(x->info_outlet, lanout_sym.channels, 1, &a);
    SETFLOAT(&a, static_cast<t_float>(tag.framesize));
    outlet_anything(x->info_outlet, lanout_sym.framesize, 1, &a);
    SETFLOAT(&a, static_cast<t_float>(bits / 1000.0));
    outlet_anything(x->info_outlet, lanout_sym.bitrate, 1, &a);
    SETSYMBOL(&a, x->host);
    outlet_anything(x->info_outlet, lanout_sym.ipaddr, 1, &a);
    SETFLOAT(&a, static_cast<t_float>(x->dropped));
    outlet_anything(x->info_outlet, lanout_sym.dropped, 1, &a);
    SETFLOAT(&a, static_cast<t_float>(x->frame_samples));
    outlet_anything(x->info_outlet, lanout_sym.frame, 1, &a);
    // Only once asked for: a patch that never asks for reconnecting
    // gets no line about it.
    if (x->reconnect) {
        SETFLOAT(&a, 1);
        outlet_anything(x->info_outlet, lanout_sym.reconnect, 1, &a);
    }
}

// Milliseconds above 0 for a timeout, or an error naming the message.
static bool lanout_timeout_arg(t_lanout_tilde *x, const char *what, t_floatarg f, int *ms)
{
    if (!(f >= 1)) {
        pd_error(x, "lanout~: %s needs a time in milliseconds, 1 or more", what);
        return false;
    }
    *ms = lanout_truncate(f);
    post("lanout~: %s set to %d ms", what, *ms);
    return true;
}

// How long a send may make no progress before the connection is dropped.
static void lanout_tilde_sendtimeout(t_lanout_tilde *x, t_floatarg f)
{
    if (lanout_timeout_arg(x, "sendtimeout", f, &x->send_timeout_ms))
        x->sender->set_timeout_ms(x->send_timeout_ms);
}

// How long a connect attempt may take, from the next request on.
static void lanout_tilde_connecttimeout(t_lanout_tilde *x, t_floatarg f)
{
    lanout_timeout_arg(x, "connecttimeout", f, &x->connect_timeout_ms);
}

// ---------------------------------------------------- creation, destruction

// Copes with a half-built object, so that a failed creation can go through
// pd_free: what may be missing is checked before it is released (creation
// makes the clock before anything can fail). Nothing here waits: a worker
// or a send thread still at work ends and frees itself.
static void lanout_tilde_free(t_lanout_tilde *x)
{
    if (x->sender) {
        lanout_tilde_disconnect(x);
        x->sender->release();
    }
    lanout_tilde_abandon_attempt(x);
    if (x->lookups) x->lookups->release();
    if (x->frame_buf) freebytes(x->frame_buf, static_cast<size_t>(x->frame_buf_size));
    if (x->dsp_args)
        freebytes(x->dsp_args, static_cast<size_t>(x->inlets + 3) * sizeof(t_int));
    clock_free(x->poll_clock);
    x->limit.~RateLimit();
    x->backoff.~LanoutBackoff();
}

static bool lanout_is_udp_flag(const char *name)
{
    return !strcmp(name, "-u") || !strcmp(name, "-udp");
}

// The flags before the positional arguments, in any order: f(name, value)
// for each, value the number after a -frame (null without one). Returns
// where the positional arguments start.
template <class F>
static int lanout_each_flag(int argc, const t_atom *argv, F &&f)
{
    int i = 0;
    for (; i < argc && lanaudio_is_flag(argv[i]); i++) {
        const char *name = argv[i].a_w.w_symbol->s_name;
        const bool takes_value = !strcmp(name, "-frame") && i + 1 < argc && argv[i + 1].a_type == A_FLOAT;
        f(name, takes_value ? &argv[++i] : nullptr);
    }
    return i;
}

// The flags once the object is made (the transport was taken before); an
// unknown one is named and skipped.
static void lanout_flags(t_lanout_tilde *x, int argc, const t_atom *argv)
{
    lanout_each_flag(argc, argv, [x](const char *name, const t_atom *value) {
        if (lanout_is_udp_flag(name)) return;
        if (!strcmp(name, "-reconnect")) {
            x->reconnect = 1;
        } else if (strcmp(name, "-frame") != 0) {
            pd_error(x, "lanout~: unknown flag %s", name);
        } else if (value) {
            int n;
            if (lanout_frame_arg(x, "-frame", value->a_w.w_float, &n)) x->frame_length = n;
        } else {
            pd_error(x, "lanout~: -frame needs a power of two from %d to %d", x->dsp_block_size,
                     FRAME_SAMPLES);
        }
    });
}

// The inlets for a channel count: 0 (or none) is 1, so that an object
// without arguments is a mono sender; what is out of 1..MAX_CHANNELS
// otherwise is clamped, and said to be (a plain post: the host prints
// other levels to stderr with a prefix).
static int lanout_inlets(t_floatarg f)
{
    const int n = lanout_truncate(f);
    const int inlets = n < 1 ? 1 : n > MAX_CHANNELS ? MAX_CHANNELS : n;
    if (f != 0 && inlets != n)
        post("lanout~: warning: channels %g out of range (1 to %d): clamped to %d",
             static_cast<double>(f), MAX_CHANNELS, inlets);
    return inlets;
}

// [lanout~ -u -frame N channels udp]: the leading flags, then the inlets
// and whether to send over UDP. Both are numbers that default to 0 as they
// always did; the second may also be the word udp.
static void *lanout_tilde_new(t_symbol *, int argc, t_atom *argv)
{
    bool udp = false;
    const int first = lanout_each_flag(argc, argv, [&udp](const char *name, const t_atom *) {
        if (lanout_is_udp_flag(name)) udp = true;
    });
    t_floatarg fchannels = 0;
    for (int i = first; i < argc && i < first + 2; i++) {
        if (argv[i].a_type == A_FLOAT) {
            if (i == first)
                fchannels = argv[i].a_w.w_float;
            else if (argv[i].a_w.w_float != 0)
                udp = true;
            continue;
        }
        if (i == first + 1 && lanaudio_is_symbol(argv[i], "udp")) {
            udp = true;
            continue;
        }
        const char *name = argv[i].a_type == A_SYMBOL ? argv[i].a_w.w_symbol->s_name : "?";
        pd_error(nullptr, "lanout~: bad creation argument '%s' (channels and udp are numbers)",
                 name);
        pd_error(nullptr, "lanout~: the arguments are [lanout~ -u -frame N channels udp]: the "
                          "flags first, then channels 1 to %d, then 1 or udp to send over UDP",
                 MAX_CHANNELS);
        return nullptr;
    }

    // pd_new zeroes the record; its C++ members are made here, before
    // anything can fail, and destroyed in lanout_tilde_free.
    auto *x = reinterpret_cast<t_lanout_tilde *>(pd_new(lanout_tilde_class));
    new (&x->backoff) LanoutBackoff();
    new (&x->limit) RateLimit();

    const int inlets = lanout_inlets(fchannels);
    x->inlets = inlets;
    x->multichannel = pd_multichannel();
    x->inlet_channels = inlets;
    for (int i = 1; i < inlets; i++) inlet_new(&x->x_obj, &x->x_obj.ob_pd, &s_signal, &s_signal);
    x->conn_outlet = outlet_new(&x->x_obj, &s_float);
    x->info_outlet = outlet_new(&x->x_obj, &s_list);
    x->poll_clock = clock_new(x, pd_method(lanout_tilde_poll));

    x->dsp_args =
        static_cast<t_int *>(getbytes(static_cast<size_t>(inlets + 3) * sizeof(t_int)));
    // The object is freed right away: no error is tied to it.
    if (!x->dsp_args) {
        pd_error(nullptr, "lanout~: out of memory");
        pd_free(&x->x_obj.ob_pd);
        return nullptr;
    }

    x->host = lanout_sym.localhost;
    x->port = LANOUT_DEFAULT_PORT;
    x->transport = udp ? Transport::udp : Transport::tcp;
    x->send_timeout_ms = LANOUT_SEND_TIMEOUT_MS;
    x->connect_timeout_ms = LANOUT_CONNECT_TIMEOUT_MS;

    x->pending_format = STREAM_FLOAT;
    x->tag.format = STREAM_FLOAT;
    x->pending_channels = inlets;
    x->tag.channels = static_cast<int8_t>(inlets);
    x->tag.byteorder = STREAM_LITTLE_ENDIAN;

    x->block_size = LANOUT_DEFAULT_BLOCK;
    x->dsp_block_size = LANOUT_DEFAULT_BLOCK;
    x->frame_length = FRAME_SAMPLES;
    lanout_flags(x, first, argv);
    x->pending_frame_length = x->frame_length;
    lanout_frame_geometry(x);
    x->block_index = 0;
    // Creation refuses nothing, so that every saved patch loads: a frame
    // too big for a datagram is only pointed out.
    if (!lanout_fits(x, x->frame_samples, inlets, STREAM_FLOAT)) {
        char combo[160];
        lanout_describe(combo, sizeof combo, x->frame_samples, inlets, STREAM_FLOAT);
        const int frame = lanout_fitting_frame(x, inlets, STREAM_FLOAT);
        char frame_fits[32] = "";
        if (frame > 0) snprintf(frame_fits, sizeof frame_fits, " or frame %d", frame);
        post("lanout~: %s will not fit a datagram: %d channels%s would", combo,
             lanout_fitting_channels(x->frame_samples, STREAM_FLOAT), frame_fits);
    }

    x->frame_buf_size = lanout_frame_bytes(STREAM_FLOAT, inlets);
    x->frame_buf = static_cast<unsigned char *>(getbytes(static_cast<size_t>(x->frame_buf_size)));
    if (!x->frame_buf) {
        pd_error(nullptr, "lanout~: out of memory");
        pd_free(&x->x_obj.ob_pd);
        return nullptr;
    }
    // Room for a stalled receiver's LANOUT_QUEUE_SAMPLES in frames of any
    // length from LANOUT_DEFAULT_BLOCK up, and the one being assembled.
    size_t queue = 0;
    for (int n = LANOUT_DEFAULT_BLOCK; n <= FRAME_SAMPLES; n *= 2) {
        const size_t need = FrameQueue::capacity_for(
            static_cast<size_t>(LANOUT_QUEUE_SAMPLES / n),
            static_cast<size_t>(lanout_frame_bytes(STREAM_FLOAT, inlets, n)));
        if (need > queue) queue = need;
    }
    x->sender = SendChannel::start(queue, x->transport);
    if (!x->sender) {
        pd_error(nullptr, "lanout~: could not start a send thread");
        pd_free(&x->x_obj.ob_pd);
        return nullptr;
    }
    return x;
}

// -------------------------------------------------------------------- setup

void lanout_tilde_setup(void)
{
    // Multichannel connections where the host has them; elsewhere a class
    // of one signal per inlet.
    pd_multichannel_detect();
    lanout_tilde_class = class_new(gensym("lanout~"), pd_newmethod(lanout_tilde_new),
                                   pd_method(lanout_tilde_free), sizeof(t_lanout_tilde),
                                   pd_multichannel_class_flag(), A_GIMME, A_NULL);
    class_addmethod(lanout_tilde_class, nullfn, &s_signal, A_NULL);
    // A_CANT: only the host may call it, with its signal records; a "dsp"
    // typed into a message box is refused instead of passing garbage.
    class_addmethod(lanout_tilde_class, pd_method(lanout_tilde_dsp), gensym("dsp"), A_CANT,
                    A_NULL);
    class_doaddfloat(lanout_tilde_class, pd_method(lanout_tilde_float));
    class_addbang(lanout_tilde_class, pd_method(lanout_tilde_info));
    // A_GIMME: a port given as a word is refused with the range, not by the
    // host's generic complaint.
    class_addmethod(lanout_tilde_class, pd_method(lanout_tilde_connect), gensym("connect"),
                    A_GIMME, A_NULL);
    class_addmethod(lanout_tilde_class, pd_method(lanout_tilde_disconnect),
                    gensym("disconnect"), A_NULL);
    class_addmethod(lanout_tilde_class, pd_method(lanout_tilde_channels), gensym("channels"),
                    A_FLOAT, A_NULL);
    class_addmethod(lanout_tilde_class, pd_method(lanout_tilde_format), gensym("format"),
                    A_SYMBOL, A_DEFFLOAT, A_NULL);
    class_addmethod(lanout_tilde_class, pd_method(lanout_tilde_host), gensym("host"), A_DEFSYM,
                    A_NULL);
    class_addmethod(lanout_tilde_class, pd_method(lanout_tilde_frame), gensym("frame"), A_FLOAT,
                    A_NULL);
    class_addmethod(lanout_tilde_class, pd_method(lanout_tilde_sendtimeout),
                    gensym("sendtimeout"), A_FLOAT, A_NULL);
    class_addmethod(lanout_tilde_class, pd_method(lanout_tilde_connecttimeout),
                    gensym("connecttimeout"), A_FLOAT, A_NULL);
    class_addmethod(lanout_tilde_class, pd_method(lanout_tilde_reconnect), gensym("reconnect"),
                    A_FLOAT, A_NULL);
    class_sethelpsymbol(lanout_tilde_class, gensym("lanout~"));
    lanaudio_raise_descriptor_limit();
    post("lanout~ v%s, streams multichannel audio over TCP or UDP", LANAUDIO_VERSION);

    lanout_sym.empty = gensym("");
    lanout_sym.localhost = gensym("localhost");
    lanout_sym.ipaddr = gensym("ipaddr");
    lanout_sym.format = gensym("format");
    lanout_sym.channels = gensym("channels");
    lanout_sym.framesize = gensym("framesize");
    lanout_sym.bitrate = gensym("bitrate");
    lanout_sym.dropped = gensym("dropped");
    lanout_sym.frame = gensym("frame");
    lanout_sym.reconnect = gensym("reconnect");
    stream_intern_symbols();
}

}  // namespace lanaudio
