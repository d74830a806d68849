// The cost of carrying N streams over loopback with nothing but the sockets:
// each stream moves, every 1024/48000 s, a frame the size the plug-ins send
// (TCP: a 24-byte tag and 32 x 1024 float samples in one stream; UDP: a
// 24-byte datagram and one of 31 x 1024 16-bit samples). A few sender
// threads pace the frames on an absolute clock; a few receiver threads read
// them through epoll. No encoding, no decoding, no Pd: what is left is what
// the kernel charges for the bytes, the floor under any sender and receiver.
//
// The program measures its own CPU time (the whole process, and the sender
// and receiver threads apart) over a window after a settling second and
// prints key=value lines that bench/scale.py reads.
//
// Usage: transport_floor --streams N [--seconds S] [--udp] [--threads T]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kTag = 24;
constexpr int kSamples = 1024;
constexpr int64_t kPeriodNs = 1000000000LL * kSamples / 48000;  // 21.333 ms

struct Options {
    int streams = 1;
    double seconds = 8;
    bool udp = false;
    int threads = 4;
};

struct Stream {
    int tx = -1;
    int rx = -1;
    uint32_t counter = 0;
};

std::atomic<bool> g_stop{false};

// Counters of the receiving side, read by the main thread at the window's
// edges; relaxed is enough, each has one writer.
struct RxCounters {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> data_datagrams{0};
};

// Sender side: late = a tick whose sends ended after the next tick was due.
struct TxCounters {
    std::atomic<uint64_t> late{0};
    std::atomic<uint64_t> stalls{0};  // a send that took nothing for a second
};

int64_t now_ns(clockid_t c = CLOCK_MONOTONIC)
{
    timespec t;
    clock_gettime(c, &t);
    return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "transport_floor: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void nodelay(int fd)
{
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) die("TCP_NODELAY");
}

void nonblocking(int fd)
{
    int one = 1;
    if (ioctl(fd, FIONBIO, &one) < 0) die("FIONBIO");
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

uint16_t port_of(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) < 0) die("getsockname");
    return ntohs(a.sin_port);
}

// As the plug-ins do: TCP_NODELAY on both ends, default buffer sizes.
void open_tcp(std::vector<Stream> &s)
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l < 0) die("socket");
    sockaddr_in a = loopback(0);
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) die("bind");
    if (listen(l, 64) < 0) die("listen");
    a = loopback(port_of(l));
    for (Stream &st : s) {
        st.tx = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (st.tx < 0) die("socket");
        if (connect(st.tx, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) die("connect");
        st.rx = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (st.rx < 0) die("accept");
        nodelay(st.tx);
        nodelay(st.rx);
        nonblocking(st.tx);
        nonblocking(st.rx);
    }
    close(l);
}

