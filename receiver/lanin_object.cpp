// lanin~: the object, its arguments, its listening or datagram socket
// (made here, read by the network thread; "listen" moves it), its clients
// as the news tells of them, and setup.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "descriptors.h"
#include "lanin_tilde.h"
#include "socket_error.h"
#include "stream_symbols.h"

static t_class *lanin_tilde_class;

// The class's news: every network thread writes news_fd; the objects that
// exist are listed for the callback, which is registered while there are
// any (the descriptor itself stays open with the class).
static int lanin_news_fd = -1;
static t_lanin_tilde *lanin_live = nullptr;

static void lanin_tilde_notify(void *)
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = write(lanin_news_fd, &one, sizeof one);
}

// A port as a user gives it: a number from 1 to 65535 (a fraction is cut
// off); 0 for anything else, which is never wrapped into that range.
static int lanin_port_arg(const t_atom &a)
{
    if (a.a_type != A_FLOAT) return 0;
    const t_float f = a.a_w.w_float;
    return f >= 1 && f < 65536 ? static_cast<int>(f) : 0;
}

// An argument as the console shows it.
static const char *lanin_atom_text(const t_atom &a, char *buf, size_t size)
{
    if (a.a_type == A_FLOAT)
        snprintf(buf, size, "%g", static_cast<double>(a.a_w.w_float));
    else if (a.a_type == A_SYMBOL)
        snprintf(buf, size, "%s", a.a_w.w_symbol->s_name);
    else
        snprintf(buf, size, "?");
    return buf;
}

