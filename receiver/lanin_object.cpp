// lanin~: the object, its listening or datagram socket, and its one client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "lanin_tilde.h"
#include "socket_error.h"
#include "stream_symbols.h"

static t_class *lanin_tilde_class;

// Creation arguments are floats; converting one outside int's range is
// undefined, so saturate first (NaN counts as 0).
static int lanin_float_to_int(t_floatarg f)
{
    if (!(f == f)) return 0;
    if (f >= 2147483648.0f) return INT_MAX;
    if (f <= -2147483648.0f) return INT_MIN;
    return static_cast<int>(f);
}

static int lanin_tilde_setsockopt(int fd, int tcp)
{
    const int one = 1;
    // A TCP option: a datagram socket would only refuse it.
    if (tcp && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0)
        post("setsockopt NODELAY failed");
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
        post("lanin~: setsockopt REUSEADDR failed");
    return 0;
}

void lanin_tilde_closesocket(t_lanin_tilde *x)
{
    const int fd = x->socket;
    sys_rmpollfn(fd);
    close(fd);
    // The record is consistent before the outlet fires: a patch that
    // answers the 0 with "kick" finds no client instead of this one again.
    x->socket = -1;
    outlet_float(x->conn_outlet, 0);
}

void lanin_tilde_kick(t_lanin_tilde *x)
{
    if (!x->tcp) {
        pd_error(x, "lanin~: kicking clients in UDP mode not possible");
        return;
    }
    if (x->socket == -1) {
        pd_error(x, "lanin~: no client to kick");
        return;
    }
    shutdown(x->socket, SHUT_WR);
    lanin_tilde_closesocket(x);
    post("lanin~: kicked client!");
}

static void lanin_tilde_kicktick(t_lanin_tilde *x)
{
    lanin_tilde_kick(x);
}

static void lanin_tilde_connectpoll(void *z, int);

// The rest after a failed accept is over: listen again.
static void lanin_tilde_acceptretry(t_lanin_tilde *x)
{
    if (x->listen_socket == -1 || x->listen_polled) return;
    sys_addpollfn(x->listen_socket, lanin_tilde_connectpoll, x);
    x->listen_polled = 1;
}

static void lanin_tilde_connectpoll(void *z, int)
{
    auto *x = static_cast<t_lanin_tilde *>(z);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd =
        accept4(x->listen_socket, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        // The client may have gone between the poll and the accept; the
        // next poll tells of the next one.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
            errno == EPROTO)
            return;
        if (!x->accept_failing) {
            lanin_tilde_sockerror("accept");
            post("lanin~: accept failed");
            x->accept_failing = 1;
        }
        sys_rmpollfn(x->listen_socket);
        x->listen_polled = 0;
        clock_delay(x->accept_clock, LANIN_ACCEPT_RETRY_MS);
        return;
    }
    x->accept_failing = 0;
    if (x->socket != -1) {
        post("lanin~: new connection");
        lanin_tilde_closesocket(x);
    }
    // A kick still pending was meant for a frame of the old client.
    clock_unset(x->kick_clock);
    // Whatever the old client left half sent is not carried over.
    x->bytes_left = 0;
    x->tag_fill = 0;
    lanin_tilde_reset(x, 0);
    x->socket = fd;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
    x->remote_addr = gensym(dotted);
    sys_addpollfn(fd, lanin_tilde_recv, x);
    outlet_float(x->conn_outlet, 1);
}

static int lanin_tilde_createsocket(t_lanin_tilde *x, int port)
{
    // Only the listening socket is non-blocking; the data socket is read
    // with MSG_DONTWAIT.
    const int type = x->tcp ? (SOCK_STREAM | SOCK_NONBLOCK) : SOCK_DGRAM;
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        lanin_tilde_sockerror("socket");
        return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
    post("listening to port number %d", port);
    lanin_tilde_setsockopt(fd, x->tcp);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        lanin_tilde_sockerror("bind");
        close(fd);
        return 0;
    }
    if (!x->tcp) {
        x->socket = fd;
        x->bytes_left = 0;
        sys_addpollfn(fd, lanin_tilde_recv, x);
        return 1;
    }
    if (listen(fd, 5) < 0) {
        lanin_tilde_sockerror("listen");
        close(fd);
        return 0;
    }
    x->listen_socket = fd;
    sys_addpollfn(fd, lanin_tilde_connectpoll, x);
    x->listen_polled = 1;
    return 1;
}

