// lanin~: the object, its arguments, its listening or datagram socket
// (made here, read by the network thread; "listen" moves it), its clients
// as the news tells of them, and setup.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "lanin_tilde.h"
#include "lookup_lane.h"
#include "pd_args.h"
#include "pd_multichannel.h"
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

static void lanin_tilde_setsockopt(const void *x, int fd, Transport transport)
{
    const bool tcp = transport == Transport::tcp;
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
    if (x->transport == Transport::udp) {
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

// Tells what the step says of the connection; false when the patch
// moved the receiver meanwhile ("listen" or "bind" from an outlet, which
// drains the old receiver's news itself and lets it go).
static bool lanin_tilde_step(t_lanin_tilde *x, const LinkStep &step, t_symbol *addr)
{
    LaninNet *const net = x->net.get();
    if (step.close) {
        lanin_tilde_closed(x);
        if (x->net.get() != net) return false;
    }
    if (step.open) {
        x->client = step.client;
        x->remote_addr = addr;
        outlet_float(x->conn_outlet, 1);
    }
    return x->net.get() == net;
}

static t_symbol *lanin_dotted(uint32_t addr)
{
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
    return gensym(dotted);
}

// What the network thread has to say, in order. Lines about a client
// that is gone here already (kicked) are not told. News that found the
// queue full is lost, but the connection's latest state is not: once the
// queue has run dry, the outlet is brought to it.
static void lanin_tilde_news(t_lanin_tilde *x)
{
    x->playout->follow();
    LaninNet *const net = x->net.get();
    NewsQueue &news = net->news();
    for (;;) {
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
            case RX_CONNECTED: {
                t_symbol *const addr = gensym(n.text);
                news.pop();
                if (!lanin_tilde_step(x, link_opened(&x->client, &x->client_seen, n.client), addr)) return;
                break;
            }
            case RX_CLOSED:
            case RX_KICKED:
                news.pop();
                if (!link_closed(&x->client, n.client)) break;
                lanin_tilde_closed(x);
                if (x->net.get() != net) return;
                // The network thread's limiter has had its say (value 1: said).
                if (n.kind == RX_KICKED && n.value != 0) post("lanin~: kicked client!");
                break;
            default:
                news.pop();
                break;
            }
        }
        // The state is read before the queue is looked at again: what the
        // thread queued before that state is then in hand.
        const LinkSnapshot latest = net->link().latest();
        if (!news.empty()) continue;
        const LinkStep step = link_follow(&x->client, &x->client_seen, latest);
        if (!lanin_tilde_step(x, step, step.open ? lanin_dotted(step.addr) : x->remote_addr)) return;
        break;
    }
    if (const uint32_t lost = news.take_dropped())
        pd_error(x, "lanin~: %u console lines were lost", static_cast<unsigned>(lost));
}

