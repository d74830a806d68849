// Whether the audio thread ever waits for the network. Senders and a
// receiver run block after block at a steady pace through the host double
// (each tick under the host lock, as the host runs its DSP), while
// connection attempts are refused, hang on a full backlog, look names up
// and fail to, the receiver kicks its client, clients replace each other
// and a client's stream is refused. Every perform call is timed; the
// figures are printed, not judged.
//
// A slow call is either the routine waiting (a lock, a syscall, a page
// fault) or the machine taking the CPU away. To tell them apart each call
// is timed on the wall clock and on the thread's CPU clock, and the
// thread's context switches around it are counted (involuntary: preempted;
// voluntary: it blocked). Three control regions are timed the same way in
// the same loop, touching nothing of the plug-ins: an empty one, a fixed
// piece of arithmetic about as long as a perform call, and a copy of one
// block of 8 channels into its place in a frame-sized buffer, which walks
// memory the way a sender's frame buffer is walked. The timing thread is
// pinned to one CPU and runs SCHED_FIFO where that is permitted; threads it
// starts (connection workers) get the other CPUs and the normal policy.
//
// Usage: bench_stalls [--blocks N] [--pace-us U] [--lookup-invalid] [--no-pin] [--no-network]
// --no-network runs the same objects and controls with no connection, no
// event and no other thread at all: the machine's own noise.
// --lookup-invalid adds lookups of a ".invalid" name: give it only inside a
// network namespace of its own with nothing but loopback (scripts/bench
// does), so that the resolver's query cannot leave the machine.
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_double.h"
#include "placement.h"
#include "lanin_tilde.h"
#include "lanout_tilde.h"
#include "loopback.h"
#include "perform_fixture.h"

using namespace lanaudio;

namespace {

using clock_type = std::chrono::steady_clock;

// One timed region.
struct Call {
    float wall_us;
    float cpu_us;
    uint32_t block;
    uint16_t preempted;  // involuntary context switches inside the region
    uint16_t blocked;    // voluntary ones: the thread waited
    uint16_t faults;     // page faults inside the region
    // Off the CPU for more than 5 us without a context switch: the virtual
    // CPU itself was not running (the CPU clock brackets the wall clock, so
    // it can only come out short by time the thread did not get).
    bool stolen() const { return !preempted && !blocked && wall_us - cpu_us > 5; }
    bool disturbed() const { return preempted || blocked || faults || stolen(); }
};

// Calls kept in a buffer sized and touched before the run, so that
// recording a call never faults a page or reallocates.
struct Calls {
    std::vector<Call> v;
    size_t n = 0;
    explicit Calls(size_t cap) : v(cap) {}
    void add(const Call &c)
    {
        if (n < v.size()) v[n++] = c;
    }
    std::vector<Call> taken() const { return {v.begin(), v.begin() + static_cast<long>(n)}; }
};

struct Timed {
    const char *name;
    t_object *obj;
    Calls quiet;    // every call that did not try to send a frame
    Calls sending;  // sender calls that completed a frame with a socket open
    Calls failing;  // ... and found the connection gone
    Timed(const char *nm, t_object *o, size_t blocks)
        : name(nm), obj(o), quiet(blocks), sending(blocks / 4 + 16), failing(blocks / 4 + 16)
    {
    }
};

struct Probe {
    long nivcsw, nvcsw, faults;
    timespec cpu;
    clock_type::time_point wall;
};

inline void probe(Probe *p)
{
    rusage r;
    getrusage(RUSAGE_THREAD, &r);
    p->nivcsw = r.ru_nivcsw;
    p->nvcsw = r.ru_nvcsw;
    p->faults = r.ru_minflt + r.ru_majflt;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &p->cpu);
    p->wall = clock_type::now();
}

inline void probe_end(Probe *p)
{
    // The reverse order of probe(): the wall clock is read first.
    p->wall = clock_type::now();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &p->cpu);
    rusage r;
    getrusage(RUSAGE_THREAD, &r);
    p->nivcsw = r.ru_nivcsw;
    p->nvcsw = r.ru_nvcsw;
    p->faults = r.ru_minflt + r.ru_majflt;
}