// Also undoes a creation that failed halfway: every resource is released
// only if it was taken.
static void lanin_tilde_free(t_lanin_tilde *x)
{
    if (x->listen_socket != -1) {
        if (x->listen_polled) sys_rmpollfn(x->listen_socket);
        close(x->listen_socket);
        x->listen_socket = -1;
    }
    if (x->socket != -1) {
        sys_rmpollfn(x->socket);
        close(x->socket);
        x->socket = -1;
    }
    if (x->kick_clock) clock_free(x->kick_clock);
    if (x->accept_clock) clock_free(x->accept_clock);
    if (x->dsp_args)
        freebytes(x->dsp_args, static_cast<size_t>(x->channels + 3) * sizeof(t_int));
    for (t_rxframe &slot : x->ring)
        if (slot.data) freebytes(slot.data, static_cast<size_t>(lanin_slot_bytes(x)));
}

static void *lanin_tilde_fail(t_lanin_tilde *x, const char *line)
{
    pd_error(x, "%s", line);
    pd_free(&x->x_obj.ob_pd);
    return nullptr;
}

static void *lanin_tilde_new(t_floatarg fport, t_floatarg fchannels, t_floatarg fudp)
{
    if (fport == 0) fport = DEFAULT_PORT;
    auto *x = reinterpret_cast<t_lanin_tilde *>(pd_new(lanin_tilde_class));
    memset(reinterpret_cast<char *>(x) + sizeof(t_object), 0, sizeof *x - sizeof(t_object));
    x->listen_socket = -1;
    x->socket = -1;

    x->channels = fchannels >= MAX_CHANNELS ? MAX_CHANNELS
                  : !(fchannels >= 2)      ? 1
                                           : static_cast<int>(fchannels);
    x->tcp = fudp == 0 ? 1 : 0;
    for (int i = 0; i < x->channels; i++) outlet_new(&x->x_obj, &s_signal);
    if (x->tcp) x->conn_outlet = outlet_new(&x->x_obj, &s_anything);
    x->info_outlet = outlet_new(&x->x_obj, &s_anything);
    x->kick_clock = clock_new(x, pd_method(lanin_tilde_kicktick));
    x->accept_clock = clock_new(x, pd_method(lanin_tilde_acceptretry));

    x->dsp_args =
        static_cast<t_int *>(getbytes(static_cast<size_t>(x->channels + 3) * sizeof(t_int)));
    if (!x->dsp_args) return lanin_tilde_fail(x, "lanin~: out of memory");
    x->underflows = 0;
    x->overflows = 0;
    x->remote_addr = lanin_sym.empty;
    for (t_rxframe &slot : x->ring) {
        slot.data = static_cast<unsigned char *>(getbytes(static_cast<size_t>(lanin_slot_bytes(x))));
        if (!slot.data) return lanin_tilde_fail(x, "lanin~: out of memory");
        // A frame shorter than its channels need plays silence, not stale bytes.
        memset(slot.data, 0, static_cast<size_t>(lanin_slot_bytes(x)));
    }
    x->write_slot = 0;
    x->read_slot = 0;
    x->buffer_frames = DEFAULT_BUFFER_FRAMES;
    x->block_size = 64;
    x->frame_samples = FRAME_SAMPLES;
    x->block_index = 0;
    x->blocks_per_frame = x->frame_samples / x->block_size;

    if (!lanin_tilde_createsocket(x, lanin_float_to_int(fport)))
        return lanin_tilde_fail(x, "lanin~: failed to create listening socket");
    return x;
}

LANAUDIO_EXPORT void lanin_tilde_setup(void)
{
    lanin_tilde_class = class_new(gensym("lanin~"), pd_newmethod(lanin_tilde_new),
                                  pd_method(lanin_tilde_free), sizeof(t_lanin_tilde), 0,
                                  A_DEFFLOAT, A_DEFFLOAT, A_DEFFLOAT, A_NULL);
    class_addmethod(lanin_tilde_class, nullfn, gensym("signal"), A_NULL);
    class_addbang(lanin_tilde_class, pd_method(lanin_tilde_info));
    class_addmethod(lanin_tilde_class, pd_method(lanin_tilde_dsp), gensym("dsp"), A_CANT, A_NULL);
    class_addmethod(lanin_tilde_class, pd_method(lanin_tilde_print), gensym("print"), A_NULL);
    class_addmethod(lanin_tilde_class, pd_method(lanin_tilde_kick), gensym("kick"), A_NULL);
    class_addmethod(lanin_tilde_class, pd_method(lanin_tilde_reset), gensym("reset"), A_DEFFLOAT,
                    A_NULL);
    class_addmethod(lanin_tilde_class, pd_method(lanin_tilde_reset), gensym("buffer"), A_DEFFLOAT,
                    A_NULL);
    class_sethelpsymbol(lanin_tilde_class, gensym("lanout~"));
    post("lanin~ v%s: receives lanout~ audio streams over TCP or UDP", LANAUDIO_VERSION);
    lanin_tilde_intern_symbols();
}
