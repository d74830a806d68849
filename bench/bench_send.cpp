// How long lanout~'s perform calls take while its TCP receiver misbehaves.
// One [lanout~ 32] (float, 64-sample blocks, so a frame completes every 16
// blocks) streams to a receiver thread of this program on 127.0.0.1, block
// after block at a steady pace through the host double, in one of four
// cases:
//   a  the receiver reads everything;
//   b  it stops reading for a while (5 s by default), then reads again;
//   c  it reads half the bytes per millisecond that the sender produces;
//   d  every few hundred blocks the sender is told to disconnect, to
//      connect again, and to connect to a listener whose accept queue is
//      full (so that the attempt hangs), then to the receiver again.
// Blocks come faster than real time (the pace is an option; 64 samples at
// 48 kHz would be 1333 us), so that a run stays short. A fifth case:
//   e  many [lanout~ 32] in one host (125 by default), each streaming to
//      its own receiver that reads everything; every tick performs them
//      all under one take of the host lock, at real time by default, and
//      the whole tick is timed. Every 16th tick completes a frame in each
//      of them at once: those ticks are shown apart from the others.
//
// Every perform call is timed on the wall clock; so is the wait for the
// host lock, which this loop takes itself as the host does around its DSP
// tick. Figures are printed, never judged; RESULT and INFO lines are for
// scripts/bench-send, which runs this same source against an earlier tree.
// So only the host double's public calls and the net helpers are used here,
// nothing of the objects' records.
//
// Which calls complete a frame is known by counting blocks: a new object
// starts at the first block of a frame, and a change of block size makes
// the frame under way start again. After each connection comes up the loop
// runs "dsp" at 32 and then 64 samples again (one untimed call between),
// which puts every version at a frame's first block whatever it does
// itself on a new connection.
//
// Usage: bench_send [--case a|b|c|d|e|all] [--blocks N] [--pace-us U]
//                   [--pause-at-ms T] [--pause-ms P] [--storm-every B]
//                   [--senders N] [--ticks N] [--tick-us U] [--rx-threads K]
//                   [--warmup-frames F] [--max-seconds S] [--frame N] [--no-pin]
// (--senders, --ticks, --tick-us and --rx-threads are case e's; --blocks
// and --pace-us those of the other cases.)
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "full_queue.h"
#include "host_double.h"
#include "placement.h"
#include "lanout_tilde.h"
#include "loopback.h"

using namespace lanaudio;

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int CHANNELS = 32;
constexpr int BLOCK = 64;
// --frame N (builds that know "frame") makes frames of N samples.
int FRAME_LENGTH = FRAME_SAMPLES;
int BLOCKS_PER_FRAME = FRAME_SAMPLES / BLOCK;

void set_frame(t_object *obj)
{
    if (obj && FRAME_LENGTH != FRAME_SAMPLES) host::send(obj, "frame", {FRAME_LENGTH});
}
constexpr size_t TAG_BYTES = 24;
constexpr size_t FRAME_BYTES = TAG_BYTES + static_cast<size_t>(FRAME_SAMPLES) * CHANNELS * 4;

double us_between(clock_type::time_point a, clock_type::time_point b)
{
    return std::chrono::duration<double, std::micro>(b - a).count();
}

// Durations kept in a buffer sized and touched before the run, so that
// recording one never allocates or faults a page.
struct Series {
    std::vector<float> v;
    size_t n = 0;
    explicit Series(size_t cap) : v(cap, 0.0f) {}
    void add(double us)
    {
        if (n < v.size()) v[n++] = static_cast<float>(us);
    }
    // The indices of the k longest of the first `done`, longest first.
    std::vector<long> slowest(long done, size_t k) const
    {
        std::vector<long> order;
        for (long i = 0; i < done; i++) order.push_back(i);
        const size_t shown = std::min<size_t>(k, order.size());
        std::partial_sort(order.begin(), order.begin() + static_cast<long>(shown), order.end(),
                          [&](long a, long b) { return v[static_cast<size_t>(a)] > v[static_cast<size_t>(b)]; });
        order.resize(shown);
        return order;
    }
};

struct Summary {
    size_t n = 0;
    double best = 0, median = 0, p99 = 0, p999 = 0, worst = 0;
};

Summary summarize(const Series &s)
{
    Summary r;
    r.n = s.n;
    if (!s.n) return r;
    std::vector<float> v(s.v.begin(), s.v.begin() + static_cast<long>(s.n));
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
    };
    r.best = v.front();
    r.median = at(0.5);
    r.p99 = at(0.99);
    r.p999 = at(0.999);
    r.worst = v.back();
    return r;
}

uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Whole frames in one TCP stream (a tag, then as many data bytes as the tag
// says), and the frame counts that never came.
struct FrameParser {
    unsigned char tag[TAG_BYTES];
    size_t tag_got = 0;
    size_t data_left = 0;
    bool in_data = false;
    bool have_count = false;
    uint32_t last_count = 0;

    // False when the stream makes no sense (a frame bigger than any).
    bool consume(const unsigned char *p, size_t n, std::atomic<long> &frames, std::atomic<long> &missing)
    {
        while (n > 0) {
            if (!in_data) {
                const size_t k = std::min(TAG_BYTES - tag_got, n);
                memcpy(tag + tag_got, p, k);
                tag_got += k;
                p += k;
                n -= k;
                if (tag_got < TAG_BYTES) continue;
                tag_got = 0;
                const uint32_t count = le32(tag + 4);
                const uint32_t size = le32(tag + 12);
                if (size > FRAME_BYTES) return false;
                if (have_count && count > last_count + 1) missing += count - last_count - 1;
                have_count = true;
                last_count = count;
                data_left = size;
                in_data = size > 0;
                if (!in_data) frames++;
            } else {
                const size_t k = std::min(data_left, n);
                data_left -= k;
                p += k;
                n -= k;
                if (data_left == 0) {
                    in_data = false;
                    frames++;
                }
            }
        }
        return true;
    }
};

// A TCP receiver on its own thread that counts whole frames and the frame
// counts that never came. It accepts every client and reads them all; how
// much it reads is its mode's business.
class Receiver {
public:
    enum Mode { drain, pause, throttle };

    Receiver(Mode mode, double bytes_per_ms, int pause_at_ms, int pause_ms)
        : mode_(mode), bytes_per_ms_(bytes_per_ms), pause_at_ms_(pause_at_ms), pause_ms_(pause_ms)
    {
        listener_ = net::tcp_listener(&port_, 16);
    }
    ~Receiver() { stop(); }
    bool ok() const { return static_cast<bool>(listener_); }
    int port() const { return port_; }
    void start() { thread_ = std::thread([this] { run(); }); }
    // The pause is timed from here.
    void mark_start() { start_ns_ = clock_type::now().time_since_epoch().count(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long frames() const { return frames_; }
    long missing() const { return missing_; }
    long connections() const { return connections_; }
    long bad() const { return bad_; }

private:
    struct Conn {
        net::Fd fd;
        FrameParser parser;
    };

    // Bytes it may read now.
    size_t allowance(clock_type::time_point now, double *tokens, clock_type::time_point *last)
    {
        switch (mode_) {
        case drain:
            return SIZE_MAX;
        case pause: {
            const long long s = start_ns_;
            if (!s) return SIZE_MAX;
            const double ms = static_cast<double>(now.time_since_epoch().count() - s) / 1e6;
            return ms >= pause_at_ms_ && ms < pause_at_ms_ + pause_ms_ ? 0 : SIZE_MAX;
        }
        case throttle: {
            const double ms = std::chrono::duration<double, std::milli>(now - *last).count();
            *last = now;
            // At most 2 ms of budget saved up: no bursts.
            *tokens = std::min(*tokens + ms * bytes_per_ms_, 2 * bytes_per_ms_);
            return static_cast<size_t>(*tokens);
        }
        }
        return 0;
    }

    void run()
    {
        std::vector<unsigned char> buf(1 << 20);
        std::vector<Conn> conns;
        conns.reserve(64);
        double tokens = 0;
        auto last = clock_type::now();
        while (!stop_) {
            std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}};
            const size_t allowed = allowance(clock_type::now(), &tokens, &last);
            for (Conn &c : conns)
                fds.push_back({c.fd.get(), static_cast<short>(allowed ? POLLIN : 0), 0});
            if (poll(fds.data(), fds.size(), 1) < 0 && errno != EINTR) break;
            if (fds[0].revents & POLLIN) {
                const int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0) {
                    conns.emplace_back();
                    conns.back().fd = net::Fd(fd);
                    connections_++;
                }
            }
            size_t budget = allowance(clock_type::now(), &tokens, &last);
            for (size_t i = 1; i < fds.size() && i - 1 < conns.size(); i++) {
                Conn &c = conns[i - 1];
                if (!fds[i].revents) continue;
                // A few reads per round at most, so that every client and
                // the listener get their turn.
                for (int r = 0; r < 8 && budget > 0; r++) {
                    const ssize_t got = recv(c.fd.get(), buf.data(), std::min(budget, buf.size()), 0);
                    if (got > 0) {
                        if (mode_ == throttle) tokens -= static_cast<double>(got);
                        if (budget != SIZE_MAX) budget -= static_cast<size_t>(got);
                        if (!c.parser.consume(buf.data(), static_cast<size_t>(got), frames_, missing_)) {
                            bad_++;
                            c.fd.reset();
                            break;
                        }
                        continue;
                    }
                    if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
                    c.fd.reset();  // end of stream or reset
                    break;
                }
            }
            std::erase_if(conns, [](const Conn &c) { return !c.fd; });
        }
    }

    const Mode mode_;
    const double bytes_per_ms_;
    const int pause_at_ms_, pause_ms_;
    net::Fd listener_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> start_ns_{0};
    std::atomic<long> frames_{0}, missing_{0}, connections_{0}, bad_{0};
};

