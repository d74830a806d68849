// lanin~: the object made from its arguments, its end, and setup.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <new>

#include "descriptors.h"
#include "lanin_tilde.h"
#include "lookup_lane.h"
#include "pd_args.h"
#include "pd_multichannel.h"
#include "stream_symbols.h"

namespace lanaudio {

static t_class *lanin_tilde_class;

// Also undoes a creation that failed halfway. Nothing here waits: the
// network thread closes the sockets by itself, and the ring goes with
// whichever of it and the playout lets go last.
static void lanin_tilde_free(t_lanin_tilde *x)
{
    if (x->net) lanin_tilde_delist(x);
    std::destroy_at(&x->net);
    std::destroy_at(&x->playout);
    lanin_tilde_forget_names(x);
    if (x->lookups) x->lookups->release();
    if (x->resolve_clock) clock_free(x->resolve_clock);
    if (x->setup_clock) clock_free(x->setup_clock);
    if (x->dsp_args)
        freebytes(x->dsp_args, static_cast<size_t>(x->channels + 3) * sizeof(t_int));
}

// The object is freed right away: no error is tied to it.
static void *lanin_tilde_fail(t_lanin_tilde *x, const char *line)
{
    pd_error(nullptr, "%s", line);
    pd_free(&x->x_obj.ob_pd);
    return nullptr;
}

static void lanin_bad_argument(t_lanin_tilde *x, const t_atom &a)
{
    char text[MAXPDSTRING];
    pd_error(x, "lanin~: bad creation argument '%s' (port, channels and udp are numbers)",
             lanaudio_atom_text(a, text, sizeof text));
}

// [lanin~ -adapt -m -u port channels udp]: the leading flags, then the three
// numbers that default to 0 as they always did (udp may be the word udp).
// An argument that will not do is said and replaced by its default: the
// object is made all the same.
static void *lanin_tilde_new(t_symbol *, int argc, t_atom *argv)
{
    // pd_new gives the record zeroed; its C++ members are made on it here,
    // before anything can fail (lanin_tilde_free destroys them).
    auto *x = reinterpret_cast<t_lanin_tilde *>(pd_new(lanin_tilde_class));
    new (&x->net) LaninNetHandle();
    new (&x->playout) std::unique_ptr<LaninPlayout>();

    int first = 0;  // of the positional arguments
    bool udp = false, adapt = false, multi = false;
    for (; first < argc && lanaudio_is_flag(argv[first]); first++) {
        const char *name = argv[first].a_w.w_symbol->s_name;
        if (strcmp(name, "-adapt") == 0)
            adapt = true;
        else if (strcmp(name, "-m") == 0)
            multi = true;
        else if (strcmp(name, "-u") == 0 || strcmp(name, "-udp") == 0)
            udp = true;
        else if (strcmp(name, "-bind") == 0) {
            // Its address follows; one that will not do leaves every interface.
            if (first + 1 < argc && !lanin_bind_arg(x, argv[first + 1], &x->bind_addr))
                x->bind_addr = htonl(INADDR_ANY);
            if (first + 1 < argc)
                first++;
            else
                pd_error(x, "lanin~: -bind needs an address (e.g. 127.0.0.1)");
        } else
            pd_error(x, "lanin~: unknown flag %s", name);
    }
    const int given = argc - first < 3 ? argc - first : 3;
    const t_atom *pos = argv + first;

    int port = DEFAULT_PORT;
    if (given > 0 && !(pos[0].a_type == A_FLOAT && pos[0].a_w.w_float == 0)) {
        port = lanin_port_arg(pos[0]);
        if (port == 0) {
            char text[MAXPDSTRING];
            pd_error(x, "lanin~: port %s out of range (1 to 65535), using %d",
                     lanaudio_atom_text(pos[0], text, sizeof text), DEFAULT_PORT);
            port = DEFAULT_PORT;
        }
    }

    x->channels = 1;
    if (given > 1 && pos[1].a_type != A_FLOAT) {
        lanin_bad_argument(x, pos[1]);
    } else if (given > 1 && pos[1].a_w.w_float != 0) {
        const t_float f = pos[1].a_w.w_float;
        // Below 1 (but not the 0 that means "the default") or above the
        // most, the nearest count that will do.
        x->channels = f >= MAX_CHANNELS ? MAX_CHANNELS : f >= 1 ? static_cast<int>(f) : 1;
        if (!(f >= 1 && f < MAX_CHANNELS + 1))
            logpost(x, PD_NORMAL, "lanin~: warning: %g channels out of range (1 to %d), using %d",
                    static_cast<double>(f), MAX_CHANNELS, x->channels);
    }

    if (given > 2) {
        if (pos[2].a_type == A_FLOAT)
            udp = udp || pos[2].a_w.w_float != 0;
        else if (lanaudio_is_symbol(pos[2], "udp"))
            udp = true;
        else
            lanin_bad_argument(x, pos[2]);
    }
    x->transport = udp ? Transport::udp : Transport::tcp;
    // -m: one outlet of all the channels where the host has such signals;
    // elsewhere the outlets of a patch made without it.
    x->multichannel = pd_multichannel();
    x->multi_out = multi && x->multichannel;
    if (multi && !x->multichannel)
        logpost(x, PD_NORMAL,
                "lanin~: -m needs Pd 0.54 or newer (multichannel signals): %d separate signal "
                "outlet%s instead", x->channels, x->channels == 1 ? "" : "s");
    for (int i = 0; i < (x->multi_out ? 1 : x->channels); i++) outlet_new(&x->x_obj, &s_signal);
    if (x->transport == Transport::tcp) x->conn_outlet = outlet_new(&x->x_obj, &s_anything);
    x->info_outlet = outlet_new(&x->x_obj, &s_anything);
    x->remote_addr = lanin_sym.empty;

    x->dsp_args =
        static_cast<t_int *>(getbytes(static_cast<size_t>(x->channels + 3) * sizeof(t_int)));
    if (!x->dsp_args) return lanin_tilde_fail(x, "lanin~: out of memory");

    // Without its socket the object is not made: its lines are tied to none.
    const int fd = lanin_tilde_createsocket(nullptr, x->transport, port, x->bind_addr);
    if (fd < 0) {
        pd_free(&x->x_obj.ob_pd);
        return nullptr;
    }
    x->port = port;
    x->net = LaninNet::start(x->transport, fd, x->channels, lanin_tilde_notify, nullptr);
    if (!x->net) return lanin_tilde_fail(x, "lanin~: could not start a network thread");
    lanin_tilde_enlist(x);
    x->playout.reset(new (std::nothrow) LaninPlayout(x->net->ring_handle(), x->channels));
    if (!x->playout) return lanin_tilde_fail(x, "lanin~: out of memory");
    x->setup_clock = clock_new(x, pd_method(lanin_tilde_setuptick));
    x->resolve_clock = clock_new(x, pd_method(lanin_tilde_resolvetick));
    if (adapt) lanin_tilde_adapt(x, 1);
    return x;
}

LANAUDIO_EXPORT void lanin_tilde_setup(void)
{
    // Multichannel outlets where the host has them; elsewhere a class of
    // one signal per outlet.
    pd_multichannel_detect();
    lanin_tilde_class = class_new(gensym("lanin~"), pd_newmethod(lanin_tilde_new),
                                  pd_method(lanin_tilde_free), sizeof(t_lanin_tilde),
                                  pd_multichannel_class_flag(), A_GIMME, A_NULL);
    class_addmethod(lanin_tilde_class, nullfn, gensym("signal"), A_NULL);
    class_addbang(lanin_tilde_class, pd_method(lanin_tilde_info));
    class_addmethod(lanin_tilde_class, pd_method(lanin_tilde_dsp), gensym("dsp"), A_CANT, A_NULL);
    class_addmethod(lanin_tilde_class, pd_method(lanin_tilde_print), gensym("print"), A_NULL);
    class_addmethod(lanin_tilde_class, pd_method(lanin_tilde_kick), gensym("kick"), A_NULL);
    class_addmethod(lanin_tilde_class, pd_method(lanin_tilde_reset), gensym("reset"), A_DEFFLOAT,
                    A_NULL);
    class_addmethod(lanin_tilde_class, pd_method(lanin_tilde_reset), gensym("buffer"), A_DEFFLOAT,
                    A_NULL);
    class_addmethod(lanin_tilde_class, pd_method(lanin_tilde_latency), gensym("latency"), A_GIMME,
                    A_NULL);
    class_addmethod(lanin_tilde_class, pd_method(lanin_tilde_adapt), gensym("adapt"), A_FLOAT, A_NULL);
    class_addmethod(lanin_tilde_class, pd_method(lanin_tilde_listen), gensym("listen"), A_GIMME,
                    A_NULL);
    class_addmethod(lanin_tilde_class, pd_method(lanin_tilde_bind), gensym("bind"), A_GIMME, A_NULL);
    class_addmethod(lanin_tilde_class, pd_method(lanin_tilde_allow), gensym("allow"), A_GIMME, A_NULL);
    class_sethelpsymbol(lanin_tilde_class, gensym("lanin~"));
    post("lanin~ v%s: receives lanout~ audio streams over TCP or UDP", LANAUDIO_VERSION);
    lanin_tilde_intern_symbols();
    lanaudio_raise_descriptor_limit();
    // The one descriptor in the host's poll: made first, so it stays low.
    lanin_tilde_news_open();
}

}  // namespace lanaudio
