// lanout~: gathers its signal inlets into frames of FRAME_SAMPLES samples
// per channel and sends each frame, tag first, to one receiver over TCP or
// UDP. Connections are made on a worker thread (lanout_connect.cpp); the
// record's mutex `lock` guards what the worker and the scheduler share.
#pragma once

#include <pthread.h>

#include <climits>

#include "pd_host.h"
#include "stream_format.h"

inline constexpr int LANOUT_DEFAULT_PORT = 3000;          // before any "connect"
inline constexpr int LANOUT_DEFAULT_CONNECT_PORT = 8000;  // "connect" without a port
inline constexpr int LANOUT_DEFAULT_BLOCK = 64;
inline constexpr int LANOUT_PROTO_TCP = 1;
inline constexpr int LANOUT_PROTO_UDP = 2;
// Longest the perform routine waits for a receiver to take one frame. A
// blocking send would otherwise wait, in the audio thread and with `lock`
// held, for as long as a receiver that stops reading keeps its buffer full.
inline constexpr int LANOUT_SEND_TIMEOUT_MS = 200;

struct t_lanout_attempt;

struct t_lanout_tilde {
    t_object x_obj;
    t_outlet *conn_outlet;
    t_outlet *info_outlet;
    t_clock *conn_clock;  // announces a connection made by the worker
    t_clock *drop_clock;  // announces a connection the perform routine dropped
    int socket;           // -1 without a connection
    // A connection the perform routine found broken, closed by drop_clock
    // (closing a TCP socket can take tens of microseconds); -1 without one.
    int dropped_socket;
    int protocol;         // LANOUT_PROTO_TCP or LANOUT_PROTO_UDP, fixed
    t_streamtag tag;      // format and channels of the frame being assembled
    t_symbol *host;
    int port;
    int connected;
    unsigned char *frame_buf;
    int frame_buf_size;
    int frame_samples;
    int blocks_per_frame;
    int block_index;
    int sample_rate;
    int block_size;
    int inlets;
    int pending_channels;
    int pending_format;
    int frame_count;
    t_int *dsp_args;  // inlets + 3 words
    pthread_mutex_t lock;
    pthread_t worker;  // nonzero while a connect attempt is under way
    // The attempt under way, until its worker has reported back; only
    // touched with the host lock held.
    t_lanout_attempt *attempt;
    // UDP: a send was refused (nobody listens there yet) and said so; the
    // next refusals stay quiet until a frame goes through again.
    int udp_refused;
};

// One connect attempt, shared by the object that asked for it and the
// worker that makes it. owner and refs change only with the host lock held.
// Fixed-size, so that nothing in the worker can fail to allocate.
struct t_lanout_attempt {
    t_lanout_tilde *owner;  // null once the object has been destroyed
    int refs;               // the object's and the worker's; the last one frees
    // The destination, copied when the request was accepted (symbols live
    // as long as the host).
    t_symbol *host;
    int port;
    int protocol;
    int fd;  // the connected socket on success, else -1
    // Console lines for the owner, posted once the attempt ends; an attempt
    // has three at most.
    static constexpr int MAX_LINES = 4;
    struct line {
        bool is_error;
        char text[MAXPDSTRING];
    } lines[MAX_LINES];
    int nlines;
};

struct t_lanout_symbols {
    t_symbol *empty, *localhost, *ipaddr, *format, *channels, *framesize, *bitrate;
};
extern t_lanout_symbols lanout_sym;

// A float message argument as an int: truncated toward zero, limited to
// the int range, NaN as 0.
inline int lanout_truncate(t_floatarg f)
{
    if (!(f == f)) return 0;
    if (f <= static_cast<t_floatarg>(INT_MIN)) return INT_MIN;
    if (f >= static_cast<t_floatarg>(INT_MAX)) return INT_MAX;
    return static_cast<int>(f);
}

// lanout_object.cpp
void lanout_tilde_disconnect(t_lanout_tilde *x);

// lanout_connect.cpp
void lanout_tilde_connect(t_lanout_tilde *x, t_symbol *host, t_floatarg port);
void lanout_tilde_notify(t_lanout_tilde *x);
void lanout_tilde_forget_attempt(t_lanout_tilde *x);
void *lanout_child_connect(void *z);

// lanout_signal.cpp
void lanout_tilde_dsp(t_lanout_tilde *x, t_signal **sp);
t_int *lanout_tilde_perform(t_int *w);
void lanout_tilde_dropped(t_lanout_tilde *x);

LANAUDIO_EXPORT void lanout_tilde_setup(void);
