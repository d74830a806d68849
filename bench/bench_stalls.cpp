// Whether the audio thread ever waits for the network. Senders and a
// receiver run block after block at a steady pace through the host double
// (each perform under the host lock, as the host runs them), while
// connection attempts are refused, hang on a full backlog, look names up
// and fail to, the receiver kicks its client, clients replace each other
// and a client's stream is refused. Every perform call is timed; the
// figures are printed, not judged.
//
// Usage: bench_stalls [--blocks N] [--pace-us U] [--lookup-invalid]
// --lookup-invalid adds lookups of a ".invalid" name: give it only inside a
// network namespace of its own with nothing but loopback (scripts/bench
// does), so that the resolver's query cannot leave the machine.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host_double.h"
#include "lanin_tilde.h"
#include "lanout_tilde.h"
#include "loopback.h"
#include "perform_fixture.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct Timed {
    const char *name;
    t_object *obj;
    std::vector<double> us;
    std::vector<double> sending;  // sender calls that completed a frame with a socket open
    std::vector<double> failing;  // ... and found the connection gone
};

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

void print_stats(const char *name, std::vector<double> v)
{
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
    printf("%-29s %8zu %9.2f %9.2f %9.2f %9.2f\n", name, v.size(), at(0.5), at(0.999), at(0.99999),
           v.back());
}

}  // namespace

int main(int argc, char **argv)
{
    long blocks = 100000;
    long pace_us = 200;
    bool lookup_invalid = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--blocks" && i + 1 < argc) blocks = atol(argv[++i]);
        else if (a == "--pace-us" && i + 1 < argc) pace_us = atol(argv[++i]);
        else if (a == "--lookup-invalid") lookup_invalid = true;
        else {
            fprintf(stderr, "usage: bench_stalls [--blocks N] [--pace-us U] [--lookup-invalid]\n");
            return 2;
        }
    }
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
    std::vector<Timed> timed = {{"lanout~ 8ch (stream A)", tx_a, {}, {}, {}},
                                {"lanout~ 8ch (stream B)", tx_b, {}, {}, {}},
                                {"lanout~ 2ch (refused/lookups)", tx_c, {}, {}, {}},
                                {"lanout~ 2ch (hanging connect)", tx_h, {}, {}, {}},
                                {"lanout~ 8ch udp", tx_u, {}, {}, {}},
                                {"lanin~ 8ch", rx, {}, {}, {}}};
    for (Timed &t : timed) {
        t.us.reserve(static_cast<size_t>(blocks));
        host::dsp(t.obj, 64, 48000);
        for (int c = 0; c < host::signal_inlets(t.obj); c++) {
            float *in = host::in(t.obj, c);
            for (int j = 0; j < 64; j++) in[j] = 0.001f * static_cast<float>(j + c);
        }
    }
    host::send(tx_h, "connect", {"localhost", hang.port});
    host::send(tx_a, "connect", {"localhost", rx_port});
    host::send(tx_u, "connect", {"localhost", refused_port});

    // A client that connects to the receiver now and then and sends a tag
    // announcing more channels than it has: refused, and it replaces (so
    // drops) whichever sender was streaming.
    std::atomic<bool> stop{false};
    std::atomic<int> refusals{0};
    std::thread rogue([&] {
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            net::Fd fd = net::tcp_connect(rx_port);
            if (!fd) continue;
            const auto tag = net::tag_bytes(net::make_tag(STREAM_FLOAT, 32, 1, 32 * 4096));
            net::send_all(fd.get(), tag);
            if (net::wait_closed(fd.get(), 2000)) refusals++;
        }
    });

    long events = 0;
    const auto start = clock_type::now();
    auto next = start;
    for (long b = 0; b < blocks; b++) {
        for (Timed &t : timed) {
            const bool sender = t.obj != rx;
            auto *x = reinterpret_cast<t_lanout_tilde *>(t.obj);
            const bool sends = sender && x->socket != -1 && x->block_index == x->blocks_per_frame - 1;
            const auto t0 = clock_type::now();
            host::perform(t.obj);
            const auto t1 = clock_type::now();
            const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
            (!sends ? t.us : x->socket != -1 ? t.sending : t.failing).push_back(us);
        }
        host::pump(0);
        if (b % 250 == 125) {
            events++;
            switch ((b / 250) % 8) {
            case 0: host::send(tx_b, "connect", {"localhost", rx_port}); break;  // replaces A
            case 1: host::send(tx_b, "disconnect"); break;
            case 2: host::send(tx_a, "connect", {"localhost", rx_port}); break;
            case 3: host::send(rx, "kick"); break;
            case 4: host::send(tx_c, "connect", {"localhost", refused_port}); break;
            case 5:
                host::send(tx_c, "connect", {lookup_invalid ? "no-such-host.invalid" : "localhost",
                                             refused_port});
                break;
            case 6: host::send(tx_a, "connect", {"localhost", rx_port}); break;
            case 7: host::send(tx_h, "connect", {"localhost", hang.port}); break;  // already busy
            }
        }
        host::take_console();
        host::take_outlets();
        next += std::chrono::microseconds(pace_us);
        std::this_thread::sleep_until(next);
    }
    const double wall = std::chrono::duration<double>(clock_type::now() - start).count();
    stop = true;
    rogue.join();

    const bool still_hanging = reinterpret_cast<t_lanout_tilde *>(tx_h)->worker != 0 &&
                               !reinterpret_cast<t_lanout_tilde *>(tx_h)->connected;
    const auto *r = reinterpret_cast<t_lanin_tilde *>(rx);
    printf("%ld blocks at one per %ld us (%.1f s), %ld control events, %d refused rogue streams,\n"
           "%d frames received from the current client, hanging connect still hanging at the end: %s, .invalid lookups: %s\n",
           blocks, pace_us, wall, events, refusals.load(), r->frames_received,
           still_hanging ? "yes" : "no", lookup_invalid ? "yes" : "no (no private namespace)");
    printf("%-29s %8s %9s %9s %9s %9s\n", "perform call (us)", "calls", "median", "99.9%",
           "99.999%", "worst");
    std::vector<double> all, sending, failing;
    for (Timed &t : timed) {
        print_stats(t.name, t.us);
        all.insert(all.end(), t.us.begin(), t.us.end());
        sending.insert(sending.end(), t.sending.begin(), t.sending.end());
        failing.insert(failing.end(), t.failing.begin(), t.failing.end());
    }
    print_stats("all without a send", all);
    print_stats("calls that sent a frame", sending);
    print_stats("calls whose send failed", failing);
    for (Timed &t : timed) host::destroy(t.obj);  // tx_h's worker is still in connect()
    host::take_console();
    return 0;
}
