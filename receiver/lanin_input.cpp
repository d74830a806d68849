// lanin~: the stream input. Called by the host whenever the data socket is
// readable; each call makes one step of reading a tag, then the frame's
// data, straight into ring slot write_slot. Every receive is MSG_DONTWAIT,
// so a spurious wake-up never holds up the scheduler.
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

#include "lanin_tilde.h"
#include "socket_error.h"

namespace {

constexpr int TAG_BYTES = static_cast<int>(sizeof(t_streamtag));

// TCP: end the connection after end of stream, a failed read or a refused
// stream. The ring is left as it is; only the start gate closes.
void lanin_drop(t_lanin_tilde *x)
{
    lanin_tilde_closesocket(x);
    x->frames_received = 0;
}

void lanin_refuse(t_lanin_tilde *x)
{
    if (x->tcp) lanin_tilde_kick(x);
    x->frames_received = 0;
}

// Whether the tag just read may be stored: its channels must have outlets
// and its data must fit into the slot.
bool lanin_tag_acceptable(t_lanin_tilde *x, const t_streamtag &tag)
{
    const char *kicking = x->tcp ? ", kicking client" : "";
    const int channels = tag.channels;
    if (channels > x->channels) {
        pd_error(x, "lanin~: incoming stream has too many channels (%d)%s", channels, kicking);
        lanin_refuse(x);
        return false;
    }
    if (channels < 0) {
        pd_error(x, "lanin~: incoming stream has a bad channel count (%d)%s", channels, kicking);
        lanin_refuse(x);
        return false;
    }
    if (tag.framesize < 0 || tag.framesize > lanin_slot_bytes(x)) {
        pd_error(x, "lanin~: incoming frame size %d does not fit (at most %d bytes)%s",
                 static_cast<int>(tag.framesize), lanin_slot_bytes(x), kicking);
        lanin_refuse(x);
        return false;
    }
    return true;
}

void lanin_complete_frame(t_lanin_tilde *x)
{
    x->frames_received++;
    x->write_slot = (x->write_slot + 1) % RING_FRAMES;
    if (x->write_slot == x->read_slot) x->overflows++;
}

// A failed TCP receive. A reset by the peer ends the connection at once:
// some socket layers report it again on every later receive, which would
// keep the poll firing for ever.
void lanin_tcp_failed(t_lanin_tilde *x, const char *context)
{
    if (errno == ECONNRESET) {
        lanin_tilde_sockerror(context);
        post("lanin~: connection reset on socket %d", x->socket);
        lanin_drop(x);
        return;
    }
    if (!lanin_tilde_sockerror(context)) lanin_drop(x);
}

void lanin_tcp_eof(t_lanin_tilde *x)
{
    post("lanin~: EOF on socket %d", x->socket);
    lanin_drop(x);
}

void lanin_tcp_tag(t_lanin_tilde *x, t_rxframe *slot)
{
    auto *into = reinterpret_cast<unsigned char *>(&slot->tag) + x->tag_fill;
    const ssize_t n = recv(x->socket, into, static_cast<size_t>(TAG_BYTES - x->tag_fill),
                           MSG_DONTWAIT);
    if (n == 0) return lanin_tcp_eof(x);
    if (n < 0) return lanin_tcp_failed(x, "recv tag");
    x->tag_fill += static_cast<int>(n);
    if (x->tag_fill < TAG_BYTES) return;
    x->tag_fill = 0;

    t_streamtag &tag = slot->tag;
    stream_tag_to_host(&tag);
    if (!lanin_tag_acceptable(x, tag)) return;
    x->bytes_left = tag.framesize;

    // Counts 0 to 2 start a new stream and are never reported as a loss.
    // The arithmetic wraps like the sender's 32-bit counter.
    if (tag.count != x->expected_count && tag.count > 2) {
        const auto lost = static_cast<int32_t>(static_cast<uint32_t>(tag.count) -
                                               static_cast<uint32_t>(x->expected_count));
        pd_error(x, "lanin~: we lost %d frames", static_cast<int>(lost));
        post("lanin~: current package is %d, expected %d", static_cast<int>(tag.count),
             static_cast<int>(x->expected_count));
    }
    x->expected_count = static_cast<int32_t>(static_cast<uint32_t>(tag.count) + 1u);
}

void lanin_tcp_data(t_lanin_tilde *x, t_rxframe *slot)
{
    const int32_t offset = slot->tag.framesize - x->bytes_left;
    const ssize_t n = recv(x->socket, slot->data + offset, static_cast<size_t>(x->bytes_left),
                           MSG_DONTWAIT);
    if (n == 0) return lanin_tcp_eof(x);
    if (n < 0) return lanin_tcp_failed(x, "recv data");
    x->bytes_left -= static_cast<int32_t>(n);
    if (x->bytes_left > 0) return;
    if (slot->tag.format == STREAM_AAC) {
        pd_error(x, "lanin~: don't know how to decode AAC format");
        lanin_refuse(x);
        return;
    }
    lanin_complete_frame(x);
}

// UDP: one datagram per receive. MSG_TRUNC makes the receive return the
// datagram's true length, so one longer than asked for (which Linux cuts
// short without an error) is seen and refused as too long.
ssize_t lanin_udp_receive(t_lanin_tilde *x, void *into, int wanted)
{
    const ssize_t n = recv(x->socket, into, static_cast<size_t>(wanted), MSG_DONTWAIT | MSG_TRUNC);
    if (n > wanted) {
        errno = EMSGSIZE;
        return -1;
    }
    return n;
}

// After a failed receive the datagrams' order is lost: the next one is
// taken as a tag, and the ring starts over.
void lanin_udp_restart(t_lanin_tilde *x)
{
    x->bytes_left = 0;
    lanin_tilde_reset(x, 0);
}

void lanin_udp_tag(t_lanin_tilde *x, t_rxframe *slot)
{
    const ssize_t n = lanin_udp_receive(x, &slot->tag, TAG_BYTES);
    if (n < 0) {
        if (!lanin_tilde_sockerror("recv tag")) lanin_udp_restart(x);
        return;
    }
    if (n == 0) return;  // an empty datagram carries nothing to take
    if (n < TAG_BYTES) {
        pd_error(x, "lanin~: got incomplete header tag");
        return;
    }
    stream_tag_to_host(&slot->tag);
    if (!lanin_tag_acceptable(x, slot->tag)) return;
    x->bytes_left = slot->tag.framesize;
}

void lanin_udp_data(t_lanin_tilde *x, t_rxframe *slot)
{
    const int32_t offset = slot->tag.framesize - x->bytes_left;
    const ssize_t n = lanin_udp_receive(x, slot->data + offset, x->bytes_left);
    if (n < 0) {
        if (!lanin_tilde_sockerror("recv data")) lanin_udp_restart(x);
        return;
    }
    if (n == 0) return;
    x->bytes_left -= static_cast<int32_t>(n);
    if (x->bytes_left > 0) return;
    if (slot->tag.format == STREAM_AAC) {
        pd_error(x, "lanin~: don't know how to decode AAC format");
        return;
    }
    lanin_complete_frame(x);
}

}  // namespace

void lanin_tilde_recv(void *z, int)
{
    auto *x = static_cast<t_lanin_tilde *>(z);
    t_rxframe *slot = &x->ring[x->write_slot];
    if (x->tcp) {
        if (x->bytes_left == 0)
            lanin_tcp_tag(x, slot);
        else
            lanin_tcp_data(x, slot);
    } else {
        if (x->bytes_left == 0)
            lanin_udp_tag(x, slot);
        else
            lanin_udp_data(x, slot);
    }
}
