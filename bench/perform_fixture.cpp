#include "perform_fixture.h"

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "loopback.h"

namespace bench {

void setup_classes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        host::Locked l;
        lanout_tilde_setup();
        lanin_tilde_setup();
    });
    host::take_console();
}

namespace {

std::vector<t_int> chain_entry(t_perfroutine f, const t_int *args, int count)
{
    std::vector<t_int> w{reinterpret_cast<t_int>(f)};
    w.insert(w.end(), args, args + count);
    return w;
}

float test_sample(std::mt19937 &rng)
{
    std::uniform_real_distribution<float> d(-1.1f, 1.1f);
    return d(rng);
}

}  // namespace

Performer make_sender(int channels, int format, int n)
{
    setup_classes();
    Performer p;
    p.obj = host::create("lanout~", {channels});
    const char *name = format == STREAM_16BIT ? "16bit" : format == STREAM_8BIT ? "8bit" : "float";
    host::send(p.obj, "format", {name});
    host::dsp(p.obj, n, 48000);
    std::mt19937 rng(channels * 131 + format * 7 + n);
    for (int c = 0; c < channels; c++) {
        float *in = host::in(p.obj, c);
        for (int j = 0; j < n; j++) in[j] = test_sample(rng);
    }
    auto *x = reinterpret_cast<t_lanout_tilde *>(p.obj);
    p.words = chain_entry(lanout_tilde_perform, x->dsp_args, channels + 2);
    for (int b = 0; b < FRAME_SAMPLES / n; b++) p.run();  // the format takes over
    host::take_console();
    return p;
}

// The producer side of a receiver's ring, played by the object's own
// perform routine through a playout of its own.
struct Feed {
    std::shared_ptr<RxRing> ring = RxRing::make();
    // While the feed's playout is the object's, the object's own waits here.
    std::unique_ptr<LaninPlayout> held;
    LaninPlayout *playout = nullptr;
    RxRecord head{};
    size_t record_bytes = 0;
    uint32_t seq = 0;
    // A flowing feed: blocks played on the simulated clock, and frames
    // that have come since it began.
    int n = 0;
    int64_t blocks = 0;
    int64_t flowed = 0;
};

namespace {

std::map<t_object *, std::unique_ptr<Feed>> feeds;

// Puts one frame into the ring, as the stream input commits one (its
// samples counted on, its arrival at now_ns); its samples are written
// only when given.
bool push(Feed &f, const std::vector<unsigned char> *samples, int64_t now_ns = 0)
{
    unsigned char *r = f.ring->reserve(f.record_bytes, nullptr, 0);
    if (!r) return false;
    f.head.arrival_ns = now_ns;
    if (samples) memcpy(r + sizeof f.head, samples->data(), samples->size());
    f.ring->put(r, f.head);
    f.seq++;
    return true;
}

constexpr int FLOW_RATE = 48000;
// Frames that have come before the first block: the threshold and one.
constexpr int FLOW_LEAD = DEFAULT_BUFFER_FRAMES + 1;

int64_t flow_now_ns(const Feed &f)
{
    return static_cast<int64_t>(static_cast<double>(f.blocks) * f.n * 1e9 / FLOW_RATE);
}

}  // namespace

Performer make_receiver(int channels, int format, int n)
{
    setup_classes();
    Performer p;
    p.obj = host::create("lanin~", {net::closed_port(), channels});
    host::dsp(p.obj, n, 48000);
    auto *x = reinterpret_cast<t_lanin_tilde *>(p.obj);
    std::mt19937 rng(channels * 17 + format + n);
    const int bytes = stream_sample_bytes(format);
    auto f = std::make_unique<Feed>();
    f->head.tag = net::make_tag(format, channels, 1, FRAME_SAMPLES * channels * bytes);
    f->head.tag.count = 1;
    f->head.tag.framesize = FRAME_SAMPLES * channels * bytes;
    f->head.samples = FRAME_SAMPLES;
    f->record_bytes = sizeof(RxRecord) + static_cast<size_t>(lanin_record_data(f->head.tag));
    std::vector<unsigned char> samples(static_cast<size_t>(f->head.tag.framesize));
    for (int i = 0; i < FRAME_SAMPLES * channels; i++)
        stream_encode_sample(format, test_sample(rng), samples.data() + i * bytes);
    // Two laps of the ring with samples written, so that wherever a later
    // record lands its samples are real ones; reset() then empties it.
    f->held = std::make_unique<LaninPlayout>(f->ring, channels);
    f->playout = f->held.get();
    for (int i = 0; i < 2 * RING_FRAMES; i++) {
        while (!push(*f, &samples)) {
            FrameQueue::Record r;
            if (!f->ring->front(&r)) break;
            f->ring->take(r);
            f->ring->publish();
        }
    }
    f->playout->reset(1);
    x->playout.swap(f->held);
    p.feed = f.get();
    feeds[p.obj] = std::move(f);
    keep_full(p.obj);
    p.words = chain_entry(lanin_tilde_perform, x->dsp_args, channels + 2);
    host::take_console();
    return p;
}

Performer make_flowing_receiver(int channels, int format, int n, bool adaptive, int warmup_blocks)
{
    Performer p = make_receiver(channels, format, n);
    Feed &f = *p.feed;
    // make_receiver left the ring full: a stream starting afresh instead.
    f.playout->set_sample_rate(FLOW_RATE);
    f.playout->reset(DEFAULT_BUFFER_FRAMES);
    f.n = n;
    if (adaptive) {
        host::send(p.obj, "adapt", {1});
        host::take_console();
    }
    for (int b = 0; b < warmup_blocks; b++) play_block(p);
    return p;
}

void play_block(Performer &p)
{
    Feed &f = *p.feed;
    const int64_t now = flow_now_ns(f);
    const int64_t due = FLOW_LEAD + f.blocks * f.n / FRAME_SAMPLES;
    while (f.flowed < due && push(f, nullptr, now)) f.flowed++;
    f.playout->perform(reinterpret_cast<float *const *>(&p.words[3]), f.n, now);
    f.blocks++;
}

LaninPlayout &playout_of(const Performer &p)
{
    return *p.feed->playout;
}

void keep_full(t_object *obj)
{
    Feed &f = *feeds.at(obj);
    while (f.playout->queue_size() < RING_FRAMES - 2 && push(f, nullptr)) {
    }
}

void destroy(Performer &p)
{
    if (auto it = feeds.find(p.obj); it != feeds.end()) {
        auto *x = reinterpret_cast<t_lanin_tilde *>(p.obj);
        x->playout.swap(it->second->held);
        feeds.erase(it);
    }
    host::destroy(p.obj);
    p.obj = nullptr;
    p.feed = nullptr;
    host::take_console();
    host::take_outlets();
}

}  // namespace bench
