// lanin~: where it listens and who may send ("bind" addresses, "allow"
// lists, the refusals counted), and "print"'s lines of them.
//
// Threads: names in an "allow" are looked up on the object's lookup lane
// (lookup_lane.h), not on the scheduler thread, where a clock looks for
// the answer; the list is handed to the receiver's thread with
// LaninNet::allow().
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lanin_tilde.h"
#include "lookup_lane.h"
#include "pd_args.h"

namespace lanaudio {

// An interface's address as "bind" and -bind take it: numeric IPv4, or
// localhost. A name is not looked up (that could block the scheduler).
bool lanin_bind_arg(const void *x, const t_atom &a, uint32_t *addr)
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

void lanin_tilde_forget_names(t_lanin_tilde *x)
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

void lanin_tilde_resolvetick(t_lanin_tilde *x)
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
void lanin_tilde_allow(t_lanin_tilde *x, t_symbol *, int argc, t_atom *argv)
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

}  // namespace lanaudio
