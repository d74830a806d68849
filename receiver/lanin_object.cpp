// lanin~: the object, its listening or datagram socket (made here, read by
// the network thread), its clients as the news tells of them, and setup.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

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
    // A TCP option (the listener passes it on to its clients): a datagram
    // socket would only refuse it.
    if (tcp && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0)
        post("setsockopt NODELAY failed");
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
        post("lanin~: setsockopt REUSEADDR failed");
    return 0;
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

// The socket the network thread will read: bound, and listening for TCP;
// -1 when it cannot be had (the reasons are on the console).
static int lanin_tilde_createsocket(t_lanin_tilde *x, int port)
{
    const int type = x->tcp ? (SOCK_STREAM | SOCK_NONBLOCK) : (SOCK_DGRAM | SOCK_NONBLOCK);
    const int fd = lanaudio_move_high(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (fd < 0) {
        lanin_tilde_sockerror("socket");
        return -1;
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
        return -1;
    }
    if (x->tcp && listen(fd, 5) < 0) {
        lanin_tilde_sockerror("listen");
        close(fd);
        return -1;
    }
    return fd;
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

static void *lanin_tilde_fail(t_lanin_tilde *x, const char *line)
{
    pd_error(x, "%s", line);
    pd_free(&x->x_obj.ob_pd);
    return nullptr;
}

static bool lanin_is_flag(const t_atom &a)
{
    return a.a_type == A_SYMBOL && a.a_w.w_symbol->s_name[0] == '-';
}

// [lanin~ -adapt port channels udp]: the leading flags, then the three
// numbers that default to 0 as they always did.
static void *lanin_tilde_new(t_symbol *, int argc, t_atom *argv)
{
    int first = 0;  // of the positional arguments
    while (first < argc && lanin_is_flag(argv[first])) first++;
    t_floatarg f[3] = {0, 0, 0};
    for (int i = first; i < argc && i < first + 3; i++) {
        if (argv[i].a_type != A_FLOAT) {
            const char *name = argv[i].a_type == A_SYMBOL ? argv[i].a_w.w_symbol->s_name : "?";
            pd_error(nullptr, "lanin~: bad creation argument '%s' (port, channels and udp are numbers)",
                     name);
            return nullptr;
        }
        f[i - first] = argv[i].a_w.w_float;
    }
    t_floatarg fport = f[0], fchannels = f[1], fudp = f[2];
    if (fport == 0) fport = DEFAULT_PORT;
    auto *x = reinterpret_cast<t_lanin_tilde *>(pd_new(lanin_tilde_class));
    memset(reinterpret_cast<char *>(x) + sizeof(t_object), 0, sizeof *x - sizeof(t_object));

    x->channels = fchannels >= MAX_CHANNELS ? MAX_CHANNELS
                  : !(fchannels >= 2)      ? 1
                                           : static_cast<int>(fchannels);
    x->tcp = fudp == 0 ? 1 : 0;
    for (int i = 0; i < x->channels; i++) outlet_new(&x->x_obj, &s_signal);
    if (x->tcp) x->conn_outlet = outlet_new(&x->x_obj, &s_anything);
    x->info_outlet = outlet_new(&x->x_obj, &s_anything);
    x->kick_clock = clock_new(x, pd_method(lanin_tilde_kicktick));
    x->remote_addr = lanin_sym.empty;

    x->dsp_args =
        static_cast<t_int *>(getbytes(static_cast<size_t>(x->channels + 3) * sizeof(t_int)));
    if (!x->dsp_args) return lanin_tilde_fail(x, "lanin~: out of memory");

    const int fd = lanin_tilde_createsocket(x, lanin_float_to_int(fport));
    if (fd < 0) return lanin_tilde_fail(x, "lanin~: failed to create listening socket");
    x->net = LaninNet::start(x->tcp, fd, x->channels, lanin_tilde_notify, nullptr);
    if (!x->net) return lanin_tilde_fail(x, "lanin~: could not start a network thread");
    lanin_tilde_enlist(x);
    x->playout = new (std::nothrow) LaninPlayout(&x->net->shared(), x->channels);
    if (!x->playout) return lanin_tilde_fail(x, "lanin~: out of memory");
    x->setup_clock = clock_new(x, pd_method(lanin_tilde_setuptick));
    for (int i = 0; i < first; i++) {
        const char *name = argv[i].a_w.w_symbol->s_name;
        if (strcmp(name, "-adapt") == 0)
            lanin_tilde_adapt(x, 1);
        else
            pd_error(x, "lanin~: unknown flag %s", name);
    }
    return x;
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
    class_sethelpsymbol(lanin_tilde_class, gensym("lanout~"));
    post("lanin~ v%s: receives lanout~ audio streams over TCP or UDP", LANAUDIO_VERSION);
    lanin_tilde_intern_symbols();
    lanaudio_raise_descriptor_limit();
    // The one descriptor in the host's poll: made first, so it stays low.
    if (lanin_news_fd < 0) lanin_news_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}
