// Fuzz target: one lanin~ object per input, in TCP or UDP mode, fed the
// input's bytes as a stream (cut into sends as the input says) or as
// datagrams from two sources, with perform blocks, "reset", "buffer",
// "kick", "bang", "print", new block sizes, ends of stream, resets by the
// peer and replacing clients in between. After every step the record must
// be consistent; at the end the host double must have seen no misuse, no
// leak, and no descriptor that keeps the poll awake.
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "fuzz_input.h"
#include "host_double.h"
#include "lanin_tilde.h"
#include "loopback.h"

namespace {

using namespace fuzzin;

int g_port = 0;  // one port for every object of this process

[[noreturn]] void fail(const char *what, const std::string &detail = "")
{
    fuzz_fail("fuzz_lanin", what, detail);
}

void check_record(const t_lanin_tilde *x)
{
    if (x->write_slot < 0 || x->write_slot >= RING_FRAMES) fail("write_slot out of range");
    if (x->read_slot < 0 || x->read_slot >= RING_FRAMES) fail("read_slot out of range");
    if (x->bytes_left < 0 || x->bytes_left > lanin_slot_bytes(x)) fail("bytes_left out of range");
    if (x->tag_fill < 0 || x->tag_fill >= static_cast<int>(sizeof(t_streamtag)))
        fail("tag_fill out of range");
    if (x->bytes_left > 0) {
        const t_streamtag &t = x->ring[x->write_slot].tag;
        if (t.framesize < x->bytes_left || t.framesize > lanin_slot_bytes(x))
            fail("frame under way does not fit its slot");
    }
    if (x->blocks_per_frame < 1 || x->block_index < 0 || x->block_index >= x->blocks_per_frame)
        fail("block position out of range");
    if (x->buffer_frames < 1 || x->buffer_frames > RING_FRAMES - 1) fail("buffer_frames");
    if (x->history_index < 0 || x->history_index >= FILL_HISTORY) fail("history_index");
    for (int s = 0; s < RING_FRAMES; s++) {
        // Every slot that can be played holds a frame the object can play.
        const bool queued = (s - x->read_slot + RING_FRAMES) % RING_FRAMES <
                            (x->write_slot - x->read_slot + RING_FRAMES) % RING_FRAMES;
        if (queued && (x->ring[s].tag.channels < 0 || x->ring[s].tag.channels > x->channels))
            fail("a queued frame has channels the object cannot play");
    }
}

bool readable(int fd)
{
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// Lets the object take everything that has arrived. A descriptor that
// stays readable although the object keeps being called is a spin.
void drain(t_lanin_tilde *x)
{
    for (int round = 0; round < 20000; round++) {
        if (!readable(x->socket) && !(x->tcp && readable(x->listen_socket))) {
            host::pump(0);  // clocks that are due
            return;
        }
        host::pump(0);
    }
    fail("the data socket stays readable: the poll would spin");
}

struct Peer {
    bool udp;
    net::Fd stream;     // TCP: the client's end (socket pair or loopback)
    net::Fd dgram[2];   // UDP: two sources
};

void send_stream(t_lanin_tilde *x, Peer &p, const uint8_t *data, size_t n)
{
    if (!p.stream) return;
    size_t sent = 0;
    for (int round = 0; sent < n && round < 20000; round++) {
        const ssize_t r = send(p.stream.get(), data + sent, n - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            sent += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;  // the receiver let go
        if (x->socket == -1) return;
        host::pump(0);
    }
}

void swap_in_pair(t_lanin_tilde *x, Peer &p)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair");
    host::Locked l;
    if (x->socket != -1) {
        sys_rmpollfn(x->socket);
        close(x->socket);
    }
    x->socket = sv[0];
    sys_addpollfn(sv[0], lanin_tilde_recv, x);
    p.stream = net::Fd(sv[1]);
}

void abort_stream(net::Fd &fd)
{
    if (!fd) return;
    const linger hard{1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    fd.reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    {
        host::Locked l;
        lanin_tilde_setup();
    }
    net::Fd probe = net::tcp_listener(&g_port);
    if (g_port <= 0) fail("no free port");
    probe.reset();
    host::take_console();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    const uint8_t config = in.byte();
    Peer peer;
    peer.udp = config & 1;
    const int channels = RX_CHANNELS[(config >> 1) & 7];
    const int first_block = RX_BLOCK_SIZES[(config >> 4) % 13];

    t_object *obj = host::create("lanin~", {g_port, channels, peer.udp ? 1 : 0});
    if (!obj) {
        // The port was taken by someone else meanwhile: nothing to test.
        host::take_console();
        host::take_violations();
        return 0;
    }
    auto *x = reinterpret_cast<t_lanin_tilde *>(obj);
    if (peer.udp) {
        peer.dgram[0] = net::udp_connected(g_port);
        peer.dgram[1] = net::udp_connected(g_port);
    } else {
        swap_in_pair(x, peer);
    }
    host::dsp(obj, first_block, 48000);

    std::vector<uint8_t> empty;
    int ops = 0;
    while (!in.done() && ops++ < 4096) {
        const uint8_t op = in.byte() & 15;
        switch (op) {
        case RX_SEND:
        case RX_SEND_B: {
            size_t n = 0;
            const uint8_t *bytes = in.take(in.u16(), &n);
            if (peer.udp) {
                const size_t cap = n > 65507 ? 65507 : n;
                send(peer.dgram[op & 1].get(), bytes, cap, MSG_DONTWAIT);
            } else {
                send_stream(x, peer, bytes, n);
            }
            drain(x);
            break;
        }
        case RX_PERFORM: {
            const int blocks = 1 + in.byte() % 32;
            for (int b = 0; b < blocks; b++) host::perform(obj);
            host::pump(0);
            break;
        }
        case RX_FRAME:
            for (int b = 0; b < x->blocks_per_frame; b++) host::perform(obj);
            host::pump(0);
            break;
        case RX_RESET:
        case RX_BUFFER: {
            const uint8_t b = in.byte();
            const float f = b == 0 ? 0.0f : static_cast<float>(b) / 128.0f - 0.5f;
            host::send(obj, op == RX_RESET ? "reset" : "buffer", {f});
            break;
        }
        case RX_KICK: host::send(obj, "kick"); break;
        case RX_BANG: host::send_bang(obj); break;
        case RX_PRINT: host::send(obj, "print"); break;
        case RX_DSP: host::dsp(obj, RX_BLOCK_SIZES[in.byte() % 13], 44100); break;
        case RX_EOF:
            if (peer.udp)
                send(peer.dgram[0].get(), empty.data(), 0, MSG_DONTWAIT);
            else if (peer.stream)
                shutdown(peer.stream.get(), SHUT_WR);
            drain(x);
            break;
        case RX_NEW_CLIENT:
            if (!peer.udp) {
                net::Fd c = net::tcp_connect(g_port);
                if (c) {
                    host::pump_until([&] { return !readable(x->listen_socket); }, 1000);
                    abort_stream(peer.stream);
                    peer.stream = std::move(c);
                }
            }
            drain(x);
            break;
        case RX_ABORT:
            if (!peer.udp) abort_stream(peer.stream);
            drain(x);
            break;
        default: host::pump(0); break;
        }
        check_record(x);
        // Outlet messages are not looked at; do not let them pile up.
        host::take_outlets();
        if (ops % 64 == 0) host::take_console();
    }
    drain(x);
    check_record(x);

    abort_stream(peer.stream);
    host::destroy(obj);
    fuzz_expect_host_clean("fuzz_lanin");
    return 0;
}
