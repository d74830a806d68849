// lanin~: plays one incoming stream of tagged frames out of its signal
// outlets. Everything here runs on the host's scheduler thread, so the
// record needs no lock.
#pragma once

#include <cstdint>

#include "pd_host.h"
#include "stream_format.h"

// Entries of fill_history: the queue length over the last ten played blocks.
inline constexpr int FILL_HISTORY = 10;
inline constexpr int DEFAULT_BUFFER_FRAMES = 3;
inline constexpr int DEFAULT_PORT = 8000;

// One ring slot: the frame's tag (count and framesize in host order once
// the tag is complete) and its data, with room for FRAME_SAMPLES 4-byte
// samples of each of the object's channels.
struct t_rxframe {
    t_streamtag tag;
    unsigned char *data;
};

struct t_lanin_tilde {
    t_object x_obj;
    t_outlet *conn_outlet;  // TCP only
    t_outlet *info_outlet;
    int socket;         // TCP: the client, -1 without one; UDP: the bound socket
    int listen_socket;  // TCP only, else -1
    int tcp;
    t_symbol *remote_addr;
    int write_slot;
    int read_slot;
    t_rxframe ring[RING_FRAMES];
    int buffer_frames;
    int32_t expected_count;
    int frame_samples;
    int blocks_per_frame;
    int block_index;
    int32_t bytes_left;
    int frames_received;
    int fill_history[FILL_HISTORY];
    int history_index;
    int underflows;
    int overflows;
    int sample_rate;
    int channels;
    int block_size;
    t_int *dsp_args;
    // TCP: bytes of the next tag already received into the slot's tag.
    // The tag is taken as it comes instead of peeked at, so a tag that
    // stops halfway leaves nothing in the socket to wake the poll again.
    int tag_fill;
    // The perform routine must not write outlets; it asks this clock to
    // kick the client right after the block.
    t_clock *kick_clock;
    // An accept that fails for want of resources (descriptors, memory)
    // leaves the connection queued, so the listening socket stays readable:
    // it is taken out of the poll for a while instead of spinning, and the
    // failure is reported once until an accept succeeds again.
    t_clock *accept_clock;
    int listen_polled;   // listen_socket is registered with the host's poll
    int accept_failing;  // the failure has been reported
};

// How long the listening socket rests after an accept that failed.
inline constexpr int LANIN_ACCEPT_RETRY_MS = 1000;

// Bytes of one slot's data buffer.
inline int lanin_slot_bytes(const t_lanin_tilde *x)
{
    return x->channels * FRAME_SAMPLES * 4;
}

// Symbols of the info messages, interned once at setup.
struct t_lanin_symbols {
    t_symbol *format, *channels, *framesize, *bitrate, *overflow, *underflow, *queuesize,
        *average, *ipaddr, *empty;
};
extern t_lanin_symbols lanin_sym;

// lanin_object.cpp
void lanin_tilde_closesocket(t_lanin_tilde *x);
void lanin_tilde_kick(t_lanin_tilde *x);

// lanin_input.cpp
void lanin_tilde_recv(void *z, int fd);

// lanin_signal.cpp
void lanin_tilde_dsp(t_lanin_tilde *x, t_signal **sp);
t_int *lanin_tilde_perform(t_int *w);

// lanin_status.cpp
void lanin_tilde_intern_symbols();
void lanin_tilde_reset(t_lanin_tilde *x, t_floatarg f);
void lanin_tilde_info(t_lanin_tilde *x);
void lanin_tilde_print(t_lanin_tilde *x);

LANAUDIO_EXPORT void lanin_tilde_setup(void);
