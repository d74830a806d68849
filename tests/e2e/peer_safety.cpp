/*
 * Floods a receiver in a real Pd process, or intrudes on its running stream, over loopback, and
 * gathers what the Pds did into result structs for a caller to judge. The traffic makers take a
 * port and a length and run until a steady-clock deadline; `floods()` lists them for `run_flood`,
 * which counts the console lines they cause. `run_metro_under_flood` instead times a metro's ticks
 * in a Pd whose GUI is played by a socket that reads slowly. `run_stream_with_intruders` reads the
 * receiver's counters before and after other clients connect to its port. The order matters
 * throughout: ports and listeners come first, then Pd, then a wait until it is really running, and
 * only then the load.
 */
#include "peer_safety.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <regex>

#include "loopback.h"
#include "stream_demo.h"

using namespace std::chrono_literals;

namespace peers {

namespace {

using net::loopback;

// A connect that gives up after timeout_ms (a listener whose queue is full
// lets a blocking one wait for the kernel's retries).
net::Fd connect_within(int port, int timeout_ms)
{
    // Non-blocking from the start, so that `connect` returns at once with EINPROGRESS and the poll
    // below sets the limit. An empty Fd is returned for a refusal as well as for a timeout.
    net::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback(port);
    if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 &&
        errno != EINPROGRESS)
        return net::Fd();
    pollfd p{fd.get(), POLLOUT, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return net::Fd();
    // Writable means only that the attempt has ended, not that it succeeded: SO_ERROR holds the
    // outcome, 0 for a connection.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return net::Fd();
    // Blocking again for the caller; code here that must not wait passes MSG_DONTWAIT with the
    // call.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Whether the peer has ended the connection (anything it sent is dropped).
bool closed_by_peer(int fd)
{
    char buf[4096];
    for (;;) {
        // Reads on until nothing is left, because the end of the stream shows only behind the data
        // before it. 0 is an orderly end; an error other than "nothing now" or an interrupted
        // call, such as a reset, counts as closed too.
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
}

// Sends all of it by `end`; false when the peer is gone first, or `end`
// comes (a frame is never left half sent for the next one to follow).
bool send_by(int fd, const std::vector<unsigned char> &bytes, Clock::time_point end)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // Gets here when the send took nothing. A full socket buffer or a signal is worth another
        // try; other errors mean the connection is gone.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        // Whole milliseconds, rounded down: with 0.4 ms to go this is 0 and the send gives up, so
        // the poll below waits for 1 to 50 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    }
    return true;
}

// The same with a time limit counted from now, for callers that have no deadline of their own.
bool send_within(int fd, const std::vector<unsigned char> &bytes, int timeout_ms)
{
    return send_by(fd, bytes, Clock::now() + std::chrono::milliseconds(timeout_ms));
}

// A sender's pace: one frame of 1024 samples at 48 kHz.
constexpr auto FRAME_PERIOD = std::chrono::microseconds(21333);

// Takes the low byte of each number drawn. The callers seed the generator with constants, so a run
// sends the same byte sequence as the last one.
std::vector<unsigned char> junk(std::mt19937 &rng, size_t n)
{
    std::vector<unsigned char> d(n);
    for (auto &b : d) b = static_cast<unsigned char>(rng());
    return d;
}

}  // namespace

void flood_count_jumps(int port, Seconds length)
{
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(length);
    // Frames of one block, each with a count two past the last one's: every
    // frame looks like one was lost before it.
    const std::vector<float> samples(64, 0.25f);
    // Kept outside the connection loop, so the jumps go on across a reconnect: 1, 3, 5 and so on,
    // 128 further with each batch of 64 frames.
    int32_t count = 1;
    while (Clock::now() < end) {
        net::Fd fd = connect_within(port, 500);
        if (!fd) continue;
        while (Clock::now() < end) {
            // Many small frames go out in one send and nothing paces them: the receiver's own
            // reading is what holds this back. A failed send leaves for the outer loop, which
            // reconnects if time is left.
            std::vector<unsigned char> batch;
            for (int i = 0; i < 64; i++, count += 2) {
                const auto f = net::make_frame(STREAM_8BIT, 1, count, samples);
                batch.insert(batch.end(), f.begin(), f.end());
            }
            if (!send_by(fd.get(), batch, end)) break;
        }
    }
}

void flood_bad_datagrams(int port, Seconds length)
{
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(length);
    net::Fd fd = net::udp_connected(port);
    std::mt19937 rng(16);
    // Random bytes are made once and datagrams cut from them, so that the time goes into sending
    // rather than into the generator.
    const std::vector<unsigned char> pool = junk(rng, 1 << 16);
    while (Clock::now() < end) {
        for (int i = 0; i < 256; i++) {
            // Sizes run from 1 to 1500. The start is drawn below pool size minus datagram size, so
            // the cut stays inside: at 1500 bytes it starts at 64035 at the latest and ends by
            // 65535 of 65536.
            const size_t size = 1 + rng() % 1500;
            const size_t at = rng() % (pool.size() - size);
            // Refused (nobody listening yet) or the queue full: the next one.
            [[maybe_unused]] const ssize_t n = send(fd.get(), pool.data() + at, size, MSG_DONTWAIT);
        }
    }
}

void flood_unknown_format(int port, Seconds length)
{
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(length);
    constexpr int unknown = 77;
    int32_t count = 1;
    std::mt19937 rng(3);
    // One byte per sample for 1024 samples of the receiver's channels. The tag gives this same
    // size and the counts follow on, which leaves the format number as the odd thing about the
    // frame.
    const std::vector<unsigned char> data = junk(rng, 1024 * RX_CHANNELS);
    while (Clock::now() < end) {
        net::Fd fd = connect_within(port, 500);
        if (!fd) continue;
        // Started afresh for each connection: otherwise the time spent reconnecting would be made
        // up with a burst of frames sent without a pause.
        auto next = Clock::now();
        while (Clock::now() < end) {
            std::vector<unsigned char> frame = net::tag_bytes(
                net::make_tag(unknown, RX_CHANNELS, count++, static_cast<int32_t>(data.size())));
            frame.insert(frame.end(), data.begin(), data.end());
            // The close is looked for after each frame because a send can still succeed after the
            // peer has closed; without it the next frame would go to a dead connection.
            if (!send_by(fd.get(), frame, end) || closed_by_peer(fd.get())) break;
            next += FRAME_PERIOD;
            std::this_thread::sleep_until(next);
        }
    }
}

void flood_too_many_channels(int port, Seconds length)
{
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(length);
    constexpr int channels = 8;
    net::Fd fd = net::udp_connected(port);
    const std::vector<float> samples(1024 * channels, 0.25f);
    int32_t count = 1;
    auto next = Clock::now();
    while (Clock::now() < end) {
        // The data is 1024 * 8 floats of 4 bytes, 32768 bytes, which still fits in one UDP
        // datagram.
        const auto f = net::make_frame(STREAM_FLOAT, channels, count++, samples);
        // As a UDP sender sends it: the tag, then the data.
        send(fd.get(), f.data(), 24, MSG_DONTWAIT);
        send(fd.get(), f.data() + 24, f.size() - 24, MSG_DONTWAIT);
        // Adds to the planned time instead of sleeping for a period, so the time spent making and
        // sending a frame does not slow the pace.
        next += FRAME_PERIOD;
        std::this_thread::sleep_until(next);
    }
}

void flood_garbage_clients(int port, Seconds length)
{
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(length);
    std::mt19937 rng(5);
    while (Clock::now() < end) {
        net::Fd fd = connect_within(port, 500);
        if (!fd) continue;
        // Whether all of it went out does not matter, so the result is dropped. The two limits of
        // 100 ms keep a receiver that neither reads nor closes from holding up the next client.
        send_within(fd.get(), junk(rng, 4096), 100);
        net::wait_closed(fd.get(), 100);
    }
}

const std::vector<Flood> &floods()
{
    // Name, whether it is UDP, and the function. `run_flood` picks the kind of port and the
    // receiver's protocol from the flag, so it must agree with the socket the function opens.
    static const std::vector<Flood> all = {
        {"TCP count jumping on every frame", false, flood_count_jumps},
        {"UDP bad datagrams", true, flood_bad_datagrams},
        {"TCP frames of unknown format", false, flood_unknown_format},
        {"UDP more channels than the receiver", true, flood_too_many_channels},
        {"TCP clients sending garbage", false, flood_garbage_clients},
    };
    return all;
}

std::string receiver_patch(int port, bool udp, const std::string &extra)
{
    demo::PatchText p;
    std::string box = "lanin~ ";
    if (!extra.empty()) box += extra + " ";
    // The creation arguments are port, channels and, for UDP, a final 1. With port 9000 and 2
    // channels and no extra this gives "lanin~ 9000 2" for TCP and "lanin~ 9000 2 1" for UDP.
    box += std::to_string(port) + " " + std::to_string(RX_CHANNELS) + (udp ? " 1" : "");
    const int in = p.obj(box);
    p.connect(p.obj("r r-in"), 0, in, 0);
    if (!udp) p.connect(in, RX_CHANNELS, p.obj("print r-conn"), 0);
    // The signal outlets come first, numbered from 0. Over TCP the connection outlet follows them
    // and the info outlet comes after that; over UDP there is no connection outlet, so info moves
    // up by one.
    p.connect(in, RX_CHANNELS + (udp ? 0 : 1), p.obj("print r-info"), 0);
    // Periods of 512 samples in which the first channel was silent: a bang
    // to [r r-silence] prints their count, one to [r r-silence-reset]
    // starts it again.
    const int env = p.obj("env~ 512 512");
    // [env~] gives decibels with 100 for an amplitude of 1, so levels under 50, an RMS of about
    // 0.003, leave by the left outlet and count as silent.
    const int quiet = p.obj("moses 50");
    // Turns the level into a bang. The number itself would replace what [f] stores and the count
    // would be lost.
    const int each = p.obj("t b");
    const int counter = p.obj("f");
    const int plus = p.obj("+ 1");
    // A second copy of the count: a bang here prints it without passing through [+ 1], so asking
    // does not change it.
    const int held = p.obj("f");
    p.connect(in, 0, env, 0);
    p.connect(env, 0, quiet, 0);
    p.connect(quiet, 0, each, 0);
    p.connect(each, 0, counter, 0);
    p.connect(counter, 0, plus, 0);
    p.connect(plus, 0, counter, 1);
    p.connect(plus, 0, held, 1);
    p.connect(p.obj("r r-silence"), 0, held, 0);
    p.connect(held, 0, p.obj("print r-silent"), 0);
    const int zero = p.msg("0");
    p.connect(p.obj("r r-silence-reset"), 0, zero, 0);
    // Both zeros go to right inlets, which store without output: the reset prints nothing, and a
    // question right after it gets 0 rather than the old count.
    p.connect(zero, 0, counter, 1);
    p.connect(zero, 0, held, 1);
    return p.str();
}

// `patch` is a file name inside `dir`, which must stay in place while Pd may still open it.
// Returns null when Pd does not start.
std::unique_ptr<pdtest::PdProcess> start_pd(const pdtest::TempDir &dir, const std::string &patch,
                                            const std::string &plugins, int control_port)
{
    auto pd = std::make_unique<pdtest::PdProcess>(pdtest::PdOptions{.search_paths = {plugins},
                                                                    .patches = {dir.file(patch)},
                                                                    .extra_args = RATE,
                                                                    .control_port = control_port});
    if (!pd->start()) return nullptr;
    return pd;
}

FloodResult run_flood(const Flood &flood, Seconds length, const std::string &plugins)
{
    FloodResult r;
    // Declared before `pd`, so that it is destroyed after it and the folder outlives the process
    // handle.
    pdtest::TempDir dir;
    // TCP ports picked together, so that the Pd's control port is not the
    // receiver's.
    const std::vector<int> tcp = pdtest::free_ports(2);
    const int port = flood.udp ? pdtest::free_port(true) : tcp[0];
    dir.write("r.pd", receiver_patch(port, flood.udp));
    auto pd = start_pd(dir, "r.pd", plugins, tcp[1]);
    if (!pd) {
        r.failure = "the receiving Pd did not start";
        return r;
    }
    pd->send("pd dsp 1;");
    // The flood must not begin before the receiver has its port, or part of it would hit a closed
    // one and go uncounted.
    if (!pd->wait_for("listening to port number " + std::to_string(port), 5s)) {
        r.failure = "no receiver on the port:\n" + pd->console();
        return r;
    }
    // Lines up to here belong to the start and are left out of the count.
    const size_t first = pd->lines().size();
    const auto t0 = Clock::now();
    flood.run(port, length);
    r.seconds = Seconds(Clock::now() - t0).count();
    // What the flood caused is all told once the console has been quiet
    // for longer than a held-back count waits (bounded: a Pd far behind is
    // cut off).
    const auto limit = Clock::now() + 10s;
    // Each new line restarts the 1.5 s of quiet that ends the wait. A Pd that never goes quiet is
    // left at the 10 s limit.
    size_t seen = pd->lines().size();
    auto since = Clock::now();
    while (Clock::now() < limit && Clock::now() - since < 1500ms) {
        std::this_thread::sleep_for(50ms);
        const size_t now = pd->lines().size();
        if (now != seen) {
            seen = now;
            since = Clock::now();
        }
    }
    // The receiver's own lines: not the patch's prints of its outlets.
    const std::vector<std::string> all = pd->lines();
    for (size_t i = first; i < all.size(); i++) {
        if (all[i].rfind("r-conn: ", 0) == 0 || all[i].rfind("r-info: ", 0) == 0) continue;
        r.lines++;
        r.seen.push_back(all[i]);
    }
    // Checked after the lines are gathered, so a Pd that ended still leaves them in the result
    // beside the failure.
    if (!pd->running()) {
        r.failure = "the receiving Pd ended";
        return r;
    }
    r.ok = true;
    return r;
}

std::vector<Kind> kinds_of(const std::vector<std::string> &lines)
{
    // Lines that differ only in their numbers become one kind: "lost 12 in 0.5 s" and "lost 3 in
    // 1.25 s" both turn into "lost # in # s", counted 2. The map returns them sorted by text, not
    // by count.
    static const std::regex number("-?[0-9]+(\\.[0-9]+)?");
    std::map<std::string, size_t> counts;
    for (const std::string &l : lines) counts[std::regex_replace(l, number, "#")]++;
    std::vector<Kind> out;
    for (const auto &[text, n] : counts) out.push_back({text, n});
    return out;
}

// ---------------------------------------------------------------- slow GUI

SlowGui::SlowGui(double bytes_per_second) : rate_(bytes_per_second)
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive buffer: the GUI's pace, not the kernel's, is what Pd
    // meets.
    const int small = 65536;
    // Set before `listen`, because an accepted socket takes its buffer size from the listener and
    // the TCP window is agreed during the handshake.
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel choose one and `getsockname` tells which. `port_` is set only if all
    // three calls succeed.
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(listen_fd_, 1) == 0 &&
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
    // Last, since the thread uses the listening socket at once.
    thread_ = std::thread(&SlowGui::reader, this);
}

SlowGui::~SlowGui()
{
    // The reader polls for at most 50 ms at a time and then sees the flag. The sockets are closed
    // after the join, so it cannot be using a descriptor that is already closed.
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
}

bool SlowGui::wait_connected(std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    while (!connected_ && Clock::now() < end) std::this_thread::sleep_for(10ms);
    return connected_;
}

bool SlowGui::send(const std::string &messages)
{
    // Keeps messages from the reader thread and from a caller from mixing on the socket. False
    // means no connection yet, a lost one, or 2 s without getting all of it out.
    std::lock_guard<std::mutex> g(send_mutex_);
    if (!connected_) return false;
    return send_within(fd_, std::vector<unsigned char>(messages.begin(), messages.end()), 2000);
}

void SlowGui::reader()
{
    while (!stop_) {
        // Waits in short slices instead of blocking in accept, so that a GUI nobody connects to
        // can still be stopped.
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd_ >= 0) break;
        }
    }
    if (stop_) return;
    // After `fd_` is set, since `send` takes this flag as leave to use it, and before the greeting
    // below, which `send` would otherwise refuse.
    connected_ = true;
    // What a GUI answers first: the folder and the fonts' sizes (size,
    // width, height for each of Pd's six sizes, at zoom 1 and 2); then Pd
    // opens the patches.
    std::string init = "pd init /tmp 0";
    // Integer arithmetic: size 10 gives "10 6 12" at zoom 1 and "20 12 24" at zoom 2, and size 8
    // gives "8 4 9" at zoom 1.
    for (int zoom = 1; zoom <= 2; zoom++)
        for (int size : {8, 10, 12, 16, 24, 36})
            init += " " + std::to_string(size * zoom) + " " + std::to_string(size * zoom * 6 / 10) + " " +
                    std::to_string(size * zoom * 12 / 10);
    send(init + ";\n");
    // Reads in slices, never ahead of the rate.
    char buf[4096];
    const auto t0 = Clock::now();
    while (!stop_) {
        // What the rate permits since the start, less what was read. At 10000 bytes/s, after 0.5 s
        // with 4000 read, 1000 more may be read. Time in which Pd sent nothing is not lost but
        // adds to the allowance.
        const double allowed = rate_ * Seconds(Clock::now() - t0).count() - static_cast<double>(read_);
        if (allowed < 1) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        // At least 1, as smaller allowances were sent back above; so a `recv` of 0 can only mean
        // that Pd closed the connection.
        const size_t want = std::min(sizeof buf, static_cast<size_t>(allowed));
        const ssize_t n = recv(fd_, buf, want, 0);
        if (n <= 0) break;
        read_ += static_cast<size_t>(n);
    }
}

