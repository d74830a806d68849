// Real sockets on 127.0.0.1 for tests, on ports no other test is given
// (ports.h), every wait bounded. What listens, and what picks a port, throws
// NoFreePort when no port can be had.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "stream_format.h"

using namespace lanaudio;

namespace net {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd &operator=(Fd &&o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    // The descriptor is the caller's from now on.
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

// The address 127.0.0.1:port.
sockaddr_in loopback(int port);
// A TCP listener on 127.0.0.1; *port receives its port (test_port).
Fd tcp_listener(int *port, int backlog = 5);
// A TCP listener on 127.0.0.1:port itself (address reuse on, as a
// receiver's); an invalid Fd when the port cannot be had.
Fd tcp_listener_on(int port, int backlog = 5);
// Blocking connect to 127.0.0.1:port; an invalid Fd on failure.
Fd tcp_connect(int port);
// Accepts one client within timeout_ms; an invalid Fd otherwise.
Fd accept_one(int listen_fd, int timeout_ms);
// A UDP socket bound to 127.0.0.1; *port receives its port (test_port).
Fd udp_bound(int *port);
// A UDP socket connected to 127.0.0.1:port.
Fd udp_connected(int port);

bool send_all(int fd, const void *data, size_t n);
bool send_all(int fd, const std::vector<unsigned char> &bytes);
// Reads exactly n bytes within timeout_ms (false on EOF, error or timeout).
bool read_exact(int fd, void *buf, size_t n, int timeout_ms);
// One datagram within timeout_ms: its true length (MSG_TRUNC), or -1.
ssize_t recv_datagram(int fd, void *buf, size_t cap, int timeout_ms);
// Whether the peer ends the stream (EOF or reset) within timeout_ms;
// anything it still sends is read and dropped.
bool wait_closed(int fd, int timeout_ms);
// Whether nothing arrives on fd for timeout_ms.
bool stays_quiet(int fd, int timeout_ms);
// A port on 127.0.0.1 that nobody listens on, kept from other tests:
// test_port.
int closed_port();

// ---- frames of the stream format ----

// A tag as this system writes it (byteorder 1 unless asked otherwise; for
// other byte orders count and framesize are written big-endian).
t_streamtag make_tag(int format, int channels, int32_t count, int32_t framesize,
                     int8_t byteorder = 1);
std::vector<unsigned char> tag_bytes(const t_streamtag &tag);

// A whole frame: tag and data, the samples given instant by instant
// (samples[t * channels + c]), encoded in format and byteorder.
std::vector<unsigned char> make_frame(int format, int channels, int32_t count,
                                      const std::vector<float> &samples, int8_t byteorder = 1);

// Reads a tag and its data off a stream socket. false on timeout/EOF.
struct ReceivedFrame {
    t_streamtag tag;  // in host order
    std::vector<unsigned char> data;
};
bool read_frame(int fd, ReceivedFrame *frame, int timeout_ms);

// Threads of this process that go by `name` (as they named themselves).
int threads_named(const char *name);
// Decodes sample (t, c) of a received frame.
float frame_sample(const ReceivedFrame &frame, int t, int c);

}  // namespace net
