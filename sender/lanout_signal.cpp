// lanout~: the DSP method and the perform routine, which encodes each block
// into the frame being assembled and sends every completed frame.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <type_traits>

#include "lanout_tilde.h"
#include "socket_error.h"
#include "stream_block.h"

static_assert(sizeof(t_int) == sizeof(t_sample *), "inlet vectors are read in place from the words");
static_assert(std::is_same_v<t_sample, float>, "the block codecs take 32-bit samples");

namespace {

long elapsed_ms(const timespec &since)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// Hands all n bytes to a stream socket. Each call is bounded by the
// socket's send timeout; a receiver that keeps taking a little at a time is
// bounded too, by the same time for the whole frame (started is set on the
// first short send). False with errno set when the data could not go.
bool send_stream(int fd, const unsigned char *p, size_t n, timespec *started, bool *short_send)
{
    while (n > 0) {
        const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) errno = EPIPE;
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
        if (n == 0) break;
        if (!*short_send) {
            *short_send = true;
            clock_gettime(CLOCK_MONOTONIC, started);
        } else if (elapsed_ms(*started) >= LANOUT_SEND_TIMEOUT_MS) {
            errno = EAGAIN;
            return false;
        }
    }
    return true;
}

bool send_datagram(int fd, const void *p, size_t n)
{
    ssize_t r;
    do
        r = send(fd, p, n, MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

// Sends tag and data; on failure, the context of the step that failed
// (errno still that of the failed call).
const char *lanout_send_frame(t_lanout_tilde *x, int size)
{
    stream_tag_set_sizes(&x->tag, x->frame_count, size);
    if (x->protocol == LANOUT_PROTO_TCP) {
        timespec started{};
        bool short_send = false;
        if (!send_stream(x->socket, reinterpret_cast<const unsigned char *>(&x->tag),
                         sizeof x->tag, &started, &short_send))
            return "send tag";
        if (!send_stream(x->socket, x->frame_buf, static_cast<size_t>(size), &started,
                         &short_send))
            return "send data";
    } else {
        if (!send_datagram(x->socket, &x->tag, sizeof x->tag)) return "send tag";
        // A frame without channels is its tag alone: an empty datagram
        // would carry nothing.
        if (size > 0 && !send_datagram(x->socket, x->frame_buf, static_cast<size_t>(size)))
            return "send data";
    }
    return nullptr;
}

}  // namespace

void lanout_tilde_dsp(t_lanout_tilde *x, t_signal **sp)
{
    const int n = sp[0]->s_n;
    pthread_mutex_lock(&x->lock);
    x->dsp_args[0] = reinterpret_cast<t_int>(x);
    x->dsp_args[1] = n;
    x->sample_rate = lanout_truncate(sp[0]->s_sr);
    for (int i = 0; i < x->inlets; i++) x->dsp_args[2 + i] = reinterpret_cast<t_int>(sp[i]->s_vec);
    pthread_mutex_unlock(&x->lock);
    if (n <= 0 || FRAME_SAMPLES % n != 0) {
        pd_error(x, "lanout~: signal vector size too large (needs to be even divisor of %d)",
                 FRAME_SAMPLES);
        return;
    }
    dsp_addv(lanout_tilde_perform, x->inlets + 2, x->dsp_args);
}

t_int *lanout_tilde_perform(t_int *w)
{
    auto *x = reinterpret_cast<t_lanout_tilde *>(w[1]);
    const int n = static_cast<int>(w[2]);
    t_int *const next = w + x->inlets + 3;

    pthread_mutex_lock(&x->lock);
    const int format = x->tag.format;
    const int channels = x->tag.channels;
    const int bytes = stream_sample_bytes(format);
    const int size = x->frame_samples * bytes * channels;

    if (n != x->block_size) {
        x->block_size = n;
        x->blocks_per_frame = x->frame_samples / n;
        x->block_index = 0;
    }

    unsigned char *dst = x->frame_buf + static_cast<size_t>(x->block_index) *
                                            static_cast<size_t>(x->block_size * channels * bytes);
    // Block b of n samples fills instants b * n .. b * n + n - 1 of the
    // interleaved frame; the format is dispatched once for the block.
    stream_encode_block(format, reinterpret_cast<const t_sample *const *>(&w[3]), channels, n, dst);

    if (x->block_index < x->blocks_per_frame - 1) {
        x->block_index++;
        pthread_mutex_unlock(&x->lock);
        return next;
    }
    x->block_index = 0;
    x->frame_count++;

    if (x->socket != -1) {
        const char *failed = lanout_send_frame(x, size);
        // Over UDP a refusal only tells of a port-unreachable reply to an
        // earlier datagram: nobody listens there yet, or the receiver
        // restarts. The frame is lost, the connection stays, and the
        // refusal is said once.
        const bool refused = failed && x->protocol == LANOUT_PROTO_UDP && errno == ECONNREFUSED;
        if (refused) {
            if (!x->udp_refused) lanout_tilde_sockerror(failed);
            failed = nullptr;
        }
        x->udp_refused = refused;
        if (failed) {
            lanout_tilde_sockerror(failed);
            // Closed and announced by a clock right after the block: the
            // audio thread neither waits for the close nor writes an outlet
            // here. The pending format and channels wait for the next frame.
            if (x->dropped_socket != -1) close(x->dropped_socket);  // its clock has not run yet
            x->dropped_socket = x->socket;
            x->socket = -1;
            x->connected = 0;
            pthread_mutex_unlock(&x->lock);
            clock_delay(x->drop_clock, 0);
            return next;
        }
    }
    x->tag.channels = static_cast<int8_t>(x->pending_channels);
    x->tag.format = static_cast<int8_t>(x->pending_format);
    pthread_mutex_unlock(&x->lock);
    return next;
}

void lanout_tilde_dropped(t_lanout_tilde *x)
{
    pthread_mutex_lock(&x->lock);
    const int fd = x->dropped_socket;
    x->dropped_socket = -1;
    pthread_mutex_unlock(&x->lock);
    if (fd != -1) close(fd);
    outlet_float(x->conn_outlet, 0);
}