// ------------------------------------------------------------------- ticks

TickListener::TickListener()
{
    net::Fd fd = net::udp_bound(&port_);
    // Takes the socket out of its owner: from here the destructor closes it, after the reader has
    // ended.
    fd_ = fd.release();
    thread_ = std::thread(&TickListener::reader, this);
}

TickListener::~TickListener()
{
    stop_ = true;
    thread_.join();
    close(fd_);
}

void TickListener::reader()
{
    char buf[256];
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        // One datagram is one tick, whatever it holds. The time is that of reading, so ticks that
        // arrive together after a stall show as a gap followed by near-equal times.
        while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
            std::lock_guard<std::mutex> g(mutex_);
            ticks_.push_back(Clock::now());
        }
    }
}

std::vector<Clock::time_point> TickListener::ticks() const
{
    // Returns a copy made under the lock, so the caller can walk it while ticks keep arriving.
    std::lock_guard<std::mutex> g(mutex_);
    return ticks_;
}

size_t TickListener::count() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return ticks_.size();
}

// ------------------------------------------------------------ a Pd with GUI

GuiPd::GuiPd(const std::string &plugins, int gui_port, int udp_port, int tick_port)
    : plugins_(plugins), gui_port_(gui_port), udp_port_(udp_port), tick_port_(tick_port)
{
}

