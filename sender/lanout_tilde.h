// lanout~: gathers its signal inlets into frames of a power of two of
// samples per channel, FRAME_SAMPLES at most ("frame"), and sends each
// frame, tag first, to one receiver over TCP or UDP.
//
// Threads (each one's life described where it is made):
// - the host's scheduler thread runs everything in this record: messages,
//   "dsp", the perform routine, clocks, destruction. So the record needs
//   no lock: no other thread ever touches it.
// - a connect worker per request (lanout_attempt.cpp) makes the connection
//   and leaves its result in its own ConnectAttempt, which poll_clock
//   picks up; names are looked up first on the object's lookup lane,
//   one or two threads at most whatever the requests;
// - the send thread (send_thread.h) takes the frames that the perform
//   routine commits to its queue and writes them to the socket; its news
//   (a failed or refused send) is picked up by poll_clock too, armed by
//   the perform routine when there is some and every LANOUT_WATCH_MS
//   while a connection is open (DSP may be off).
// The perform routine therefore never makes a socket call, never takes a
// lock and allocates nothing, whatever the network does.
#pragma once

#include <climits>
#include <cstdint>

#include "lanout_attempt.h"
#include "lanout_backoff.h"
#include "pd_host.h"
#include "rate_limit.h"
#include "send_thread.h"
#include "stream_format.h"
#include "transport.h"

namespace lanaudio {

inline constexpr int LANOUT_DEFAULT_PORT = 3000;          // before any "connect"
inline constexpr int LANOUT_DEFAULT_CONNECT_PORT = 8000;  // "connect" without a port
inline constexpr int LANOUT_PORT_MIN = 1, LANOUT_PORT_MAX = 65535;
inline constexpr int LANOUT_DEFAULT_BLOCK = 64;
// Frames the send queue holds for a receiver that stalls: 16 frames of
// 1024 samples are 341 ms at 48 kHz. Shorter frames take more records for
// the same time, each with its header and alignment, so the queue is made
// for the same samples in frames down to LANOUT_DEFAULT_BLOCK long, the
// shortest a frame can be asked for at creation.
inline constexpr int LANOUT_QUEUE_FRAMES = 16;
inline constexpr int LANOUT_QUEUE_SAMPLES = LANOUT_QUEUE_FRAMES * FRAME_SAMPLES;
inline constexpr int LANOUT_SEND_TIMEOUT_MS = SendChannel::DEFAULT_TIMEOUT_MS;
inline constexpr int LANOUT_CONNECT_TIMEOUT_MS = 5000;
inline constexpr int LANOUT_POLL_MS = 10;   // looking for an attempt's result
inline constexpr int LANOUT_WATCH_MS = 50;  // looking for news while connected

struct t_lanout_tilde {
    t_object x_obj;
    t_outlet *conn_outlet;
    t_outlet *info_outlet;
    t_clock *poll_clock;  // takes attempt results and send news
    SendChannel *sender;   // from creation to destruction
    Transport transport;
    t_streamtag tag;      // format and channels of the frame being assembled
    t_symbol *host;       // destination of the next request
    int port;

    // The connect attempt under way (null without one), its destination
    // and its deadline (connect_now_us()).
    ConnectAttempt *attempt;
    LookupLane *lookups;  // where the attempts' names are looked up; null before the first
    t_symbol *attempt_host;
    int attempt_port;
    int64_t attempt_deadline_us;
    // Where the open connection goes, for the lines about it ("host" may
    // change x->host meanwhile).
    t_symbol *conn_host;
    int conn_port;

    // The open connection: its frames carry this label in the send queue
    // (0 without a connection; each new one takes the next).
    uint32_t connection;
    uint32_t last_connection;
    int connected;  // 1 once the open connection has been announced
    int frame_count;  // frames of the open connection, the first 1
    int dropped;      // of them, lost to a full queue