Call between(const Probe &a, const Probe &b, long block)
{
    Call c;
    c.wall_us = std::chrono::duration<float, std::micro>(b.wall - a.wall).count();
    c.cpu_us = static_cast<float>((b.cpu.tv_sec - a.cpu.tv_sec) * 1e6 +
                                  (b.cpu.tv_nsec - a.cpu.tv_nsec) / 1e3);
    c.block = static_cast<uint32_t>(block);
    c.preempted = static_cast<uint16_t>(std::min(b.nivcsw - a.nivcsw, 65535L));
    c.blocked = static_cast<uint16_t>(std::min(b.nvcsw - a.nvcsw, 65535L));
    c.faults = static_cast<uint16_t>(std::min(b.faults - a.faults, 65535L));
    return c;
}

template <class F>
Call timed_call(long block, F &&f)
{
    Probe a, b;
    probe(&a);
    f();
    probe_end(&b);
    return between(a, b, block);
}

// A listener whose backlog is full: a connect to it neither completes nor
// fails for as long as the kernel retries its SYN.
struct FullBacklog {
    net::Fd listener;
    std::vector<net::Fd> queued;
    int port = 0;
    FullBacklog()
    {
        listener = net::tcp_listener(&port, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 4; i++) {
            net::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
            connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
            queued.push_back(std::move(fd));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
};

// Keeps the compiler from dropping the control's arithmetic.
volatile float control_sink;

void control_work(const float *v, int n)
{
    float s = 0;
    for (int i = 0; i < n; i++) s += v[i] * v[i];
    control_sink = s;
}

// Block b of a frame of 8 interleaved channels from 8 inlets of 64 samples.
void control_frame_walk(const float *in, float *frame, long b)
{
    float *dst = frame + (b % 16) * 64 * 8;
    for (int t = 0; t < 64; t++)
        for (int c = 0; c < 8; c++) dst[t * 8 + c] = in[c * 64 + t] * 0.5f;
}

void print_header()
{
    printf("%-31s %7s %7s %7s %8s %8s %5s | %7s %5s %5s %5s %5s %8s\n", "", "calls", "median", "99.9%",
           "99.999%", "worst", ">10us", "its cpu", "prmt", "block", "fault", "stoln", "wst quiet");
}

// Wall-clock median, 99.9th and 99.999th percentiles, worst and the count
// of calls over 10 us, over every call; then the CPU-clock time of the
// worst call, how many calls were preempted, blocked, took a page fault or
// lost the CPU to the hypervisor, and the worst wall time of the calls that
// did none of these.
void print_stats(const char *name, const std::vector<Call> &calls)
{
    if (calls.empty()) return;
    std::vector<float> wall;
    const Call *worst = &calls[0];
    float worst_quiet = 0;
    long preempted = 0, blocked = 0, faulted = 0, stolen = 0, over10 = 0;
    for (const Call &c : calls) {
        over10 += c.wall_us > 10;
        wall.push_back(c.wall_us);
        if (c.wall_us > worst->wall_us) worst = &c;
        preempted += c.preempted != 0;
        blocked += c.blocked != 0;
        faulted += c.faults != 0;
        stolen += c.stolen();
        if (!c.disturbed()) worst_quiet = std::max(worst_quiet, c.wall_us);
    }
    std::sort(wall.begin(), wall.end());
    auto at = [&](double q) {
        return wall[std::min(wall.size() - 1, static_cast<size_t>(q * static_cast<double>(wall.size())))];
    };
    printf("%-31s %7zu %7.2f %7.2f %8.2f %8.2f %5ld | %7.2f %5ld %5ld %5ld %5ld %8.2f\n", name,
           wall.size(), at(0.5), at(0.999), at(0.99999), wall.back(), over10, worst->cpu_us, preempted,
           blocked, faulted, stolen, worst_quiet);
}

// Interrupts that one CPU took so far, by kind (/proc/interrupts); device
// interrupts are summed as "dev".
std::vector<std::pair<std::string, long>> interrupts_of(int cpu)
{
    std::vector<std::pair<std::string, long>> out;
    FILE *f = fopen("/proc/interrupts", "r");
    if (!f || cpu < 0) {
        if (f) fclose(f);
        return out;
    }
    char line[4096];
    int ncpu = 0;
    if (fgets(line, sizeof line, f))
        for (char *t = strtok(line, " \t\n"); t; t = strtok(nullptr, " \t\n")) ncpu++;
    long dev = 0;
    while (fgets(line, sizeof line, f)) {
        char *save = nullptr;
        char *label = strtok_r(line, " \t\n", &save);
        if (!label) continue;
        long count = -1;
        for (int c = 0; c < ncpu; c++) {
            char *t = strtok_r(nullptr, " \t\n", &save);
            if (!t) break;
            if (c == cpu) count = atol(t);
        }
        if (count < 0) continue;
        std::string name(label);
        if (!name.empty() && name.back() == ':') name.pop_back();
        if (!name.empty() && name[0] >= '0' && name[0] <= '9') dev += count;
        else out.emplace_back(name, count);
    }
    fclose(f);
    out.emplace_back("dev", dev);
    return out;
}

struct Event {
    long block;
    const char *what;
};

// The last control event at or before block b.
const Event *event_before(const std::vector<Event> &events, long b)
{
    const Event *found = nullptr;
    for (const Event &e : events) {
        if (e.block > b) break;
        found = &e;
    }
    return found;
}

}  // namespace

int main(int argc, char **argv)
{
    long blocks = 100000;
    long pace_us = 200;
    bool lookup_invalid = false;
    bool pin = true;
    bool network = true;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--blocks" && i + 1 < argc) blocks = atol(argv[++i]);
        else if (a == "--pace-us" && i + 1 < argc) pace_us = atol(argv[++i]);
        else if (a == "--lookup-invalid") lookup_invalid = true;
        else if (a == "--no-pin") pin = false;
        else if (a == "--no-network") network = false;
        else {
            fprintf(stderr,
                    "usage: bench_stalls [--blocks N] [--pace-us U] [--lookup-invalid] [--no-pin] "
                    "[--no-network]\n");
            return 2;
        }
    }
    if (blocks < 1) blocks = 1;
    bench::setup_classes();
    constexpr int CH = 8;
    const int rx_port = net::closed_port();
    const int refused_port = net::closed_port();
    FullBacklog hang;