static void lanin_tilde_setsockopt(const void *x, int fd, int tcp)
{
    const int one = 1;
    // A TCP option (the listener passes it on to its clients): a datagram
    // socket would only refuse it.
    if (tcp && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0)
        pd_error(x, "setsockopt NODELAY failed");
    // TCP: a receiver made again on its port (a patch reopened) need not
    // wait for the old connections to time out. Never for datagrams: a
    // second receiver on a port would bind too and take every datagram.
    if (tcp && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
        pd_error(x, "lanin~: setsockopt REUSEADDR failed");
}

// The last socket error as this object's error line; returns its code.
static int lanin_tilde_sockfail(const void *x, const char *context)
{
    const int err = errno;
    char line[MAXPDSTRING];
    stream_sockerror_describe(sockerror_class_set::receiver, context, err, line, sizeof line);
    if (line[0] != '\0') pd_error(x, "%s", line);
    return err != 0 ? err : EIO;
}

// ------------------------------------------------------------------ clients

static void lanin_tilde_closed(t_lanin_tilde *x)
{
    x->client = 0;
    outlet_float(x->conn_outlet, 0);
}

void lanin_tilde_kick(t_lanin_tilde *x)
{
    if (!x->tcp) {
        pd_error(x, "lanin~: kicking clients in UDP mode not possible");
        return;
    }
    if (x->client == 0) {
        pd_error(x, "lanin~: no client to kick");
        return;
    }
    x->net->kick(x->client);
    lanin_tilde_closed(x);
    post("lanin~: kicked client!");
}

static void lanin_tilde_kicktick(t_lanin_tilde *x)
{
    lanin_tilde_kick(x);
}

// What the network thread has to say, in order. Lines about a client
// that is gone here already (kicked) are not told.
static void lanin_tilde_news(t_lanin_tilde *x)
{
    x->playout->follow();
    NewsQueue &news = x->net->news();
    NewsItem n;
    while (news.front(&n)) {
        const bool current = n.client == 0 || n.client == x->client;
        switch (n.kind) {
        case RX_POST:
            if (current) post("%s", n.text);
            news.pop();
            break;
        case RX_ERROR:
            if (current) pd_error(x, "%s", n.text);
            news.pop();
            break;
        case RX_CONNECTED:
            x->client = n.client;
            x->remote_addr = gensym(n.text);
            news.pop();
            // A kick still pending was meant for a frame of the old client.
            clock_unset(x->kick_clock);
            outlet_float(x->conn_outlet, 1);
            break;
        case RX_CLOSED:
        case RX_KICKED:
            news.pop();
            if (n.client != x->client) break;
            lanin_tilde_closed(x);
            if (n.kind == RX_KICKED) post("lanin~: kicked client!");
            break;
        default:
            news.pop();
            break;
        }
    }
    if (const uint32_t lost = news.take_dropped())
        pd_error(x, "lanin~: %u console lines were lost", static_cast<unsigned>(lost));
}

static void lanin_tilde_newspoll(void *, int fd)
{
    uint64_t v;
    while (read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
    for (t_lanin_tilde *x = lanin_live; x; x = x->next_live)
        if (x->net->take_flag()) lanin_tilde_news(x);
}

static void lanin_tilde_enlist(t_lanin_tilde *x)
{
    if (!lanin_live) sys_addpollfn(lanin_news_fd, lanin_tilde_newspoll, nullptr);
    x->next_live = lanin_live;
    lanin_live = x;
}

static void lanin_tilde_delist(t_lanin_tilde *x)
{
    for (t_lanin_tilde **p = &lanin_live; *p; p = &(*p)->next_live)
        if (*p == x) {
            *p = x->next_live;
            break;
        }
    if (!lanin_live) sys_rmpollfn(lanin_news_fd);
}

// ------------------------------------------------------ creation, destruction

// The socket the network thread will read, on a port from 1 to 65535:
// bound, and listening for TCP; -1 when it cannot be had, its reasons on
// the console as errors of `x` (null for an object that is not to be),
// the last with what to try, ending in `after` (a listen that failed
// tells where the object still is).
static int lanin_tilde_createsocket(const void *x, bool tcp, int port, const char *after = "")
{
    const int type = tcp ? (SOCK_STREAM | SOCK_NONBLOCK) : (SOCK_DGRAM | SOCK_NONBLOCK);
    const int fd = lanaudio_move_high(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    int err = 0;
    if (fd < 0) {
        err = lanin_tilde_sockfail(x, "socket");
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        lanin_tilde_setsockopt(x, fd, tcp);
        // A datagram receiver just let go (a box retyped on its port) may
        // hold the port for the moment its thread takes to finish a read:
        // most often well under a millisecond, on a loaded machine longer.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
            if (errno == EADDRINUSE && !tcp && LaninNet::releasing_udp() > 0 &&
                std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            err = lanin_tilde_sockfail(x, "bind");
            break;
        }
        if (err == 0 && tcp && listen(fd, 5) < 0)
            err = lanin_tilde_sockfail(x, "listen");
    }
    if (err == 0) {
        post("listening to port number %d", port);
        return fd;
    }
    if (fd >= 0) close(fd);
    pd_error(x, "lanin~: failed to create listening socket");
    const char *proto = tcp ? "TCP" : "UDP";
    if (err == EADDRINUSE)
        pd_error(x, "lanin~: is another program or [lanin~] on %s port %d? try another port%s", proto,
                 port, after);
    else if (err == EACCES)
        pd_error(x, "lanin~: %s port %d is not allowed here: try one from 1024 to 65535%s", proto, port,
                 after);
    else if (after[0] != '\0')
        pd_error(x, "lanin~: %s port %d%s", proto, port, after);
    return -1;
}

// Also undoes a creation that failed halfway. Nothing here waits: the
// network thread closes the sockets and frees the ring by itself.
static void lanin_tilde_free(t_lanin_tilde *x)
{
    if (x->net) {
        lanin_tilde_delist(x);
        x->net->release();
    }
    delete x->playout;
    if (x->kick_clock) clock_free(x->kick_clock);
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

static bool lanin_is_flag(const t_atom &a)
{
    return a.a_type == A_SYMBOL && a.a_w.w_symbol->s_name[0] == '-';
}

static bool lanin_is_symbol(const t_atom &a, const char *name)
{
    return a.a_type == A_SYMBOL && strcmp(a.a_w.w_symbol->s_name, name) == 0;
}

static void lanin_bad_argument(t_lanin_tilde *x, const t_atom &a)
{
    char text[MAXPDSTRING];
    pd_error(x, "lanin~: bad creation argument '%s' (port, channels and udp are numbers)",
             lanin_atom_text(a, text, sizeof text));
}

// [lanin~ -adapt -u port channels udp]: the leading flags, then the three
// numbers that default to 0 as they always did (udp may be the word udp).
// An argument that will not do is said and replaced by its default: the
// object is made all the same.
static void *lanin_tilde_new(t_symbol *, int argc, t_atom *argv)
{
    auto *x = reinterpret_cast<t_lanin_tilde *>(pd_new(lanin_tilde_class));
    memset(reinterpret_cast<char *>(x) + sizeof(t_object), 0, sizeof *x - sizeof(t_object));

    int first = 0;  // of the positional arguments
    bool udp = false, adapt = false;
    for (; first < argc && lanin_is_flag(argv[first]); first++) {
        const char *name = argv[first].a_w.w_symbol->s_name;
        if (strcmp(name, "-adapt") == 0)
            adapt = true;
        else if (strcmp(name, "-u") == 0 || strcmp(name, "-udp") == 0)
            udp = true;
        else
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
                     lanin_atom_text(pos[0], text, sizeof text), DEFAULT_PORT);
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
        else if (lanin_is_symbol(pos[2], "udp"))
            udp = true;
        else
            lanin_bad_argument(x, pos[2]);
    }
    x->tcp = udp ? 0 : 1;
    for (int i = 0; i < x->channels; i++) outlet_new(&x->x_obj, &s_signal);
    if (x->tcp) x->conn_outlet = outlet_new(&x->x_obj, &s_anything);
    x->info_outlet = outlet_new(&x->x_obj, &s_anything);
    x->kick_clock = clock_new(x, pd_method(lanin_tilde_kicktick));
    x->remote_addr = lanin_sym.empty;

    x->dsp_args =
        static_cast<t_int *>(getbytes(static_cast<size_t>(x->channels + 3) * sizeof(t_int)));
    if (!x->dsp_args) return lanin_tilde_fail(x, "lanin~: out of memory");

    // Without its socket the object is not made: its lines are tied to none.
    const int fd = lanin_tilde_createsocket(nullptr, x->tcp, port);
    if (fd < 0) {
        pd_free(&x->x_obj.ob_pd);
        return nullptr;
    }
    x->port = port;
    x->net = LaninNet::start(x->tcp, fd, x->channels, lanin_tilde_notify, nullptr);
    if (!x->net) return lanin_tilde_fail(x, "lanin~: could not start a network thread");
    lanin_tilde_enlist(x);
    x->playout = new (std::nothrow) LaninPlayout(&x->net->shared(), x->channels);
    if (!x->playout) return lanin_tilde_fail(x, "lanin~: out of memory");
    x->setup_clock = clock_new(x, pd_method(lanin_tilde_setuptick));
    if (adapt) lanin_tilde_adapt(x, 1);
    return x;
}

// ------------------------------------------------------------------ listen

// "listen PORT": the receiver moves to another port, its settings kept
// (the threshold, adaptive or not) and its TCP client, if any, let go;
// "listen 0": no socket at all. The network thread owns the socket, so a
// new receiver (LaninNet) is started on the new one, and the old one
// released once the new one runs; anything that fails leaves the old one
// as it was. The port it is on already changes nothing.
static void lanin_tilde_listen(t_lanin_tilde *x, t_symbol *, int argc, t_atom *argv)
{
    char still[64];
    if (x->port)
        snprintf(still, sizeof still, ", still listening to port number %d", x->port);
    else
        snprintf(still, sizeof still, ", still not listening");
    const bool stop = argc > 0 && argv[0].a_type == A_FLOAT && argv[0].a_w.w_float == 0;
    const int port = argc > 0 ? lanin_port_arg(argv[0]) : 0;
    if (!stop && port == 0) {
        char text[MAXPDSTRING];
        pd_error(x, "lanin~: port %s out of range (1 to 65535, or 0 to stop listening)%s",
                 argc > 0 ? lanin_atom_text(argv[0], text, sizeof text) : "(none)", still);
        return;
    }
    if (port == x->port) {
        if (port) post("listening to port number %d", port);
        return;
    }
    int fd = -1;
    if (port) {
        fd = lanin_tilde_createsocket(x, x->tcp, port, still);
        if (fd < 0) return;
    }
    LaninNet *net = LaninNet::start(x->tcp, fd, x->channels, lanin_tilde_notify, nullptr);
    if (!net) {
        pd_error(x, "lanin~: could not start a network thread");
        return;
    }
    auto *playout = new (std::nothrow) LaninPlayout(&net->shared(), x->channels);
    if (playout) {
        playout->set_sample_rate(x->sample_rate);
        if (x->user_latency_ms > 0)
            playout->reset_latency(x->user_latency_ms);
        else if (x->user_frames > 0)
            playout->reset(x->user_frames);
    }
    if (!playout || !playout->set_adaptive(x->playout->adaptive())) {
        delete playout;
        net->release();
        pd_error(x, "lanin~: out of memory");
        return;
    }
    // What the old receiver had to say comes first; the block size is
    // the scheduler's, as the last "dsp" told it.
    if (x->net->take_flag()) lanin_tilde_news(x);
    net->shared().block.store(x->net->shared().block.load(std::memory_order_relaxed),
                              std::memory_order_relaxed);
    clock_unset(x->kick_clock);
    clock_unset(x->setup_clock);
    x->net->release();
    delete x->playout;
    x->net = net;
    x->playout = playout;
    const int was = x->port;
    x->port = port;
    if (x->client != 0) lanin_tilde_closed(x);
    if (!port) post("lanin~: stopped listening to port number %d", was);
}

LANAUDIO_EXPORT void lanin_tilde_setup(void)
{
    lanin_tilde_class = class_new(gensym("lanin~"), pd_newmethod(lanin_tilde_new),
                                  pd_method(lanin_tilde_free), sizeof(t_lanin_tilde), 0,
                                  A_GIMME, A_NULL);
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
    class_sethelpsymbol(lanin_tilde_class, gensym("lanin~"));
    post("lanin~ v%s: receives lanout~ audio streams over TCP or UDP", LANAUDIO_VERSION);
    lanin_tilde_intern_symbols();
    lanaudio_raise_descriptor_limit();
    // The one descriptor in the host's poll: made first, so it stays low.
    if (lanin_news_fd < 0) lanin_news_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}