GuiPd::~GuiPd()
{
    // The negative pid signals the whole process group, which the child made its own in `start`,
    // so helpers that Pd launched end as well. The wait then reaps the child.
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool GuiPd::start()
{
    demo::PatchText p;
    p.obj("lanin~ " + std::to_string(udp_port_) + " " + std::to_string(RX_CHANNELS) + " 1");
    const int lb = p.obj("loadbang");
    // [t b b b] fires from right to left: first the UDP connection, then DSP on, then the metro,
    // so that the first tick already has somewhere to go.
    const int t = p.obj("t b b b");
    const int dsp = p.msg("\\; pd dsp 1");
    const int metro = p.obj("metro 10");
    const int tick = p.msg("send 1");
    // With -u and -b this sends raw bytes over UDP: "send 1" becomes a datagram of one byte, about
    // a hundred a second from the 10 ms metro.
    const int out = p.obj("netsend -u -b");
    const int conn = p.msg("connect 127.0.0.1 " + std::to_string(tick_port_));
    p.connect(lb, 0, t, 0);
    p.connect(t, 2, conn, 0);
    p.connect(conn, 0, out, 0);
    p.connect(t, 1, dsp, 0);
    p.connect(t, 0, metro, 0);
    p.connect(metro, 0, tick, 0);
    p.connect(tick, 0, out, 0);
    dir_.write("gui.pd", p.str());

    const char *env = getenv("PD_BINARY");
    // An unset or empty PD_BINARY falls back to "pd", which `execvp` looks up in PATH. With
    // -guiport Pd connects to a GUI that is already listening instead of launching one.
    std::vector<std::string> args = {env && *env ? env : "pd", "-guiport", std::to_string(gui_port_),
                                     "-nosound", "-nomidi", "-nrt", "-noprefs"};
    for (const std::string &a : RATE) args.push_back(a);
    args.insert(args.end(), {"-path", plugins_, "-open", dir_.file("gui.pd")});
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        setpgid(0, 0);
        // Has the kernel kill Pd if the test process dies without running the destructor. The
        // setting survives the exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only if the exec failed. `_exit` skips the exit handlers and buffered output
        // copied from the test process.
        _exit(127);
    }
    // Says that the fork worked, not that Pd runs: a failed exec shows up later, as a GUI that
    // nobody connects to.
    return true;
}