    t_object *rx = host::create("lanin~", {rx_port, CH});
    t_object *tx_a = host::create("lanout~", {CH});
    t_object *tx_b = host::create("lanout~", {CH});
    t_object *tx_c = host::create("lanout~", {2});   // refusals and lookups
    t_object *tx_h = host::create("lanout~", {2});   // hangs on the full backlog
    t_object *tx_u = host::create("lanout~", {CH, 1});  // UDP into nowhere
    if (!rx || !tx_a || !tx_b || !tx_c || !tx_h || !tx_u) {
        fprintf(stderr, "could not create the objects\n");
        return 1;
    }
    const auto nblocks = static_cast<size_t>(blocks);
    std::vector<Timed> timed;
    timed.reserve(6);
    timed.emplace_back("lanout~ 8ch (stream A)", tx_a, nblocks);
    timed.emplace_back("lanout~ 8ch (stream B)", tx_b, nblocks);
    timed.emplace_back("lanout~ 2ch (refused/lookups)", tx_c, nblocks);
    timed.emplace_back("lanout~ 2ch (hanging connect)", tx_h, nblocks);
    timed.emplace_back("lanout~ 8ch udp", tx_u, nblocks);
    timed.emplace_back("lanin~ 8ch", rx, nblocks);
    for (Timed &t : timed) {
        host::dsp(t.obj, 64, 48000);
        for (int c = 0; c < host::signal_inlets(t.obj); c++) {
            float *in = host::in(t.obj, c);
            for (int j = 0; j < 64; j++) in[j] = 0.001f * static_cast<float>(j + c);
        }
    }
    Calls control_empty(nblocks), control_work_calls(nblocks), control_walk_calls(nblocks),
        lock_wait(nblocks), polls(nblocks);
    std::vector<float> control_input(CH * 64, 0.25f), control_frame(CH * FRAME_SAMPLES, 0.0f);
    std::vector<Event> events;
    events.reserve(nblocks / 250 + 4);

    if (network) {
        host::send(tx_h, "connect", {"localhost", hang.port});
        host::send(tx_a, "connect", {"localhost", rx_port});
        host::send(tx_u, "connect", {"localhost", refused_port});
    }