void open_udp(std::vector<Stream> &s)
{
    for (Stream &st : s) {
        st.rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        st.tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (st.rx < 0 || st.tx < 0) die("socket");
        sockaddr_in a = loopback(0);
        if (bind(st.rx, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) die("bind");
        a = loopback(port_of(st.rx));
        if (connect(st.tx, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) die("connect");
        nonblocking(st.tx);
        nonblocking(st.rx);
    }
}

// The plug-ins' send loop in miniature: non-blocking sends, a poll when the
// socket is full, a stall after a second without progress.
bool send_all(int fd, const unsigned char *p, size_t n, TxCounters &c)
{
    size_t off = 0;
    int64_t since = 0;
    while (off < n) {
        const ssize_t r = send(fd, p + off, n - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            off += size_t(r);
            since = 0;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED) return false;
        if (r < 0 && errno == ECONNREFUSED) return true;  // UDP: the frame is lost
        if (since == 0) since = now_ns();
        if (now_ns() - since > 1000000000LL || g_stop.load(std::memory_order_relaxed)) {
            c.stalls.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        pollfd pf{fd, POLLOUT, 0};
        poll(&pf, 1, 100);
    }
    return true;
}

void sender(std::vector<Stream *> mine, bool udp, TxCounters &c)
{
    const size_t data = udp ? size_t(31) * kSamples * 2 : size_t(32) * kSamples * 4;
    std::vector<unsigned char> frame(kTag + data, 0);
    frame[0] = 1;               // little-endian
    frame[1] = udp ? 11 : 1;    // int16 or float32
    frame[8] = udp ? 31 : 32;   // channels
    const uint32_t len = uint32_t(data);
    std::memcpy(&frame[12], &len, 4);
    for (size_t i = kTag; i < frame.size(); i++) frame[i] = static_cast<unsigned char>(i * 7);

    int64_t next = now_ns();
    while (!g_stop.load(std::memory_order_relaxed)) {
        for (Stream *s : mine) {
            s->counter++;
            std::memcpy(&frame[4], &s->counter, 4);
            if (udp) {
                send_all(s->tx, frame.data(), kTag, c);
                send_all(s->tx, frame.data() + kTag, data, c);
            } else {
                send_all(s->tx, frame.data(), frame.size(), c);
            }
        }
        next += kPeriodNs;
        const int64_t t = now_ns();
        if (t > next) {
            c.late.fetch_add(1, std::memory_order_relaxed);
            next = t;  // fell behind: no burst to catch up
        }
        timespec ts{time_t(next / 1000000000LL), long(next % 1000000000LL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
}

void receiver(std::vector<Stream *> mine, bool udp, RxCounters &c)
{
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) die("epoll_create1");
    for (Stream *s : mine) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = s->rx;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, s->rx, &e) < 0) die("epoll_ctl");
    }
    std::vector<unsigned char> buf(256 * 1024);
    std::vector<epoll_event> ev(64);
    while (!g_stop.load(std::memory_order_relaxed)) {
        const int k = epoll_wait(ep, ev.data(), int(ev.size()), 100);
        for (int i = 0; i < k; i++) {
            const int fd = ev[i].data.fd;
            for (;;) {
                const ssize_t r = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (r <= 0) break;
                c.bytes.fetch_add(uint64_t(r), std::memory_order_relaxed);
                if (udp && r > kTag) c.data_datagrams.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    close(ep);
}

double thread_cpu_s(std::thread &t)
{
    clockid_t c;
    if (pthread_getcpuclockid(t.native_handle(), &c) != 0) return 0;
    return double(now_ns(c)) / 1e9;
}

int usage()
{
    std::fprintf(stderr, "usage: transport_floor --streams N [--seconds S] [--udp] [--threads T]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--streams" && i + 1 < argc) o.streams = std::atoi(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc) o.seconds = std::atof(argv[++i]);
        else if (a == "--threads" && i + 1 < argc) o.threads = std::atoi(argv[++i]);
        else if (a == "--udp") o.udp = true;
        else return usage();
    }
    if (o.streams < 1 || o.threads < 1 || !(o.seconds > 0)) return usage();
    if (o.threads > o.streams) o.threads = o.streams;

    // Two descriptors a stream: the soft limit may be lower than that.
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }

    std::vector<Stream> streams(size_t(o.streams));
    if (o.udp) open_udp(streams);
    else open_tcp(streams);

    std::vector<TxCounters> tx(size_t(o.threads));
    std::vector<RxCounters> rx(size_t(o.threads));
    std::vector<std::thread> senders, receivers;
    for (int t = 0; t < o.threads; t++) {
        std::vector<Stream *> mine;
        for (int i = t; i < o.streams; i += o.threads) mine.push_back(&streams[size_t(i)]);
        receivers.emplace_back(receiver, mine, o.udp, std::ref(rx[size_t(t)]));
        senders.emplace_back(sender, mine, o.udp, std::ref(tx[size_t(t)]));
    }

    auto totals = [&](double *tx_cpu, double *rx_cpu, uint64_t *bytes, uint64_t *dgrams,
                      uint64_t *late, uint64_t *stalls) {
        *tx_cpu = *rx_cpu = 0;
        *bytes = *dgrams = *late = *stalls = 0;
        for (int t = 0; t < o.threads; t++) {
            *tx_cpu += thread_cpu_s(senders[size_t(t)]);
            *rx_cpu += thread_cpu_s(receivers[size_t(t)]);
            *bytes += rx[size_t(t)].bytes.load();
            *dgrams += rx[size_t(t)].data_datagrams.load();
            *late += tx[size_t(t)].late.load();
            *stalls += tx[size_t(t)].stalls.load();
        }
    };

    timespec settle{1, 0};
    nanosleep(&settle, nullptr);
    double tx0, rx0, tx1, rx1;
    uint64_t b0, d0, l0, s0, b1, d1, l1, s1;
    totals(&tx0, &rx0, &b0, &d0, &l0, &s0);
    const int64_t p0 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    const int64_t w0 = now_ns();
    const int64_t end = w0 + int64_t(o.seconds * 1e9);
    timespec ts{time_t(end / 1000000000LL), long(end % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    totals(&tx1, &rx1, &b1, &d1, &l1, &s1);
    const int64_t p1 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    const double wall = double(now_ns() - w0) / 1e9;

    g_stop = true;
    for (auto &t : senders) t.join();
    for (auto &t : receivers) t.join();
    for (Stream &s : streams) {
        close(s.tx);
        close(s.rx);
    }

    const double frame_bytes = o.udp ? 0 : double(kTag + 32 * kSamples * 4);
    const double expected = double(o.streams) * wall * 1e9 / double(kPeriodNs);
    const double received = o.udp ? double(d1 - d0) : double(b1 - b0) / frame_bytes;
    const double proc = double(p1 - p0) / 1e9 / wall * 100;
    std::printf("streams=%d\nudp=%d\nthreads=%d\nwindow_s=%.3f\n", o.streams, o.udp ? 1 : 0,
                o.threads, wall);
    std::printf("process_cpu_pct=%.2f\nsend_cpu_pct=%.2f\nrecv_cpu_pct=%.2f\nper_stream_pct=%.4f\n",
                proc, (tx1 - tx0) / wall * 100, (rx1 - rx0) / wall * 100, proc / o.streams);
    std::printf("frames_expected=%.0f\nframes_received=%.0f\nlate_ticks=%llu\nstalls=%llu\n",
                expected, received, static_cast<unsigned long long>(l1 - l0),
                static_cast<unsigned long long>(s1 - s0));
    return 0;
}