// One listener per sender, each taking one client at a time, all read to
// the end by a few threads with epoll: every receiver keeps up, so what the
// senders' ticks cost is theirs.
class ManyReceivers {
public:
    ManyReceivers(int n, int threads) : threads_wanted_(std::max(1, std::min(threads, n)))
    {
        for (int i = 0; i < n; i++) {
            auto s = std::make_unique<Slot>();
            s->listener = net::tcp_listener(&s->port, 4);
            ok_ = ok_ && s->listener;
            slots_.push_back(std::move(s));
        }
    }
    ~ManyReceivers() { stop(); }
    ManyReceivers(const ManyReceivers &) = delete;
    ManyReceivers &operator=(const ManyReceivers &) = delete;
    bool ok() const { return ok_; }
    int threads() const { return threads_wanted_; }
    int port(int i) const { return slots_[static_cast<size_t>(i)]->port; }
    void start()
    {
        for (int t = 0; t < threads_wanted_; t++) threads_.emplace_back([this, t] { run(t); });
    }
    void stop()
    {
        stop_ = true;
        for (std::thread &t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }
    long frames(int i) const { return slots_[static_cast<size_t>(i)]->frames; }
    long missing(int i) const { return slots_[static_cast<size_t>(i)]->missing; }
    long connections(int i) const { return slots_[static_cast<size_t>(i)]->connections; }
    long bad(int i) const { return slots_[static_cast<size_t>(i)]->bad; }

private:
    struct Slot {
        net::Fd listener, conn;
        int port = 0;
        FrameParser parser;
        std::atomic<long> frames{0}, missing{0}, connections{0}, bad{0};
    };

    // Thread t reads the slots i with i % threads == t. An event's word is
    // the slot's index times two, plus one for its client.
    void run(int t)
    {
        const net::Fd ep(epoll_create1(EPOLL_CLOEXEC));
        if (!ep) return;
        auto watch = [&](int fd, uint64_t word) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = word;
            epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev);
        };
        auto drop = [&](Slot &s) {
            epoll_ctl(ep.get(), EPOLL_CTL_DEL, s.conn.get(), nullptr);
            s.conn.reset();
        };
        for (size_t i = static_cast<size_t>(t); i < slots_.size(); i += static_cast<size_t>(threads_wanted_))
            watch(slots_[i]->listener.get(), 2 * i);
        std::vector<unsigned char> buf(1 << 18);
        epoll_event evs[64];
        while (!stop_) {
            const int got = epoll_wait(ep.get(), evs, 64, 10);
            for (int e = 0; e < got; e++) {
                Slot &s = *slots_[static_cast<size_t>(evs[e].data.u64 / 2)];
                if (!(evs[e].data.u64 & 1)) {
                    const int fd = accept4(s.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) continue;
                    if (s.conn) drop(s);
                    s.conn = net::Fd(fd);
                    s.parser = FrameParser{};
                    s.connections++;
                    watch(fd, evs[e].data.u64 | 1);
                    continue;
                }
                if (!s.conn) continue;
                // A few reads at most, so that every client gets its turn.
                for (int r = 0; r < 8; r++) {
                    const ssize_t n = recv(s.conn.get(), buf.data(), buf.size(), 0);
                    if (n > 0) {
                        if (!s.parser.consume(buf.data(), static_cast<size_t>(n), s.frames, s.missing)) {
                            s.bad++;
                            drop(s);
                            break;
                        }
                        if (static_cast<size_t>(n) < buf.size()) break;  // nothing more for now
                        continue;
                    }
                    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
                    drop(s);  // end of stream or reset
                    break;
                }
            }
        }
    }

    const int threads_wanted_;
    bool ok_ = true;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
};

struct Options {
    long blocks = 100000;
    long pace_us = 120;
    int pause_at_ms = 2000;
    int pause_ms = 5000;
    long storm_every = 250;
    double max_seconds = 60;
    bool pin = true;
    long warmup_frames = 10;  // untimed, after the connection is up
    // Case e.
    int senders = 125;
    long ticks = 16000;
    long tick_us = 1333;
    int rx_threads = 4;
};