    // A client that connects to the receiver now and then and sends a tag
    // announcing more channels than it has: refused, and it replaces (so
    // drops) whichever sender was streaming.
    std::atomic<bool> stop{false};
    std::atomic<int> refusals{0};
    std::thread rogue([&] {
        while (network && !stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            net::Fd fd = net::tcp_connect(rx_port);
            if (!fd) continue;
            const auto tag = net::tag_bytes(net::make_tag(STREAM_FLOAT, 32, 1, 32 * 4096));
            net::send_all(fd.get(), tag);
            if (net::wait_closed(fd.get(), 2000)) refusals++;
        }
    });

    Placement place;
    if (pin) place.pin(true);
    auto send_elsewhere = [&](t_object *obj, const char *sel, const std::vector<host::Atom> &args) {
        place.elsewhere([&] { host::send(obj, sel, args); });
    };

    const auto irq_before = interrupts_of(place.cpu);
    const auto start = clock_type::now();
    auto next = start;
    for (long b = 0; b < blocks; b++) {
        // The host runs a whole DSP tick under its lock; how long it waits
        // for the lock (a worker may hold it to report) is its own figure.
        lock_wait.add(timed_call(b, [] { sys_lock(); }));
        // The order turns each block: the first call after the wake-up
        // is no one object's.
        for (size_t k = 0; k < timed.size(); k++) {
            Timed &t = timed[(k + static_cast<size_t>(b)) % timed.size()];
            const bool sender = t.obj != rx;
            auto *x = reinterpret_cast<t_lanout_tilde *>(t.obj);
            const bool sends = sender && x->connection != 0 && x->block_index == x->blocks_per_frame - 1;
            const Call c = timed_call(b, [&] { host::perform(t.obj); });
            (!sends ? t.quiet : x->connection != 0 ? t.sending : t.failing).add(c);
        }
        control_empty.add(timed_call(b, [] {}));
        control_work_calls.add(
            timed_call(b, [&] { control_work(control_input.data(), static_cast<int>(control_input.size())); }));
        control_walk_calls.add(
            timed_call(b, [&] { control_frame_walk(control_input.data(), control_frame.data(), b); }));
        sys_unlock();

        // Not perform calls, but the same thread: the receiver's reads,
        // accepts and drops and the senders' announcements.
        polls.add(timed_call(b, [] { host::pump(0); }));
        if (network && b % 250 == 125) {
            const char *what = "";
            switch ((b / 250) % 8) {
            case 0:
                send_elsewhere(tx_b, "connect", {"localhost", rx_port});  // replaces A
                what = "B connects, replacing A";
                break;
            case 1:
                host::send(tx_b, "disconnect");
                what = "B disconnects";
                break;
            case 2:
                send_elsewhere(tx_a, "connect", {"localhost", rx_port});
                what = "A connects";
                break;
            case 3:
                host::send(rx, "kick");
                what = "kick";
                break;
            case 4:
                send_elsewhere(tx_c, "connect", {"localhost", refused_port});
                what = "connect to a closed port";
                break;
            case 5:
                send_elsewhere(tx_c, "connect",
                               {lookup_invalid ? "no-such-host.invalid" : "localhost", refused_port});
                what = lookup_invalid ? "lookup of an .invalid name" : "connect to a closed port";
                break;
            case 6:
                send_elsewhere(tx_a, "connect", {"localhost", rx_port});
                what = "A connects";
                break;
            case 7:
                send_elsewhere(tx_h, "connect", {"localhost", hang.port});  // already busy
                what = "connect while one hangs";
                break;
            }
            events.push_back({b, what});
        }
        host::take_console();
        host::take_outlets();
        next += std::chrono::microseconds(pace_us);
        std::this_thread::sleep_until(next);
    }
    const double wall = std::chrono::duration<double>(clock_type::now() - start).count();
    const auto irq_after = interrupts_of(place.cpu);
    stop = true;
    rogue.join();