static void lanin_tilde_newspoll(void *, int fd)
{
    uint64_t v;
    while (read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
    // An outlet may delete or make other receivers here (a patch is free
    // to): the next one is read only once x's news is told, from x, which
    // delisting keeps linked past the deleted one; one made goes first in
    // the list and waits for the next wake-up.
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

static constexpr int LISTEN_BACKLOG = 128;

// After a socket that could not be had (its system error said): the
// lines that say so and what to try, ending in `after`.
static void lanin_tilde_socket_failed(const void *x, int err, Transport transport, int port, const char *after)
{
    const bool tcp = transport == Transport::tcp;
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
}

// The socket the network thread will read, on a port from 1 to 65535:
// bound, and listening for TCP; -1 when it cannot be had, its reasons on
// the console as errors of `x` (null for an object that is not to be),
// the last with what to try, ending in `after` (a listen that failed
// tells where the object still is).
static int lanin_tilde_createsocket(const void *x, Transport transport, int port, uint32_t bind_addr,
                                    const char *after = "")
{
    const bool tcp = transport == Transport::tcp;
    const int type = tcp ? (SOCK_STREAM | SOCK_NONBLOCK) : (SOCK_DGRAM | SOCK_NONBLOCK);
    const int fd = lanaudio_move_high(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    int err = 0;
    if (fd < 0) {
        err = lanin_tilde_sockfail(x, "socket");
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = bind_addr;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        lanin_tilde_setsockopt(x, fd, transport);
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
        // Room for a burst of connections: each is taken or closed at
        // once, and a sender's reconnect is not left to its SYN retries.
        if (err == 0 && tcp && listen(fd, LISTEN_BACKLOG) < 0)
            err = lanin_tilde_sockfail(x, "listen");
    }
    if (err == 0) {
        post("listening to port number %d", port);
        if (bind_addr != htonl(INADDR_ANY)) {
            char dotted[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &bind_addr, dotted, sizeof dotted);
            post("lanin~: listening on %s only", dotted);
        }
        return fd;
    }
    if (fd >= 0) close(fd);
    lanin_tilde_socket_failed(x, err, transport, port, after);
    return -1;
}

// An interface address that "bind" asks for, tried on a socket of its
// own (any port) before the receiver's socket is touched: one that is no
// address of this machine is refused with the lines of a socket that
// failed (not listening: that it cannot be listened on), and false. A
// port taken on that address shows only later.
static bool lanin_tilde_probe_address(const void *x, Transport transport, int port, uint32_t bind_addr,
                                      const char *after)
{
    const bool tcp = transport == Transport::tcp;
    const int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // the socket that counts will say why
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = bind_addr;
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    int err = 0;
    if (!ok) err = lanin_tilde_sockfail(x, "bind");
    close(fd);
    if (ok) return true;
    if (port) {
        lanin_tilde_socket_failed(x, err, transport, port, after);
    } else {
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &bind_addr, dotted, sizeof dotted);
        pd_error(x, "lanin~: cannot listen on %s here%s", dotted, after);
    }
    return false;
}

// ------------------------------------------------------------ who may send

// An interface's address as "bind" and -bind take it: numeric IPv4, or
// localhost. A name is not looked up (that could block the scheduler).
static bool lanin_bind_arg(const void *x, const t_atom &a, uint32_t *addr)
{
    char text[MAXPDSTRING];
    lanaudio_atom_text(a, text, sizeof text);
    in_addr in{};
    if (a.a_type == A_SYMBOL && strcmp(text, "localhost") == 0) {
        *addr = htonl(INADDR_LOOPBACK);
        return true;
    }
    if (a.a_type == A_SYMBOL && inet_pton(AF_INET, text, &in) == 1) {
        *addr = in.s_addr;
        return true;
    }
    pd_error(x, "lanin~: bind: %s is no IPv4 address of this machine (e.g. 127.0.0.1)", text);
    return false;
}

// Names of an "allow" being looked up, on the object's lookup lane
// (lookup_lane.h): the lookup may take seconds, which the scheduler cannot
// wait, and a later "allow" while one hangs must not cost a thread more.
// The object and the lane each hold a reference; the object looks at
// done() from a clock, and forgets a lookup it no longer wants (a later
// "allow", its own end) with forget(): the lane then skips
// the names left, and its last reference frees it.
struct LaninResolving final : LookupLane::SharedJob {
    std::vector<std::string> names;
    std::vector<std::vector<uint32_t>> addrs;  // per name; empty: not found
    void run() override
    {
        for (size_t i = 0; i < names.size(); i++) {
            if (!wanted()) return;
            addrs[i] = lookup_ipv4(names[i].c_str(), SOCK_STREAM);
        }
        finish();
    }
};

static constexpr int RESOLVE_POLL_MS = 50;

static void lanin_tilde_forget_names(t_lanin_tilde *x)
{
    if (x->resolving) x->resolving->forget();
    x->resolving = nullptr;
    if (x->resolve_clock) clock_unset(x->resolve_clock);
}

static void lanin_tilde_hand_allow(t_lanin_tilde *x)
{
    x->net->allow(x->allow, x->allow_count, x->allow_on != 0);
}

static void lanin_allow_add(t_lanin_tilde *x, uint32_t addr)
{
    for (int i = 0; i < x->allow_count; i++)
        if (x->allow[i] == addr) return;
    if (x->allow_count < LaninNet::MAX_ALLOW) x->allow[x->allow_count++] = addr;
}

// " name" at the end of a console line's list, if it fits.
static void lanin_list_add(char *list, size_t size, const char *name)
{
    if (strlen(list) + strlen(name) + 2 < size) {
        strcat(list, " ");
        strcat(list, name);
    }
}

static void lanin_tilde_resolvetick(t_lanin_tilde *x)
{
    LaninResolving *r = x->resolving;
    if (!r) return;
    if (!r->done()) {
        clock_delay(x->resolve_clock, RESOLVE_POLL_MS);
        return;
    }
    // The receiver has the list before the lines say so: a sender that
    // waits for them to connect is let in.
    for (size_t i = 0; i < r->names.size(); i++)
        for (const uint32_t a : r->addrs[i]) lanin_allow_add(x, a);
    lanin_tilde_hand_allow(x);
    int unresolved = 0;
    const char *first_unresolved = nullptr;
    char list[MAXPDSTRING] = "";
    for (size_t i = 0; i < r->names.size(); i++) {
        if (r->addrs[i].empty()) {
            if (unresolved++ == 0) first_unresolved = r->names[i].c_str();
            lanin_list_add(list, sizeof list, r->names[i].c_str());
            continue;
        }
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &r->addrs[i][0], dotted, sizeof dotted);
        post("lanin~: allow: %s is %s", r->names[i].c_str(), dotted);
    }
    // Many names that are not found (a resolver that is down) make one line.
    if (unresolved == 1)
        pd_error(x, "lanin~: allow: cannot resolve %s", first_unresolved);
    else if (unresolved > 1)
        pd_error(x, "lanin~: allow: cannot resolve %d names:%s", unresolved, list);
    lanin_tilde_forget_names(x);
}

// Whether an atom can name a host: a dotted IPv4 address, or a name of
// letters, digits, '-', '_' and '.' (a number, or digits and dots that
// are no address, would be read as some address of the resolver's).
static bool lanin_host_arg(const t_atom &a)
{
    if (a.a_type != A_SYMBOL) return false;
    const char *name = a.a_w.w_symbol->s_name;
    in_addr in{};
    if (inet_pton(AF_INET, name, &in) == 1) return true;
    const size_t len = strlen(name);
    if (len == 0 || len > 253 || !isalnum(static_cast<unsigned char>(name[0]))) return false;
    bool letter = false;
    for (const char *c = name; *c; c++) {
        const auto u = static_cast<unsigned char>(*c);
        if (!isalnum(u) && *c != '-' && *c != '_' && *c != '.') return false;
        if (!isdigit(u) && *c != '.') letter = true;
    }
    return letter;
}

// "allow HOST ...": only these hosts may send from now on (numeric
// addresses at once; names once looked up, refused until then);
// "allow" alone: any host may. A list with anything that is no host in
// it is refused whole: a list left short would refuse hosts meant to send.
static void lanin_tilde_allow(t_lanin_tilde *x, t_symbol *, int argc, t_atom *argv)
{
    int bad = 0;
    for (int i = 0; i < argc; i++) {
        if (lanin_host_arg(argv[i])) continue;
        if (bad++ == 0) {
            char text[MAXPDSTRING];
            pd_error(x, "lanin~: allow: %s is no host name or address",
                     lanaudio_atom_text(argv[i], text, sizeof text));
        }
    }
    if (bad > 1) pd_error(x, "lanin~: allow: and %d more that are no host name or address", bad - 1);
    if (bad > 0) {
        pd_error(x, "lanin~: allow refused: who may send stays as it was");
        return;
    }
    lanin_tilde_forget_names(x);
    x->allow_count = 0;
    x->allow_name_count = 0;
    x->allow_on = argc > 0;
    if (argc == 0) {
        lanin_tilde_hand_allow(x);
        post("lanin~: any host may send");
        return;
    }
    auto *r = new (std::nothrow) LaninResolving;
    char list[MAXPDSTRING] = "";
    for (int i = 0; i < argc; i++) {
        const char *text = argv[i].a_w.w_symbol->s_name;
        if (x->allow_name_count >= LaninNet::MAX_ALLOW) {
            pd_error(x, "lanin~: allow: at most %d hosts, %s and after left out", LaninNet::MAX_ALLOW, text);
            break;
        }
        x->allow_names[x->allow_name_count++] = argv[i].a_w.w_symbol;
        in_addr in{};
        if (inet_pton(AF_INET, text, &in) == 1) {
            lanin_allow_add(x, in.s_addr);
        } else if (r) {
            try {
                r->names.emplace_back(text);
            } catch (...) {
                pd_error(x, "lanin~: out of memory");
            }
        }
        lanin_list_add(list, sizeof list, text);
    }
    lanin_tilde_hand_allow(x);
    post("lanin~: only these hosts may send:%s", list);
    if (!r) {
        pd_error(x, "lanin~: out of memory");
        return;
    }
    if (r->names.empty()) {
        delete r;
        return;
    }
    // The lane's threads end when idle; the lane lives as long as the object.
    if (!x->lookups) x->lookups = LookupLane::create("lanin~ lookup");
    bool started = false;
    try {
        r->addrs.resize(r->names.size());
        started = x->lookups && x->lookups->submit(r);
    } catch (...) {
    }
    if (!started) {
        delete r;
        pd_error(x, "lanin~: allow: could not look up the names");
        return;
    }
    x->resolving = r;
    clock_delay(x->resolve_clock, RESOLVE_POLL_MS);
}

uint32_t lanin_tilde_refused(const t_lanin_tilde *x)
{
    return x->refused_earlier + x->net->refused();
}

void lanin_tilde_print_access(t_lanin_tilde *x)
{
    if (x->bind_addr != htonl(INADDR_ANY)) {
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &x->bind_addr, dotted, sizeof dotted);
        post("lanin~: listening on %s only", dotted);
    }
    if (x->allow_on) {
        char list[MAXPDSTRING] = "";
        for (int i = 0; i < x->allow_name_count; i++) {
            const char *name = x->allow_names[i]->s_name;
            if (strlen(list) + strlen(name) + 2 >= sizeof list) break;
            strcat(list, " ");
            strcat(list, name);
        }
        post("lanin~: only these hosts may send:%s%s", list, x->resolving ? " (names being looked up)" : "");
    }
    const unsigned refused = lanin_tilde_refused(x);
    if (!x->allow_on && refused == 0) return;
    if (x->transport == Transport::tcp)
        post("lanin~: %u connections from hosts not allowed were refused", refused);
    else
        post("lanin~: %u datagrams from hosts not allowed were dropped", refused);
}

