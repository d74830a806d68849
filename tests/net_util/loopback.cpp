/*
 * Opens, reads and writes loopback sockets for tests, and builds and parses frames of the stream
 * format. Functions that pick a port get it from test_port, and each opener returns an Fd that
 * owns the descriptor, or an invalid one when a step fails. Timed reads go through readable, and
 * those that may need several reads fix one end time first, so slow trickles of data cannot
 * stretch the wait. Frames are put together by make_tag, tag_bytes and make_frame, and taken apart
 * by read_frame and frame_sample.
 */
#include "loopback.h"

#include "ports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

namespace net {

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

namespace {

// End of stream and socket errors count as readable too, since poll reports them as events.
// Callers therefore need the recv that follows to tell data from a closed peer.
bool readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

using steady = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait for ever". Fractions are cut off:
// with 0.9 ms left this gives 0, and poll then only looks without waiting.
int remaining_ms(steady::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// Setting fd_ to -1 makes a second reset, or the destructor after it, do nothing; otherwise it
// could close a number the system has since given to another socket.
void Fd::reset()
{
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

// *port is written only on success. A port that fails to bind is not tried twice, as the pool
// gives each out once; after eight failures the result is an invalid Fd.
Fd tcp_listener(int *port, int backlog)
{
    // The pool has tried the port a moment ago and no other test is given
    // it; only a program outside the tests can take it meanwhile.
    for (int attempt = 0; attempt < 8; attempt++) {
        const int p = test_port();
        Fd fd = tcp_listener_on(p, backlog);
        if (fd) {
            *port = p;
            return fd;
        }
    }
    return Fd();
}

Fd tcp_listener_on(int port, int backlog)
{
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    // Must come before bind: it lets a restarted listener take a port on which old connections
    // still linger in TIME_WAIT.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return Fd();
    if (listen(fd.get(), backlog) != 0) return Fd();
    return fd;
}

Fd tcp_connect(int port)
{
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(port);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return Fd();
    return fd;
}

Fd accept_one(int listen_fd, int timeout_ms)
{
    if (!readable(listen_fd, timeout_ms)) return Fd();
    return Fd(accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
}

Fd udp_bound(int *port)
{
    for (int attempt = 0; attempt < 8; attempt++) {
        const int p = test_port();
        Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = loopback(p);
        if (bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            *port = p;
            return fd;
        }
    }
    return Fd();
}

// Connecting a datagram socket sends nothing and only fixes the peer, so it succeeds with nobody
// listening; a refusal shows up as an error on a later call.
Fd udp_connected(int port)
{
    Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(port);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return Fd();
    return fd;
}

bool send_all(int fd, const void *data, size_t n)
{
    const auto *p = static_cast<const unsigned char *>(data);
    size_t done = 0;
    while (done < n) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t r = send(fd, p + done, n - done, MSG_NOSIGNAL);
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

bool send_all(int fd, const std::vector<unsigned char> &bytes)
{
    return send_all(fd, bytes.data(), bytes.size());
}

// One deadline covers all the pieces: with 2000 ms and a first piece after 1500, the rest has 500.
// On false, bytes already read are gone from the socket and lie in buf.
bool read_exact(int fd, void *buf, size_t n, int timeout_ms)
{
    auto *p = static_cast<unsigned char *>(buf);
    const auto end = steady::now() + std::chrono::milliseconds(timeout_ms);
    size_t done = 0;
    while (done < n) {
        if (!readable(fd, remaining_ms(end))) return false;
        const ssize_t r = recv(fd, p + done, n - done, 0);
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

ssize_t recv_datagram(int fd, void *buf, size_t cap, int timeout_ms)
{
    if (!readable(fd, timeout_ms)) return -1;
    // A result above cap means the datagram was cut to cap bytes in buf. An empty datagram gives
    // 0, distinct from the -1 of a timeout.
    return recv(fd, buf, cap, MSG_TRUNC);
}

bool wait_closed(int fd, int timeout_ms)
{
    const auto end = steady::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    for (;;) {
        if (!readable(fd, remaining_ms(end))) return false;
        const ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return true;
    }
}

// A peer that closes also breaks the quiet, as end of stream makes the socket readable.
bool stays_quiet(int fd, int timeout_ms)
{
    return !readable(fd, timeout_ms);
}

// Nothing is bound here; the pool has just found the port free and keeps its claim on it.
int closed_port()
{
    return test_port();
}

// Only count and framesize depend on byte order; the other fields set here are single bytes.
t_streamtag make_tag(int format, int channels, int32_t count, int32_t framesize, int8_t byteorder)
{
    t_streamtag tag{};
    tag.byteorder = byteorder;
    tag.format = static_cast<int8_t>(format);
    tag.channels = static_cast<int8_t>(channels);
    if (byteorder == 1) {
        stream_tag_set_sizes(&tag, count, framesize);
    } else {
        tag.count = static_cast<int32_t>(stream_byteswap32(static_cast<uint32_t>(count)));
        tag.framesize = static_cast<int32_t>(stream_byteswap32(static_cast<uint32_t>(framesize)));
    }
    return tag;
}

std::vector<unsigned char> tag_bytes(const t_streamtag &tag)
{
    std::vector<unsigned char> b(sizeof tag);
    memcpy(b.data(), &tag, sizeof tag);
    return b;
}

std::vector<unsigned char> make_frame(int format, int channels, int32_t count,
                                      const std::vector<float> &samples, int8_t byteorder)
{
    const int width = stream_sample_bytes(format);
    // Counts data bytes without the tag: 4 samples of 2 bytes give 8.
    const int32_t framesize = static_cast<int32_t>(samples.size()) * width;
    std::vector<unsigned char> out = tag_bytes(make_tag(format, channels, count, framesize, byteorder));
    for (float x : samples) {
        unsigned char b[4] = {0, 0, 0, 0};
        stream_encode_sample(format, x, b);
        // Samples are encoded in byteorder 1 first, then turned round over their own width only,
        // so the unused bytes of b stay out of the frame.
        if (byteorder != 1) std::reverse(b, b + width);
        out.insert(out.end(), b, b + width);
    }
    return out;
}

// Tag and data each get the full timeout_ms, so a call may last almost twice that. The size is
// checked after conversion to host order and before the resize, so a broken tag cannot ask for
// more than 16 MiB. A frame without data is complete with its tag.
bool read_frame(int fd, ReceivedFrame *frame, int timeout_ms)
{
    if (!read_exact(fd, &frame->tag, sizeof frame->tag, timeout_ms)) return false;
    stream_tag_to_host(&frame->tag);
    if (frame->tag.framesize < 0 || frame->tag.framesize > (1 << 24)) return false;
    frame->data.resize(static_cast<size_t>(frame->tag.framesize));
    return frame->data.empty() || read_exact(fd, frame->data.data(), frame->data.size(), timeout_ms);
}

float frame_sample(const ReceivedFrame &frame, int t, int c)
{
    const int width = stream_sample_bytes(frame.tag.format);
    // Samples lie interleaved: with 2 channels of 2 bytes, t = 3 and c = 1 give (3 * 2 + 1) * 2 =
    // 14. The at() below throws when the sample starts past the data.
    const size_t at = (static_cast<size_t>(t) * frame.tag.channels + static_cast<size_t>(c)) * width;
    return stream_decode_sample(frame.tag.format, frame.tag.byteorder, &frame.data.at(at));
}

int threads_named(const char *name)
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string got;
            // Linux keeps at most 15 characters of a thread's name, so a longer name matches
            // nothing. A thread that ends during the scan has no readable comm and is not counted.
            if (std::getline(comm, got) && got == name) n++;
        }
        closedir(d);
    }
    return n;
}

}  // namespace net