MetroResult run_metro_under_flood(const std::string &plugins, Seconds flood, Seconds tail,
                                  double gui_bytes_per_second)
{
    MetroResult r;
    // The listeners exist before the Pd that connects to them, and since locals are destroyed in
    // reverse, Pd is killed before they go.
    TickListener ticks;
    SlowGui gui(gui_bytes_per_second);
    const int udp_port = pdtest::free_port(true);
    GuiPd pd(plugins, gui.port(), udp_port, ticks.port());
    if (!pd.start() || !gui.wait_connected(10s)) {
        r.failure = "the Pd with a GUI did not connect to it";
        return r;
    }
    // Running: the metro ticks (loadbang came once the GUI's init did).
    const auto ready_by = Clock::now() + 15s;
    while (ticks.count() < 100 && Clock::now() < ready_by) std::this_thread::sleep_for(10ms);
    // At 10 ms a tick, 100 ticks are about a second, enough to fill the second before the flood
    // that is examined below.
    if (ticks.count() < 100) {
        r.failure = "the metro did not tick (" + std::to_string(ticks.count()) + " ticks)";
        return r;
    }
    const auto t0 = Clock::now();
    flood_bad_datagrams(udp_port, flood);
    const auto t1 = Clock::now();
    const auto until = t1 + std::chrono::duration_cast<Clock::duration>(tail);
    std::this_thread::sleep_until(until);
    r.flood_seconds = Seconds(t1 - t0).count();
    r.gui_bytes = gui.bytes_read();

    const std::vector<Clock::time_point> all = ticks.ticks();
    const auto from = t0 - 1s;
    // Starting from the edge of the window makes a late first tick count as a gap too.
    auto last = from;
    r.per_quarter.assign(4, 0);
    // One slot for each second begun: a flood of 10.3 s gets 11, the last covering 0.3 s. That one
    // is removed at the end because under half a second would look like a drop in the rate; at
    // 10.6 s it stays.
    r.per_second.assign(static_cast<size_t>(r.flood_seconds) + 1, 0);
    for (const auto &t : all) {
        if (t < from || t > until) continue;
        r.longest_gap_ms = std::max(r.longest_gap_ms, std::chrono::duration<double, std::milli>(t - last).count());
        last = t;
        if (t < t0) r.ticks_before++;
        if (t >= t0 && t < t1) {
            r.ticks_during++;
            // Scales the time into 0 to 3: a tick 5 s into an 8 s flood gives 2.5, the third
            // quarter. The `min` below catches rounding up to 4 at the very end.
            const auto q = static_cast<size_t>(4 * Seconds(t - t0).count() / r.flood_seconds);
            r.per_quarter[std::min<size_t>(q, 3)]++;
            r.per_second[std::min(static_cast<size_t>(Seconds(t - t0).count()), r.per_second.size() - 1)]++;
        }
    }
    // The stretch after the last tick counts as well; otherwise a metro that stopped for good
    // would show only the gaps before it stopped.
    r.longest_gap_ms = std::max(r.longest_gap_ms, std::chrono::duration<double, std::milli>(until - last).count());
    r.stopped_at_end = until - last > 1s;
    // The last second counted may be a fraction of one.
    if (r.flood_seconds - static_cast<double>(r.per_second.size() - 1) < 0.5) r.per_second.pop_back();
    r.ok = true;
    return r;
}