void fill_inputs(t_object *obj)
{
    for (int c = 0; c < CHANNELS; c++) {
        float *in = host::in(obj, c);
        for (int j = 0; j < BLOCK; j++)
            in[j] = 0.5f * std::sin(0.05f * static_cast<float>(j + 7 * c));
    }
}

// Back at the first block of a frame, whichever version runs (see the top).
void restart_frame(t_object *obj)
{
    host::dsp(obj, BLOCK / 2, 48000);
    host::perform(obj);
    host::dsp(obj, BLOCK, 48000);
    fill_inputs(obj);
}

const char *describe(char c)
{
    switch (c) {
    case 'a': return "healthy receiver, reads everything";
    case 'b': return "receiver stops reading for a while, then reads again";
    case 'c': return "receiver reads half the bytes the sender produces";
    case 'd': return "disconnect/connect storms, with connects to a full accept queue";
    case 'e': return "many senders in one host, each to its own receiver that reads everything";
    }
    return "";
}

void print_header()
{
    printf("  %-30s %8s %9s %9s %9s %9s %10s\n", "durations in us", "calls", "min", "median", "p99",
           "p99.9", "worst");
}

void print_row(const char *name, const Summary &s)
{
    if (!s.n) {
        printf("  %-30s %8zu\n", name, s.n);
        return;
    }
    printf("  %-30s %8zu %9.2f %9.2f %9.2f %9.2f %10.2f\n", name, s.n, s.best, s.median, s.p99, s.p999,
           s.worst);
}

// The minimum last, so that the fields before it stand where an older
// tree's bench_send puts them (scripts/bench-send reads both by position).
void print_result(char c, const char *set, const Summary &s)
{
    printf("RESULT %c %s %zu %.3f %.3f %.3f %.3f %.3f\n", c, set, s.n, s.median, s.p99, s.p999, s.worst,
           s.best);
}