// Also undoes a creation that failed halfway. Nothing here waits: the
// network thread closes the sockets and frees the ring by itself.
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
    x->playout.reset(new (std::nothrow) LaninPlayout(&x->net->shared(), x->channels));
    if (!x->playout) return lanin_tilde_fail(x, "lanin~: out of memory");
    x->setup_clock = clock_new(x, pd_method(lanin_tilde_setuptick));
    x->resolve_clock = clock_new(x, pd_method(lanin_tilde_resolvetick));
    if (adapt) lanin_tilde_adapt(x, 1);
    return x;
}

// ------------------------------------------------------------------ listen

// The receiver anew on `fd` (-1: no socket) at `port`, its settings kept
// (the threshold, adaptive or not, who may send) and its TCP client, if
// any, let go. The network thread owns the socket, so a new receiver
// (LaninNet) is started on it, and the old one released once the new one
// runs; false, the old one as it was, when that cannot be had.
static bool lanin_tilde_restart(t_lanin_tilde *x, int fd, int port)
{
    LaninNetHandle net = LaninNet::start(x->transport, fd, x->channels, lanin_tilde_notify, nullptr);
    if (!net) {
        pd_error(x, "lanin~: could not start a network thread");
        return false;
    }
    std::unique_ptr<LaninPlayout> playout(new (std::nothrow) LaninPlayout(&net->shared(), x->channels));
    if (playout) {
        playout->set_sample_rate(x->sample_rate);
        if (x->user_latency_ms > 0)
            playout->reset_latency(x->user_latency_ms);
        else if (x->user_frames > 0)
            playout->reset(x->user_frames);
    }
    if (!playout || !playout->set_adaptive(x->playout->adaptive())) {
        pd_error(x, "lanin~: out of memory");
        return false;
    }
    net->allow(x->allow, x->allow_count, x->allow_on != 0);
    // What the old receiver had to say comes first; the block size is
    // the scheduler's, as the last "dsp" told it.
    x->net->take_flag();
    lanin_tilde_news(x);
    net->shared().block.store(x->net->shared().block.load(std::memory_order_relaxed),
                              std::memory_order_relaxed);
    clock_unset(x->setup_clock);
    x->refused_earlier += x->net->refused();
    // The old receiver is released before the old playout goes.
    x->net = std::move(net);
    x->playout = std::move(playout);
    x->port = port;
    x->client_seen = 0;  // the new receiver numbers its clients from 1
    if (x->client != 0) lanin_tilde_closed(x);
    return true;
}

