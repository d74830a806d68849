// lanin~: its receiver's news (console lines, clients coming and going)
// told on the host's scheduler thread, and "kick".
//
// Threads: the callback is the class's: one eventfd, registered with the
// host's poll while any lanin~ exists, that every network thread writes
// when a receiver has news (lanin_tilde_notify), so the lines come
// between two ticks whether DSP runs or not, and no socket of any
// receiver is in the host's poll.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "lanin_tilde.h"

namespace lanaudio {

// The class's news: every network thread writes news_fd; the objects that
// exist are listed for the callback, which is registered while there are
// any (the descriptor itself stays open with the class).
static int lanin_news_fd = -1;
static t_lanin_tilde *lanin_live = nullptr;

void lanin_tilde_notify(void *)
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = write(lanin_news_fd, &one, sizeof one);
}

void lanin_tilde_closed(t_lanin_tilde *x)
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
void lanin_tilde_news(t_lanin_tilde *x)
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

void lanin_tilde_enlist(t_lanin_tilde *x)
{
    if (!lanin_live) sys_addpollfn(lanin_news_fd, lanin_tilde_newspoll, nullptr);
    x->next_live = lanin_live;
    lanin_live = x;
}

void lanin_tilde_delist(t_lanin_tilde *x)
{
    for (t_lanin_tilde **p = &lanin_live; *p; p = &(*p)->next_live)
        if (*p == x) {
            *p = x->next_live;
            break;
        }
    if (!lanin_live) sys_rmpollfn(lanin_news_fd);
}

// The class's descriptor, made once (at setup) and kept with the class.
void lanin_tilde_news_open()
{
    if (lanin_news_fd < 0) lanin_news_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

}  // namespace lanaudio