void run_case(char which, const Options &o, const Placement &place)
{
    const double bytes_per_us = static_cast<double>(FRAME_BYTES) /
                                (static_cast<double>(BLOCKS_PER_FRAME) * static_cast<double>(o.pace_us));
    const Receiver::Mode mode =
        which == 'b' ? Receiver::pause : which == 'c' ? Receiver::throttle : Receiver::drain;
    Receiver rx(mode, bytes_per_us * 1000 / 2, o.pause_at_ms, o.pause_ms);
    if (!rx.ok()) {
        fprintf(stderr, "case %c: no listener\n", which);
        return;
    }
    txtest::FullQueue hang;
    const bool hang_ok = which == 'd' && txtest::fill_queue(&hang);

    t_object *obj = nullptr;
    place.elsewhere([&] {
        rx.start();
        obj = host::create("lanout~", {CHANNELS});
        set_frame(obj);
    });
    if (!obj) {
        fprintf(stderr, "case %c: could not create lanout~\n", which);
        return;
    }
    host::dsp(obj, BLOCK, 48000);
    fill_inputs(obj);

    const auto nblocks = static_cast<size_t>(o.blocks);
    Series perf(nblocks), frame(nblocks / BLOCKS_PER_FRAME + 16), lock_wait(nblocks),
        pump(nblocks), messages(nblocks / 16 + 16);
    std::vector<unsigned char> is_frame(nblocks, 0);
    std::map<std::string, int> console;
    int ups = 0, downs = 0;

    // Counts the connection's ups and downs; true (and back at a frame's
    // first block) when it came up.
    auto note = [&] {
        bool up = false;
        for (const host::OutletMessage &m : host::take_outlets())
            if (m.object == obj && m.outlet == 0 && m.selector == "float" && !m.atoms.empty()) {
                up = up || m.atoms[0].f != 0;
                (m.atoms[0].f != 0 ? ups : downs)++;
            }
        if (up) restart_frame(obj);
        return up;
    };
    auto tally = [&] {
        for (const host::ConsoleLine &l : host::take_console()) console[l.text]++;
    };
    auto message = [&](const char *sel, const std::vector<host::Atom> &args) {
        place.elsewhere([&] {  // a connect starts a thread
            const auto t0 = clock_type::now();
            host::send(obj, sel, args);
            messages.add(us_between(t0, clock_type::now()));
        });
    };

    // Connected before the first block, so that both versions start the
    // connection at a frame's first block.
    message("connect", {"127.0.0.1", rx.port()});
    messages.n = 0;
    const auto connect_end = clock_type::now() + std::chrono::seconds(5);
    bool connected = false;
    while (!connected && clock_type::now() < connect_end) {
        host::pump(5);
        connected = note();
    }
    tally();
    if (!connected) printf("case %c: the first connection did not come up within 5 s\n", which);
    // Warm-up: whole frames, untimed.
    for (long b = 0; b < o.warmup_frames * BLOCKS_PER_FRAME; b++) {
        host::perform(obj);
        host::pump(0);
        std::this_thread::sleep_for(std::chrono::microseconds(o.pace_us));
    }
    note();
    tally();
    ups = downs = 0;
    const long warm_frames = rx.frames();
    mlockall(MCL_CURRENT);  // the buffers above and the object's, resident

    long phase = 0;  // blocks since a frame's first block
    long done = 0;
    rx.mark_start();
    const auto start = clock_type::now();
    auto next = start;
    for (long b = 0; b < o.blocks; b++) {
        const auto t0 = clock_type::now();
        sys_lock();
        const auto t1 = clock_type::now();
        host::perform(obj);
        const auto t2 = clock_type::now();
        sys_unlock();
        const double us = us_between(t1, t2);
        lock_wait.add(us_between(t0, t1));
        perf.add(us);
        if (phase % BLOCKS_PER_FRAME == BLOCKS_PER_FRAME - 1) {
            frame.add(us);
            is_frame[static_cast<size_t>(b)] = 1;
        }
        phase++;
        done = b + 1;

        const auto t3 = clock_type::now();
        host::pump(0);
        pump.add(us_between(t3, clock_type::now()));
        if (note()) phase = 0;
        tally();

        if (which == 'd' && b % o.storm_every == o.storm_every / 2) {
            switch ((b / o.storm_every) % 4) {
            case 0:
                message("disconnect", {});
                break;
            case 1:
                message("connect", {"127.0.0.1", rx.port()});
                break;
            case 2:
                message("disconnect", {});
                if (hang_ok) message("connect", {"127.0.0.1", hang.port});
                break;
            case 3:
                message("connect", {"127.0.0.1", rx.port()});  // replaces a hanging attempt, or not
                break;
            }
            tally();
        }
        next += std::chrono::microseconds(o.pace_us);
        if (us_between(start, clock_type::now()) > o.max_seconds * 1e6) break;
        std::this_thread::sleep_until(next);
    }
    const double seconds = us_between(start, clock_type::now()) / 1e6;

    // What is still on its way gets 300 ms to arrive.
    const auto settle = clock_type::now() + std::chrono::milliseconds(300);
    while (clock_type::now() < settle) {
        host::pump(5);
        note();
    }
    host::take_outlets();
    host::send(obj, "bang");
    std::string dropped = "-";
    for (const host::OutletMessage &m : host::take_outlets())
        if (m.selector == "dropped" && !m.atoms.empty())
            dropped = std::to_string(static_cast<long>(m.atoms[0].f));
    const long frames = rx.frames();
    const long produced = o.warmup_frames + done / BLOCKS_PER_FRAME;
    const long missing = rx.missing();
    host::send(obj, "disconnect");
    tally();
    rx.stop();
    host::destroy(obj);
    tally();
    host::take_outlets();

    printf("case %c: %s\n", which, describe(which));
    printf("  %ld of %ld blocks at one per %ld us (%.2f s, %.2f s planned)%s\n", done, o.blocks,
           o.pace_us, seconds, static_cast<double>(o.blocks * o.pace_us) / 1e6,
           done < o.blocks ? ": stopped at the time limit" : "");
    if (which == 'b')
        printf("  the receiver read nothing from %d ms to %d ms after the first block\n",
               o.pause_at_ms, o.pause_at_ms + o.pause_ms);
    if (which == 'c')
        printf("  the receiver read at most %.0f bytes per ms; the sender produces %.0f\n",
               bytes_per_us * 500, bytes_per_us * 1000);
    if (which == 'd')
        printf("  every %ld blocks one of: disconnect; connect; disconnect and connect to a full "
               "accept queue%s; connect\n",
               o.storm_every, hang_ok ? "" : " (could not be made: skipped)");
    printf("  receiver: %ld whole frames of the %ld the sender completed (%ld of them in the untimed "
           "warm-up, %ld arrived by its end), %ld frame counts missing, %ld connections, %ld bad streams\n",
           frames, produced, o.warmup_frames, warm_frames, missing, rx.connections(), rx.bad());
    printf("  sender: connection up %d times, down %d times while timed; bang's dropped: %s\n", ups,
           downs, dropped.c_str());
    std::vector<std::pair<int, std::string>> lines;
    for (const auto &[text, count] : console) lines.emplace_back(count, text);
    std::sort(lines.begin(), lines.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (size_t i = 0; i < lines.size() && i < 6; i++)
        printf("  console %5dx  %s\n", lines[i].first, lines[i].second.c_str());
    if (lines.size() > 6) printf("  console: %zu more distinct lines\n", lines.size() - 6);

    const Summary all = summarize(perf), fr = summarize(frame), lw = summarize(lock_wait),
                  pm = summarize(pump), ms = summarize(messages);
    print_header();
    print_row("perform, every call", all);
    print_row("perform, calls ending a frame", fr);
    print_row("wait for the host lock", lw);
    print_row("pump after the block", pm);
    if (which == 'd') print_row("messages (with their lock)", ms);

    const std::vector<long> order = perf.slowest(done, 5);
    const size_t shown = order.size();
    printf("  slowest perform calls:");
    for (size_t i = 0; i < shown; i++) {
        const auto b = static_cast<size_t>(order[i]);
        printf(" %.0f us (block %zu, %.2f s in%s)", perf.v[b], b,
               static_cast<double>(b) * static_cast<double>(o.pace_us) / 1e6,
               is_frame[b] ? ", frame" : "");
    }
    printf("\n");
    print_result(which, "all", all);
    print_result(which, "frame", fr);
    print_result(which, "lock", lw);
    printf("INFO %c frames=%ld produced=%ld missing=%ld ups=%d downs=%d dropped=%s seconds=%.2f\n\n",
           which, frames, produced, missing, ups, downs, dropped.c_str(), seconds);
    fflush(stdout);
}

// Case e: o.senders objects in one host, each streaming to its own receiver,
// all performed once per tick under one take of the host lock as the host's
// DSP tick does. Every object starts at a frame's first block together, so
// the 16th tick of each frame completes a frame in all of them at once.
void run_many(const Options &o, const Placement &place)
{
    const int n = o.senders;
    ManyReceivers rx(n, o.rx_threads);
    if (!rx.ok()) {
        fprintf(stderr, "case e: no listeners\n");
        return;
    }
    std::vector<t_object *> objs;
    place.elsewhere([&] {
        rx.start();
        for (int i = 0; i < n; i++) {
            objs.push_back(host::create("lanout~", {CHANNELS}));
            set_frame(objs.back());
        }
    });
    if (std::count(objs.begin(), objs.end(), nullptr)) {
        fprintf(stderr, "case e: could not create %d lanout~\n", n);
        for (t_object *obj : objs)
            if (obj) host::destroy(obj);
        return;
    }
    std::map<const t_object *, size_t> index;
    for (size_t i = 0; i < objs.size(); i++) {
        index[objs[i]] = i;
        host::dsp(objs[i], BLOCK, 48000);
        fill_inputs(objs[i]);
    }

    const auto nticks = static_cast<size_t>(o.ticks);
    Series all(nticks), frame(nticks / BLOCKS_PER_FRAME + 16), other(nticks), lock_wait(nticks);
    std::map<std::string, int> console;
    std::vector<unsigned char> up(objs.size(), 0);
    int ups = 0, downs = 0;
    auto note = [&] {
        for (const host::OutletMessage &m : host::take_outlets()) {
            const auto it = index.find(m.object);
            if (it == index.end() || m.outlet != 0 || m.selector != "float" || m.atoms.empty()) continue;
            up[it->second] = m.atoms[0].f != 0;
            (m.atoms[0].f != 0 ? ups : downs)++;
        }
    };
    // Ports told apart would make a line per object.
    auto tally = [&] {
        for (const host::ConsoleLine &l : host::take_console()) {
            std::string t;
            for (char ch : l.text)
                if (!(ch >= '0' && ch <= '9')) t += ch;
                else if (t.empty() || t.back() != '#') t += '#';
            console[t]++;
        }
    };
    auto tick = [&] {
        sys_lock();
        for (t_object *obj : objs) host::perform(obj);
        sys_unlock();
    };

    place.elsewhere([&] {  // a connect starts a thread
        for (int i = 0; i < n; i++) host::send(objs[static_cast<size_t>(i)], "connect", {"127.0.0.1", rx.port(i)});
    });
    const auto connect_end = clock_type::now() + std::chrono::seconds(10);
    while (std::count(up.begin(), up.end(), 1) < n && clock_type::now() < connect_end) {
        host::pump(5);
        note();
    }
    tally();
    const long connected = std::count(up.begin(), up.end(), 1);
    if (connected < n) printf("case e: only %ld of %d connections came up within 10 s\n", connected, n);
    for (t_object *obj : objs) restart_frame(obj);
    // Warm-up: whole frames, untimed. Memory a sender first touches once
    // frames flow is faulted in here, if the warm-up is long enough.
    for (long b = 0; b < o.warmup_frames * BLOCKS_PER_FRAME; b++) {
        tick();
        host::pump(0);
        std::this_thread::sleep_for(std::chrono::microseconds(o.tick_us));
    }
    note();
    tally();
    ups = downs = 0;
    long warm_frames = 0;
    for (int i = 0; i < n; i++) warm_frames += rx.frames(i);
    // No mlockall here: it would make every thread's whole stack resident.
    // The series were touched when made.

    // Page faults the ticks take on this thread, the host's audio thread.
    auto faults = [] {
        rusage u{};
        getrusage(RUSAGE_THREAD, &u);
        return u.ru_minflt + u.ru_majflt;
    };
    const long faults_before = faults();
    long done = 0;
    const auto start = clock_type::now();
    auto next = start;
    for (long t = 0; t < o.ticks; t++) {
        const auto t0 = clock_type::now();
        sys_lock();
        const auto t1 = clock_type::now();
        for (t_object *obj : objs) host::perform(obj);
        const auto t2 = clock_type::now();
        sys_unlock();
        const double us = us_between(t1, t2);
        lock_wait.add(us_between(t0, t1));
        all.add(us);
        (t % BLOCKS_PER_FRAME == BLOCKS_PER_FRAME - 1 ? frame : other).add(us);
        done = t + 1;

        host::pump(0);
        note();
        tally();
        next += std::chrono::microseconds(o.tick_us);
        if (us_between(start, clock_type::now()) > o.max_seconds * 1e6) break;
        std::this_thread::sleep_until(next);
    }
    const double seconds = us_between(start, clock_type::now()) / 1e6;
    const long tick_faults = faults() - faults_before;

    // What is still on its way gets 300 ms to arrive.
    const auto settle = clock_type::now() + std::chrono::milliseconds(300);
    while (clock_type::now() < settle) {
        host::pump(5);
        note();
    }
    host::take_outlets();
    long dropped = 0;
    bool have_dropped = false;
    for (t_object *obj : objs) {
        host::send(obj, "bang");
        for (const host::OutletMessage &m : host::take_outlets())
            if (m.object == obj && m.selector == "dropped" && !m.atoms.empty()) {
                dropped += static_cast<long>(m.atoms[0].f);
                have_dropped = true;
            }
    }
    const std::string dropped_s = have_dropped ? std::to_string(dropped) : "-";
    std::vector<long> got;
    long frames = 0, missing = 0, connections = 0, bad = 0;
    for (int i = 0; i < n; i++) {
        got.push_back(rx.frames(i));
        frames += rx.frames(i);
        missing += rx.missing(i);
        connections += rx.connections(i);
        bad += rx.bad(i);
    }
    std::sort(got.begin(), got.end());
    const long per_sender = o.warmup_frames + done / BLOCKS_PER_FRAME;
    for (t_object *obj : objs) host::send(obj, "disconnect");
    tally();
    rx.stop();
    for (t_object *obj : objs) host::destroy(obj);
    tally();
    host::take_outlets();

    printf("case e: %d senders in one host, each to its own receiver that reads everything\n", n);
    printf("  %ld of %ld ticks of %d perform calls at one per %ld us (%.2f s, %.2f s planned)%s\n", done,
           o.ticks, n, o.tick_us, seconds, static_cast<double>(o.ticks * o.tick_us) / 1e6,
           done < o.ticks ? ": stopped at the time limit" : "");
    printf("  %d of %d connections up before the first tick; %d receiver threads; %ld page faults on "
           "the ticking thread while timed\n",
           static_cast<int>(connected), n, rx.threads(), tick_faults);
    printf("  whole frames per receiver: min %ld, median %ld, max %ld of the %ld each sender completed "
           "(%ld in the untimed warm-up); %ld in all, %ld by the warm-up's end\n",
           got.front(), got[got.size() / 2], got.back(), per_sender, o.warmup_frames, frames, warm_frames);
    printf("  receivers: %ld frame counts missing, %ld connections, %ld bad streams\n", missing,
           connections, bad);
    printf("  senders: connections up %d times, down %d times while timed; bang's dropped, summed: %s\n",
           ups, downs, dropped_s.c_str());
    std::vector<std::pair<int, std::string>> lines;
    for (const auto &[text, count] : console) lines.emplace_back(count, text);
    std::sort(lines.begin(), lines.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (size_t i = 0; i < lines.size() && i < 6; i++)
        printf("  console %5dx  %s\n", lines[i].first, lines[i].second.c_str());
    if (lines.size() > 6) printf("  console: %zu more distinct lines\n", lines.size() - 6);

    const Summary fr = summarize(frame), ot = summarize(other), lw = summarize(lock_wait);
    print_header();
    print_row("tick, completing frames", fr);
    print_row("tick, the others", ot);
    print_row("wait for the host lock", lw);

    const std::vector<long> order = all.slowest(done, 5);
    const size_t shown = order.size();
    printf("  slowest ticks:");
    for (size_t i = 0; i < shown; i++) {
        const auto t = order[i];
        printf(" %.0f us (tick %ld, %.2f s in%s)", all.v[static_cast<size_t>(t)], t,
               static_cast<double>(t) * static_cast<double>(o.tick_us) / 1e6,
               t % BLOCKS_PER_FRAME == BLOCKS_PER_FRAME - 1 ? ", frame" : "");
    }
    printf("\n");
    print_result('e', "frame", fr);
    print_result('e', "other", ot);
    print_result('e', "lock", lw);
    printf("INFO e frames=%ld produced=%ld missing=%ld ups=%d downs=%d dropped=%s seconds=%.2f "
           "senders=%d per_sender=%ld rx_min=%ld rx_median=%ld rx_max=%ld faults=%ld\n\n",
           frames, per_sender * n, missing, ups, downs, dropped_s.c_str(), seconds, n, per_sender,
           got.front(), got[got.size() / 2], got.back(), tick_faults);
    fflush(stdout);
}

void setup_class()
{
    {
        host::Locked l;
        lanout_tilde_setup();
    }
    host::take_console();
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    std::string cases = "abcde";
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--case" && more) {
            cases = argv[++i];
            if (cases == "all") cases = "abcde";
        } else if (a == "--blocks" && more) o.blocks = atol(argv[++i]);
        else if (a == "--pace-us" && more) o.pace_us = atol(argv[++i]);
        else if (a == "--pause-at-ms" && more) o.pause_at_ms = atoi(argv[++i]);
        else if (a == "--pause-ms" && more) o.pause_ms = atoi(argv[++i]);
        else if (a == "--storm-every" && more) o.storm_every = atol(argv[++i]);
        else if (a == "--max-seconds" && more) o.max_seconds = atof(argv[++i]);
        else if (a == "--senders" && more) o.senders = atoi(argv[++i]);
        else if (a == "--ticks" && more) o.ticks = atol(argv[++i]);
        else if (a == "--tick-us" && more) o.tick_us = atol(argv[++i]);
        else if (a == "--rx-threads" && more) o.rx_threads = atoi(argv[++i]);
        else if (a == "--warmup-frames" && more) o.warmup_frames = atol(argv[++i]);
        else if (a == "--frame" && more) {
            FRAME_LENGTH = atoi(argv[++i]);
            BLOCKS_PER_FRAME = FRAME_LENGTH / BLOCK;
        } else if (a == "--no-pin") o.pin = false;
        else {
            fprintf(stderr,
                    "usage: bench_send [--case a|b|c|d|e|all] [--blocks N] [--pace-us U] "
                    "[--pause-at-ms T] [--pause-ms P] [--storm-every B] [--senders N] [--ticks N] "
                    "[--tick-us U] [--rx-threads K] [--warmup-frames F] [--max-seconds S] [--frame N] [--no-pin]\n");
            return 2;
        }
    }
    o.blocks = std::max(o.blocks, 1L);
    o.pace_us = std::max(o.pace_us, 1L);
    o.storm_every = std::max(o.storm_every, 4L);
    o.senders = std::max(o.senders, 1);
    o.ticks = std::max(o.ticks, 1L);
    o.tick_us = std::max(o.tick_us, 1L);
    o.rx_threads = std::max(o.rx_threads, 1);
    o.warmup_frames = std::max(o.warmup_frames, 1L);
    for (char c : cases)
        if (c < 'a' || c > 'e') {
            fprintf(stderr, "bench_send: no case '%c' (a, b, c, d, e or all)\n", c);
            return 2;
        }
    setup_class();
    Placement place;
    if (o.pin) place.pin();
    auto speed = [](long us) { return 1e6 * BLOCK / 48000.0 / static_cast<double>(us); };
    printf("lanout~ %d channels float, blocks of %d (a frame every %d)", CHANNELS, BLOCK, BLOCKS_PER_FRAME);
    if (cases.find_first_not_of('e') != std::string::npos)
        printf("; one block per %ld us: %.1fx real time at 48 kHz", o.pace_us, speed(o.pace_us));
    if (cases.find('e') != std::string::npos)
        printf("; case e: %d objects, one tick per %ld us: %.1fx real time at 48 kHz", o.senders, o.tick_us,
               speed(o.tick_us));
    printf("\n");
    if (place.pinned)
        printf("timing thread pinned to CPU %d, SCHED_FIFO: %s; other threads on the other CPUs\n\n",
               place.cpu, place.fifo ? "yes" : "no (not permitted)");
    else
        printf("timing thread not pinned%s\n\n", o.pin ? " (not permitted)" : "");
    for (char c : cases) {
        if (c == 'e') run_many(o, place);
        else run_case(c, o, place);
    }
    return 0;
}
