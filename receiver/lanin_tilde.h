// lanin~: plays one incoming stream of tagged frames out of its signal
// outlets.
//
// Threads: the record is the host's scheduler thread's alone (messages,
// "dsp", the perform routine, clocks and the news callback). The sockets
// are read by the object's network thread (lanin_net.h) into the ring
// that the playout (lanin_playout.h) plays from; its news (console lines,
// clients coming and going) waits in a queue that the class's news
// callback drains (lanin_news.cpp).
#pragma once

#include <cstdint>
#include <memory>

#include "lanin_net.h"
#include "lanin_playout.h"
#include "pd_host.h"
#include "stream_format.h"
#include "transport.h"

namespace lanaudio {

inline constexpr int DEFAULT_PORT = 8000;

struct t_lanin_tilde {
    t_object x_obj;
    t_outlet *conn_outlet;  // TCP only
    t_outlet *info_outlet;
    // Never null once made: without a socket ("listen 0") a receiver of
    // nothing, so that the playout plays silence and bang and print still
    // work. C++ members, constructed in lanin_tilde_new on the memory
    // pd_new gives and destroyed in lanin_tilde_free.
    LaninNetHandle net;
    std::unique_ptr<LaninPlayout> playout;
    Transport transport;
    int port;  // listened to, 0 without a socket
    // The user's threshold ("buffer" in frames, 0 the default, or
    // "latency" in ms above 0), for the playout "listen" makes anew.
    int user_frames;
    double user_latency_ms;
    uint32_t client;  // the connected client as last announced, 0 without one
    uint32_t client_seen;  // the newest client announced (link_state.h)
    t_symbol *remote_addr;
    int sample_rate;
    int channels;
    t_int *dsp_args;
    // Makes the adaptive playout's resampler again when the stream's rate
    // is too far from the one it was made for (it allocates).
    t_clock *setup_clock;
    t_lanin_tilde *next_live;  // the class's objects, for the news callback
    // Where it listens and who may send (lanin_access.cpp): the interface
    // (network order, INADDR_ANY for all), and the allow list handed to
    // each receiver; `allow_on` 0: anyone. Names being resolved wait in
    // `resolving`, which `resolve_clock` looks at.
    uint32_t bind_addr;
    uint32_t allow[LaninNet::MAX_ALLOW];
    int allow_count;
    int allow_on;
    t_symbol *allow_names[LaninNet::MAX_ALLOW];  // as the user gave them, for "print"
    int allow_name_count;
    struct LaninResolving *resolving;
    t_clock *resolve_clock;
    class LookupLane *lookups;  // where the names are looked up; null before the first
    uint32_t refused_earlier;  // by the receivers it had before "listen" or "bind"
    // Made on a host with multichannel signals (pd_multichannel.h), where
    // "dsp" gives the signal outlets their channels; `multi_out`: with -m
    // there, one signal outlet carries all the channels.
    bool multichannel;
    bool multi_out;
};

// Symbols of the info messages, interned once at setup.
struct t_lanin_symbols {
    t_symbol *format, *channels, *framesize, *bitrate, *overflow, *underflow, *queuesize,
        *average, *ipaddr, *target, *latency, *skipped, *ratio, *rate, *adapt, *empty, *refused;
};
extern t_lanin_symbols lanin_sym;

// lanin_news.cpp
void lanin_tilde_news_open();
// Every network thread's wake-up of the news callback.
void lanin_tilde_notify(void *);
void lanin_tilde_enlist(t_lanin_tilde *x);
void lanin_tilde_delist(t_lanin_tilde *x);
void lanin_tilde_news(t_lanin_tilde *x);
// The client gone: the connection outlet says 0.
void lanin_tilde_closed(t_lanin_tilde *x);
void lanin_tilde_kick(t_lanin_tilde *x);

// lanin_socket.cpp
int lanin_port_arg(const t_atom &a);
int lanin_tilde_createsocket(const void *x, Transport transport, int port, uint32_t bind_addr,
                             const char *after = "");
bool lanin_tilde_probe_address(const void *x, Transport transport, int port, uint32_t bind_addr,
                               const char *after);

// lanin_access.cpp
bool lanin_bind_arg(const void *x, const t_atom &a, uint32_t *addr);
void lanin_tilde_allow(t_lanin_tilde *x, t_symbol *s, int argc, t_atom *argv);
void lanin_tilde_resolvetick(t_lanin_tilde *x);
// The names being looked up are no longer wanted.
void lanin_tilde_forget_names(t_lanin_tilde *x);
// Refused since the object was made; "print"'s lines of where it listens
// and who may send.
uint32_t lanin_tilde_refused(const t_lanin_tilde *x);
void lanin_tilde_print_access(t_lanin_tilde *x);

// lanin_listen.cpp
void lanin_tilde_listen(t_lanin_tilde *x, t_symbol *s, int argc, t_atom *argv);
void lanin_tilde_bind(t_lanin_tilde *x, t_symbol *s, int argc, t_atom *argv);

// lanin_signal.cpp
void lanin_tilde_dsp(t_lanin_tilde *x, t_signal **sp);
t_int *lanin_tilde_perform(t_int *w);

// lanin_status.cpp
void lanin_tilde_intern_symbols();
void lanin_tilde_reset(t_lanin_tilde *x, t_floatarg f);
void lanin_tilde_latency(t_lanin_tilde *x, t_symbol *s, int argc, t_atom *argv);
void lanin_tilde_adapt(t_lanin_tilde *x, t_floatarg on);
void lanin_tilde_setuptick(t_lanin_tilde *x);
void lanin_tilde_info(t_lanin_tilde *x);
void lanin_tilde_print(t_lanin_tilde *x);

LANAUDIO_EXPORT void lanin_tilde_setup(void);

}  // namespace lanaudio