// ------------------------------------------------------ stream and intruders

long ask(pdtest::PdProcess &pd, const std::string &message, const std::string &marker,
         const std::string &pattern)
{
    // Waits for one more marker than there was, so an earlier answer is not taken for this one.
    // Among matching lines the last wins, and `pattern` needs a capture group holding the number.
    // No answer within 5 s, or no match, gives -1.
    const size_t before = pd.count(marker);
    pd.send(message);
    if (!pd.wait_for_count(marker, before + 1, 5s)) return -1;
    const std::regex re(pattern);
    long v = -1;
    std::smatch m;
    for (const std::string &l : pd.lines())
        if (std::regex_search(l, m, re)) v = std::stol(m[1]);
    return v;
}

std::string stream_sender_patch(const std::string &flags)
{
    demo::PatchText p;
    const int a = p.obj("osc~ 440"), b = p.obj("osc~ 660");
    const int out = p.obj(flags.empty() ? "lanout~ 2" : "lanout~ " + flags + " 2");
    p.connect(a, 0, out, 0);
    p.connect(b, 0, out, 1);
    p.connect(p.obj("r s-out"), 0, out, 0);
    p.connect(out, 0, p.obj("print s-conn"), 0);
    return p.str();
}

namespace {

long underflows(pdtest::PdProcess &pd)
{
    return ask(pd, "r-in print;", "underflows,", "([0-9]+) underflows");
}

long packets(pdtest::PdProcess &pd)
{
    return ask(pd, "r-in print;", "packets = ", "packets = ([0-9]+)");
}

// The last value the sender's connection outlet printed.
bool last_says_connected(const pdtest::PdProcess &pd)
{
    // Reads from oldest to newest, so the latest line decides; with no such line it stays false.
    bool connected = false;
    for (const std::string &l : pd.lines()) {
        if (l == "s-conn: 1") connected = true;
        if (l == "s-conn: 0") connected = false;
    }
    return connected;
}

// Clients connecting at once, each held until the receiver closes it or
// `hold` ends: how many got through their handshake, and how many of those
// the receiver closed. Each sends one byte once connected: a handshake
// that the kernel completed on a SYN cookie alone, while the listener's
// queue was full, reaches the receiver only with a segment that follows.
struct BurstCount {
    // `closed` cannot exceed `through`: a client refused before its handshake completed adds to
    // neither.
    size_t through = 0, closed = 0;
};
BurstCount burst(int port, int clients, Seconds hold)
{
    std::vector<pollfd> fds;
    std::vector<bool> connected(static_cast<size_t>(clients), false);
    const sockaddr_in a = loopback(port);
    for (int i = 0; i < clients; i++) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // Running out of descriptors makes the burst smaller rather than failing it, so `fds` may
        // be shorter than `connected`.
        if (fd < 0) break;
        connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
        fds.push_back({fd, POLLOUT, 0});
    }
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(hold);
    size_t open = fds.size();
    BurstCount n;
    while (open > 0 && Clock::now() < end) {
        if (poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (size_t i = 0; i < fds.size(); i++) {
            pollfd &p = fds[i];
            if (p.fd < 0 || p.revents == 0) continue;
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            // The first writable event without an error is the completed handshake. From then on
            // only input is polled for, since a connected socket is nearly always writable and
            // would wake the poll without end.
            if (!connected[i] && err == 0 && (p.revents & POLLOUT)) {
                connected[i] = true;
                n.through++;
                [[maybe_unused]] const ssize_t sent = send(p.fd, "x", 1, MSG_NOSIGNAL);
                p.events = POLLIN;
                continue;
            }
            if (err != 0 || (p.revents & (POLLHUP | POLLERR)) || closed_by_peer(p.fd)) {
                n.closed += connected[i];
                close(p.fd);
                // `poll` skips negative descriptors, so the entry can stay and the indexes keep
                // matching `connected`.
                p.fd = -1;
                open--;
            }
        }
    }
    // Those still open when the time is up are closed from this side and not counted as closed by
    // the receiver.
    for (pollfd &p : fds)
        if (p.fd >= 0) close(p.fd);
    return n;
}

}  // namespace

