// lanin~: "listen" and "bind", which move the receiver to another port or
// interface: a new receiver on a new socket, started before the old one
// is let go.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <memory>
#include <new>
#include <utility>

#include "lanin_tilde.h"
#include "pd_args.h"

namespace lanaudio {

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
    std::unique_ptr<LaninPlayout> playout(new (std::nothrow) LaninPlayout(net->ring_handle(), x->channels));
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
    net->ring().set_block(x->net->ring().block());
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
void lanin_tilde_listen(t_lanin_tilde *x, t_symbol *, int argc, t_atom *argv)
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
void lanin_tilde_bind(t_lanin_tilde *x, t_symbol *, int argc, t_atom *argv)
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

}  // namespace lanaudio