    if (!network) printf("no network: no connection, no event, no other thread\n");
    const bool still_hanging = [&] {
        host::Locked l;
        const auto *h = reinterpret_cast<t_lanout_tilde *>(tx_h);
        return h->attempt != nullptr;
    }();
    const auto *r = reinterpret_cast<t_lanin_tilde *>(rx);
    printf("%ld blocks at one per %ld us (%.1f s), %zu control events, %d refused rogue streams,\n"
           "%d frames received from the current client, hanging connect still hanging at the end: %s, .invalid lookups: %s\n",
           blocks, pace_us, wall, events.size(), refusals.load(), r->playout->frames_received(),
           still_hanging ? "yes" : "no", lookup_invalid ? "yes" : "no (no private namespace)");
    if (place.pinned)
        printf("timing thread pinned to CPU %d, SCHED_FIFO: %s, memory locked: %s\n", place.cpu,
               place.fifo ? "yes" : "no (not permitted)", place.locked_memory ? "yes" : "no");
    else
        printf("timing thread not pinned%s\n", pin ? " (not permitted)" : "");
    if (!irq_after.empty() && irq_after.size() == irq_before.size()) {
        printf("interrupts the timing CPU took during the run:");
        for (size_t i = 0; i < irq_after.size(); i++) {
            const long d = irq_after[i].second - irq_before[i].second;
            if (d > 0) printf(" %s %ld", irq_after[i].first.c_str(), d);
        }
        printf("\n");
    }
    printf("durations in us. Wall clock over all calls (>10us: how many took longer); then the thread's\n"
           "CPU clock for the worst call (read just outside the wall clock, so it can exceed it), the\n"
           "calls that were preempted (prmt), blocked (block), took a page fault (fault) or were more\n"
           "than 5 us off the CPU without a context switch (stoln: the virtual CPU was not running),\n"
           "and the worst wall time of the calls that were none of these (wst quiet)\n");
    print_header();
    std::vector<Call> all, sending, failing;
    for (Timed &t : timed) {
        const std::vector<Call> q = t.quiet.taken();
        print_stats(t.name, q);
        all.insert(all.end(), q.begin(), q.end());
        const std::vector<Call> s = t.sending.taken(), f = t.failing.taken();
        sending.insert(sending.end(), s.begin(), s.end());
        failing.insert(failing.end(), f.begin(), f.end());
    }
    print_stats("all without a send", all);
    print_stats("calls that sent a frame", sending);
    print_stats("calls whose send failed", failing);
    print_stats("control: empty region", control_empty.taken());
    print_stats("control: fixed arithmetic", control_work_calls.taken());
    print_stats("control: frame-walking copy", control_walk_calls.taken());
    print_stats("tick: wait for the host lock", lock_wait.taken());
    print_stats("between ticks: polls and clocks", polls.taken());

    // The slowest calls without a send, with what happened just before.
    struct Worst {
        const char *name;
        Call c;
    };
    std::vector<Worst> worst;
    for (Timed &t : timed)
        for (const Call &c : t.quiet.taken()) worst.push_back({t.name, c});
    for (const Call &c : control_empty.taken()) worst.push_back({"control: empty region", c});
    for (const Call &c : control_work_calls.taken()) worst.push_back({"control: fixed arithmetic", c});
    for (const Call &c : control_walk_calls.taken()) worst.push_back({"control: frame-walking copy", c});
    const size_t shown = std::min<size_t>(10, worst.size());
    std::partial_sort(worst.begin(), worst.begin() + static_cast<long>(shown), worst.end(),
                      [](const Worst &a, const Worst &b) { return a.c.wall_us > b.c.wall_us; });
    printf("\nslowest calls without a send (and controls):\n");
    printf("%-31s %8s %8s %8s %5s %5s %5s  %s\n", "", "block", "wall", "cpu", "prmt", "block",
           "fault", "last control event");
    for (size_t i = 0; i < shown; i++) {
        const Worst &w = worst[i];
        const Event *e = event_before(events, w.c.block);
        char ev[96] = "none yet";
        if (e) snprintf(ev, sizeof ev, "%s, %ld blocks before", e->what, w.c.block - e->block);
        printf("%-31s %8u %8.2f %8.2f %5u %5u %5u  %s\n", w.name, w.c.block, w.c.wall_us,
               w.c.cpu_us, w.c.preempted, w.c.blocked, w.c.faults, ev);
    }
    // Ticks that found the host lock taken: a connection worker was
    // reporting its result.
    std::vector<float> waits;
    for (const Call &c : lock_wait.taken())
        if (c.blocked) waits.push_back(c.wall_us);
    std::sort(waits.begin(), waits.end());
    printf("\nticks that waited for a worker to release the host lock: %zu", waits.size());
    if (!waits.empty())
        printf(", median %.2f us, worst %.2f us", waits[waits.size() / 2], waits.back());
    printf("\n");
    for (Timed &t : timed) host::destroy(t.obj);  // tx_h's worker is still in connect()
    host::take_console();
    return 0;
}