StreamResult run_stream_with_intruders(Intrusion how, const std::string &plugins, Seconds hold,
                                       Seconds after)
{
    StreamResult r;
    pdtest::TempDir dir;
    const std::vector<int> ports = pdtest::free_ports(3);  // the receiver's, two control ports
    const int port = ports[0];
    dir.write("r.pd", receiver_patch(port, false));
    dir.write("s.pd", stream_sender_patch());
    auto receiver = start_pd(dir, "r.pd", plugins, ports[1]);
    auto sender = start_pd(dir, "s.pd", plugins, ports[2]);
    if (!receiver || !sender) {
        r.failure = "a Pd did not start";
        return r;
    }
    receiver->send("pd dsp 1;");
    sender->send("pd dsp 1;");
    sender->send("s-out connect 127.0.0.1 " + std::to_string(port) + ";");
    if (!sender->wait_for("s-conn: 1", 10s) || !receiver->wait_for("r-conn: 1", 10s)) {
        r.failure = "the stream did not start:\n" + sender->console() + receiver->console();
        return r;
    }
    // A second of stream first: what the start costs is not the intruder's.
    const auto playing_by = Clock::now() + 15s;
    while (packets(*receiver) < 47 && Clock::now() < playing_by) std::this_thread::sleep_for(100ms);
    // The wait above was for 47 packets, which at 1024 samples and 48 kHz is 1.0 s. An unanswered
    // question gives -1, which also keeps that loop waiting, up to its 15 s.
    r.packets_before = packets(*receiver);
    r.underflows_before = underflows(*receiver);
    // Restarts the count after the first readings, so silence from the stream's start is not
    // included.
    receiver->send("r-silence-reset bang;");
    const auto watched_from = Clock::now();
    const size_t new_before = receiver->count("lanin~: new connection");

    if (how == Intrusion::idle_intruder) {
        net::Fd intruder = connect_within(port, 2000);
        if (!intruder) {
            r.failure = "the intruder could not connect";
            return r;
        }
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(hold);
        r.intruder_closed = net::wait_closed(intruder.get(), static_cast<int>(hold.count() * 1000));
        // Sleeps out the rest of `hold` if the receiver closed the intruder early, so the stream
        // is watched equally long either way.
        std::this_thread::sleep_until(until);
    } else {
        const BurstCount n = burst(port, 1000, hold);
        r.burst_connected = n.through;
        r.burst_closed = n.closed;
    }
    std::this_thread::sleep_for(std::chrono::duration_cast<Clock::duration>(after));

    r.silent_periods = ask(*receiver, "r-silence bang;", "r-silent: ", "r-silent: ([0-9]+)");
    r.watched_seconds = Seconds(Clock::now() - watched_from).count();
    r.packets_after = packets(*receiver);
    r.underflows_after = underflows(*receiver);
    r.receiver_new_connections = receiver->count("lanin~: new connection") - new_before;
    r.sender_connected = last_says_connected(*sender);
    // Counts from the sender's start, unlike the new connections above, from which the earlier
    // number is subtracted.
    r.sender_drops = sender->count("s-conn: 0");
    for (const std::string &l : sender->lines())
        if (l.find("error") != std::string::npos) r.sender_errors.push_back(l);
    r.receiver_console = receiver->console();
    r.sender_console = sender->console();
    // A reading of -1 means a question went unanswered, and one such reading is enough to fail the
    // run.
    r.ok = r.packets_before >= 0 && r.packets_after >= 0 && r.underflows_before >= 0 &&
           r.underflows_after >= 0 && r.silent_periods >= 0;
    if (!r.ok) r.failure = "the receiver did not answer print:\n" + r.receiver_console;
    return r;
}

}  // namespace peers