// "listen PORT": the receiver moves to another port (lanin_tilde_restart);
// "listen 0": no socket at all. Anything that fails leaves the old one as
// it was. The port it is on already changes nothing.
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
                 argc > 0 ? lanaudio_atom_text(argv[0], text, sizeof text) : "(none)", still);
        return;
    }
    if (port == x->port) {
        if (port) post("listening to port number %d", port);
        return;
    }
    int fd = -1;
    if (port) {
        fd = lanin_tilde_createsocket(x, x->transport, port, x->bind_addr, still);
        if (fd < 0) return;
    }
    const int was = x->port;
    if (!lanin_tilde_restart(x, fd, port)) return;
    if (!port) post("lanin~: stopped listening to port number %d", was);
}

// "bind ADDR": listen on that interface only; "bind" or "bind 0.0.0.0":
// on every one again. The socket is made anew as "listen" makes it, and
// the old one (its sender with it) goes only once the new one is bound.
// Where one of the two addresses is every interface the two would clash
// on their port: the address is tried on a socket of its own first, then
// the old one goes, and should the port still not do, it is taken again.
// Not listening, the address is tried all the same and kept for later.
static void lanin_tilde_bind(t_lanin_tilde *x, t_symbol *, int argc, t_atom *argv)
{
    uint32_t addr = htonl(INADDR_ANY);
    if (argc > 0 && !lanin_bind_arg(x, argv[0], &addr)) return;
    const uint32_t old = x->bind_addr;
    const int port = x->port;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
    char still[64];
    if (port)
        snprintf(still, sizeof still, ", still listening to port number %d", port);
    else
        snprintf(still, sizeof still, ", still not listening");
    if (addr != htonl(INADDR_ANY) && addr != old && !lanin_tilde_probe_address(x, x->transport, port, addr, still))
        return;
    if (port == 0) {
        x->bind_addr = addr;
        if (addr == htonl(INADDR_ANY))
            post("lanin~: will listen on every interface");
        else
            post("lanin~: will listen on %s only", dotted);
        return;
    }
    if (addr == old) {
        post("listening to port number %d", port);
        if (addr != htonl(INADDR_ANY)) post("lanin~: listening on %s only", dotted);
        return;
    }
    int fd = -1;
    if (addr != htonl(INADDR_ANY) && old != htonl(INADDR_ANY)) {
        fd = lanin_tilde_createsocket(x, x->transport, port, addr, still);
        if (fd < 0) return;
    } else {
        if (!lanin_tilde_restart(x, -1, 0)) return;
        fd = lanin_tilde_createsocket(x, x->transport, port, addr, still);
        if (fd < 0) {
            addr = old;
            fd = lanin_tilde_createsocket(x, x->transport, port, old);
        }
    }
    x->bind_addr = addr;
    if (fd < 0 || !lanin_tilde_restart(x, fd, port)) {
        if (x->port == 0) post("lanin~: stopped listening to port number %d", port);
        x->bind_addr = old;
        return;
    }
    if (x->bind_addr == htonl(INADDR_ANY)) post("lanin~: listening on every interface");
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
    if (lanin_news_fd < 0) lanin_news_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}
