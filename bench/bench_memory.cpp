// Memory of one lanout~ and one lanin~ per channel count: every block the
// objects take from the host's allocator while they are created, beside
// what their buffers need (frame buffer, ring, argument vector), and the
// sender's send queue, which its send thread allocates itself, and the
// receiver's ring, which its network thread makes for the stream that comes.
#include <cstdio>
#include <functional>
#include <vector>

#include "host_double.h"
#include "lanin_tilde.h"
#include "lanout_tilde.h"
#include "loopback.h"
#include "perform_fixture.h"

using namespace lanaudio;

namespace {
std::vector<size_t> taken;  // sizes of the getbytes calls being recorded
bool recording = false;
}  // namespace

extern "C" void *__real_getbytes(size_t nbytes);
extern "C" void *__wrap_getbytes(size_t nbytes)
{
    if (recording) taken.push_back(nbytes);
    return __real_getbytes(nbytes);
}

namespace {

size_t record(const std::function<t_object *()> &make, t_object **obj)
{
    taken.clear();
    recording = true;
    *obj = make();
    recording = false;
    size_t sum = 0;
    for (size_t s : taken) sum += s;
    return sum;
}

}  // namespace

int main()
{
    bench::setup_classes();
    printf("%-8s %3s %8s %10s %10s %8s %11s %11s %9s %11s\n", "object", "ch", "record", "frame/ring",
           "dsp args", "blocks", "getbytes", "expected", "", "send queue");
    for (int ch : {1, 2, 8, 32}) {
        t_object *tx = nullptr;
        const size_t tx_bytes = record([&] { return host::create("lanout~", {ch}); }, &tx);
        const size_t tx_frame = static_cast<size_t>(lanout_frame_bytes(STREAM_FLOAT, ch));
        const size_t tx_args = static_cast<size_t>(ch + 3) * sizeof(t_int);
        const size_t tx_queue = FrameQueue::capacity_for(LANOUT_QUEUE_FRAMES, tx_frame);
        printf("%-8s %3d %8zu %10zu %10zu %8zu %11zu %11zu %9s %11zu\n", "lanout~", ch,
               sizeof(t_lanout_tilde), tx_frame, tx_args, taken.size(), tx_bytes, tx_frame + tx_args,
               tx_bytes == tx_frame + tx_args ? "equal" : "DIFFERENT", tx_queue);
        host::destroy(tx);

        t_object *rx = nullptr;
        const int port = net::closed_port();
        const size_t rx_bytes = record([&] { return host::create("lanin~", {port, ch}); }, &rx);
        const size_t rx_args = static_cast<size_t>(ch + 3) * sizeof(t_int);
        if (!rx) continue;
        printf("%-8s %3d %8zu %10s %10zu %8zu %11zu %11zu %9s %11s\n", "lanin~", ch,
               sizeof(t_lanin_tilde), "-", rx_args, taken.size(), rx_bytes, rx_args,
               rx_bytes == rx_args ? "equal" : "DIFFERENT", "-");
        host::destroy(rx);
        // The ring is the network thread's, made for the stream that
        // arrives: one frame at this channel count and length, a new
        // receiver for each format (a ring grows, it never shrinks).
        const int formats[3] = {STREAM_FLOAT, STREAM_16BIT, STREAM_8BIT};
        auto ring_for = [&](int format, int length) -> size_t {
            const int p = net::closed_port();
            t_object *o = host::create("lanin~", {p, ch});
            if (!o) return 0;
            auto *x = reinterpret_cast<t_lanin_tilde *>(o);
            net::Fd client = net::tcp_connect(p);
            host::pump_until([&] { return x->client != 0; }, 3000);
            const int width = stream_sample_bytes(format);
            const t_streamtag tag = net::make_tag(format, ch, 1, length * ch * width);
            std::vector<unsigned char> frame = net::tag_bytes(tag);
            frame.resize(frame.size() + static_cast<size_t>(length * ch * width));
            net::send_all(client.get(), frame);
            host::pump_until([&] { return x->playout->frames_received() == 1; }, 3000);
            const size_t bytes = x->net->ring().bytes();
            host::destroy(o);
            host::take_outlets();
            return bytes;
        };
        size_t ring[3] = {};
        for (int f = 0; f < 3; f++) ring[f] = ring_for(formats[f], FRAME_SAMPLES);
        const size_t before = static_cast<size_t>(RING_FRAMES) * FRAME_SAMPLES * 4 * ch;
        printf("%-8s %3d   ring for a stream of float %zu, 16-bit %zu, 8-bit %zu bytes "
               "(16 slots of the largest frame: %zu)\n",
               "", ch, ring[0], ring[1], ring[2], before);
        // Frames of 64 samples: as many as hold the same time, 16384 samples.
        for (int f = 0; f < 3; f++) ring[f] = ring_for(formats[f], 64);
        printf("%-8s %3d   ring for a stream of 64-sample frames: float %zu, 16-bit %zu, 8-bit %zu bytes\n",
               "", ch, ring[0], ring[1], ring[2]);
    }
    printf("(record: the object itself, allocated by the host; getbytes: the sum of the blocks "
           "the object asked for at creation;\n send queue: %d frames of the largest kind and the one "
           "being assembled, held by the send thread;\n ring: the receiver's, made by its network thread "
           "once a stream's first frame arrives, after the stream's channels and format)\n", LANOUT_QUEUE_FRAMES);
    host::take_console();
    return host::live_allocations() == 0 ? 0 : 1;
}