    // The frame being assembled: a record reserved in the send queue while
    // it belongs to a connection with room for it, else frame_buf, which
    // is encoded and thrown away. Both hold the tag's 24 bytes, then data.
    unsigned char *frame;
    bool frame_queued;
    uint32_t frame_connection;  // the connection it was begun for
    size_t frame_bytes;         // of the record reserved for it
    unsigned char *frame_buf;   // room for the longest frame of every inlet
    int frame_buf_size;

    // Frame lengths in samples per channel: the one asked for last, the
    // one in force since the last frame boundary, and the one frames take,
    // which is the block size when that is longer (a block fills whole
    // frames).
    int pending_frame_length;
    int frame_length;
    int frame_samples;
    int blocks_per_frame;
    int block_index;
    int sample_rate;
    int block_size;      // of the blocks being assembled
    int dsp_block_size;  // as DSP gave it last, LANOUT_DEFAULT_BLOCK before
    int block_told;      // the block size last said to be longer than the frame
    int inlets;
    int pending_channels;
    int pending_format;
    int send_timeout_ms;
    int connect_timeout_ms;
    t_int *dsp_args;  // inlets + 3 words

    // "reconnect 1": a connection that drops or an attempt that fails is
    // tried again by itself (lanout_connect.cpp), to retry_host and
    // retry_port, while `lost` (until "disconnect"); `backoff` says when.
    int reconnect;
    bool lost;
    bool attempt_is_retry;  // the attempt under way was made by a retry
    t_symbol *retry_host;
    int retry_port;
    LanoutBackoff backoff;
    // The console lines a peer can cause, one a second per kind
    // (LanoutLimit).
    RateLimit limit;

    // Made on a host with multichannel signals (pd_multichannel.h): each
    // inlet may bring several channels, and the frames take them in inlet
    // order. inlet_channels: how many the inlets brought at the last
    // "dsp" (32 at most), `inlets` before.
    bool multichannel;
    int inlet_channels;
};

struct t_lanout_symbols {
    t_symbol *empty, *localhost, *ipaddr, *format, *channels, *framesize, *bitrate, *dropped,
        *frame, *reconnect;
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

// Bytes of a frame's record: its tag, then the data.
inline int lanout_frame_bytes(int format, int channels, int samples = FRAME_SAMPLES)
{
    return static_cast<int>(sizeof(t_streamtag)) + samples * stream_sample_bytes(format) * channels;
}

// The frames from the next one on: frame_length long, or a block when that
// is longer.
inline void lanout_frame_geometry(t_lanout_tilde *x)
{
    x->frame_samples = x->frame_length > x->block_size ? x->frame_length : x->block_size;
    x->blocks_per_frame = x->frame_samples / x->block_size;
    // Short frames: the send thread looks at the queue more often.
    if (x->sample_rate > 0 && x->sender)
        x->sender->set_frame_us(static_cast<int>(1000000LL * x->frame_samples / x->sample_rate));
}

// lanout_object.cpp
void lanout_tilde_disconnect(t_lanout_tilde *x);

// lanout_connect.cpp
// "connect [host [port]]": a port out of LANOUT_PORT_MIN..MAX is refused.
void lanout_tilde_connect(t_lanout_tilde *x, t_symbol *s, int argc, t_atom *argv);
// A request to a host and a port already checked.
void lanout_tilde_connect_to(t_lanout_tilde *x, t_symbol *host, int port);
void lanout_tilde_poll(t_lanout_tilde *x);
void lanout_tilde_abandon_attempt(t_lanout_tilde *x);
void lanout_tilde_end_connection(t_lanout_tilde *x);
// "reconnect 0/1": with it on, what was lost is tried again from now on.
void lanout_tilde_set_reconnect(t_lanout_tilde *x, bool on);
// No more tries (until the next loss with "reconnect 1").
void lanout_tilde_stop_retries(t_lanout_tilde *x);

// lanout_signal.cpp
void lanout_tilde_dsp(t_lanout_tilde *x, t_signal **sp);
t_int *lanout_tilde_perform(t_int *w);

LANAUDIO_EXPORT void lanout_tilde_setup(void);

}  // namespace lanaudio
