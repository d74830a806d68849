// Fuzz target: lanin~'s stream input and playout without the host, the
// sockets or the network thread. Per input one LaninStream in TCP or UDP
// mode is handed the input's bytes as the network thread would hand them
// over (fuzz_rx_feed.h). Between them, LaninPlayout
// plays blocks of the sizes a host may use, plainly or adaptively ("adapt"
// on and off), restarts with "reset",
// "buffer" and "latency" thresholds, and follows the input, as the
// perform routine, the messages and the news callback do; "dsp" also
// publishes its block size to the input, as the object does.
//
// Checked, besides what ASan and UBSan see: the ring's records all sit in
// one allocation, so ASan cannot tell a record overrun; the target
// remembers where each receive put its bytes and, whenever a record is at
// the head of the ring, checks that all its frame's bytes are there, inside
// the record, unchanged, that the record of a frame of 1 to 1024 samples
// holds exactly them (its length a power of two that its bytes make),
// that its format is one the playouts decode, that the rest of a frame
// without channels is zeros, and that the record is as long as the
// decoder reads. Each block played is
// silence while the start gate is shut or the ring is empty (an underflow
// then); otherwise every 8- and 16-bit sample is written and within what
// their codes decode to, and the channels the frame lacks are silent. The
// counters stay within range, and every piece of news is a NUL-terminated
// line of a known kind. Inputs are mutated knowing their layout too
// (fuzz_rx_mutator.h), as fuzz_stream's are.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "fuzz_input.h"
#include "fuzz_rx_feed.h"
#include "fuzz_rx_mutator.h"
#include "lanin_playout.h"
#include "lanin_stream.h"

using namespace lanaudio;

namespace {

using namespace fuzzin;

// What one input may play: a ring's worth of one-channel frames, or a
// frame in blocks of four samples. Inputs that mostly play would otherwise
// set the pace, at a few thousand inputs a second.
constexpr int MAX_BLOCKS = 256;
constexpr int MAX_SAMPLES = RING_SAMPLES;  // over all channels

// Outlet vectors; the same for every input.
float g_out[MAX_CHANNELS][FRAME_SAMPLES];

// Every bit set: a NaN, which no check below takes for a sample written.
void fill_nan(float *v, int n)
{
    memset(v, 0xff, static_cast<size_t>(n) * sizeof(float));
}

// The target's own buffers need no checking by ASan, and these loops run
// over every sample played. Silence is +0.0 in every sample.
__attribute__((no_sanitize("address", "undefined"))) bool all_zero(const float *v, int n)
{
    using word = uint32_t __attribute__((may_alias));
    const auto *u = reinterpret_cast<const word *>(v);
    uint32_t bits = 0;
    for (int i = 0; i < n; i++) bits |= u[i];
    return bits == 0;
}

__attribute__((no_sanitize("address", "undefined"))) bool within(const float *v, int n, float lo, float hi)
{
    int out = 0;
    for (int i = 0; i < n; i++) out |= !(v[i] >= lo && v[i] <= hi);
    return out == 0;
}

[[noreturn]] void fail(const char *what, const std::string &detail = "")
{
    fuzz_fail("fuzz_lanin", what, detail);
}

// A frame the input completed, and what its receives wrote.
struct Frame {
    uint32_t seq;
    std::vector<RxWrite> writes;
};

// "reset" and "buffer" as the object turns their argument into frames.
int threshold_frames(float f)
{
    if (f == 0) return DEFAULT_BUFFER_FRAMES;
    const float fraction = !(f > 0) ? 0.0f : f >= 1 ? 1.0f : f;
    int frames = static_cast<int>(16.0f * fraction);
    if (frames <= 1) frames = 1;
    if (frames >= RING_FRAMES - 1) frames = RING_FRAMES - 1;
    return frames;
}

class Harness : public RxFeeder<Harness> {
public:
    Harness(bool udp, int channels)
        : RxFeeder(udp, RX_MADE_MOST, std::numeric_limits<int>::max()), channels_(channels),
          stream_(!udp, channels, ring_.get(), &news_, rx_count_notify, &notified_), playout_(ring_, channels)
    {
        if (!news_.allocate(RX_NEWS_BYTES) || !stream_.ok()) fail("out of memory at the start");
        first_stream();
        for (int k = 0; k < MAX_CHANNELS; k++) outs_[k] = g_out[k];
    }

    // ---- the scheduler thread's side ----

    void dsp(int n)
    {
        block_ = n > 0 && FRAME_SAMPLES % n == 0 ? n : 0;
        if (block_ > 0) ring_->set_block(block_);
    }

    void perform(int blocks)
    {
        for (int b = 0; b < blocks && block_ > 0; b++) {
            if (blocks_played_ >= MAX_BLOCKS || samples_played_ >= MAX_SAMPLES) return;
            blocks_played_++;
            samples_played_ += block_ * channels_;
            perform_block();
        }
    }
    void perform_frame()
    {
        if (block_ > 0) perform(FRAME_SAMPLES / block_);
    }
    void adapt() { playout_.set_adaptive(!playout_.adaptive()); }

    void reset(float f)
    {
        playout_.reset(threshold_frames(f));
        check_reset();
    }
    void latency(double ms)
    {
        playout_.reset_latency(ms);
        if (playout_.buffer_frames() != playout_.frames_for(ms)) fail("latency not in force");
        check_reset();
    }
    void check_reset()
    {
        if (playout_.queue_size() != 0) fail("reset left frames in the ring");
        if (playout_.frames_received() != 0) fail("reset left frames counted");
    }

    // What "bang" and "print" read.
    void observe()
    {
        playout_.follow();
        check_counters();
        const t_streamtag &t = playout_.tag();
        if (t.channels < 0 || t.channels > channels_)
            fail("the tag shown has channels the object cannot play", std::to_string(t.channels));
        const double target = playout_.target_ms(), latency = playout_.latency_ms();
        if (!(target > 0 && target < 1e6)) fail("target", std::to_string(target));
        // What waits: never more than the ring lets wait and the frame under way.
        if (!(latency >= 0 && latency <= 1000.0 * 2 * RING_SAMPLES / DEFAULT_SAMPLE_RATE))
            fail("latency", std::to_string(latency));
    }

    // The news callback: every line told, the playout following.
    void news()
    {
        playout_.follow();
        rx_take_news(news_, fail);
    }

    void after_op()
    {
        check_head();
        check_counters();
    }

private:
    friend class RxFeeder<Harness>;

    void new_stream(uint32_t client)
    {
        pending_.clear();
        stream_.start(client, RX_CLIENT_FD);
    }

    unsigned char *want(size_t *len)
    {
        unsigned char *at = stream_.want(len);
        // A receive of 0 bytes would look like the end of the stream.
        if (*len == 0 || !at) fail("want() offers no room");
        return at;
    }

    bool in_input(const unsigned char *p) const
    {
        const auto *self = reinterpret_cast<const unsigned char *>(&stream_);
        return p >= self && p < self + sizeof stream_;
    }

    void drop_frame(const unsigned char *, size_t) { pending_.clear(); }

    void note_write(const unsigned char *at, const uint8_t *from, size_t n)
    {
        // Bytes of a tag go into the input itself; a tag starts a frame.
        if (in_input(at)) {
            pending_.clear();
            return;
        }
        if (n == 0) return;
        if (!pending_.empty()) {
            RxWrite &last = pending_.back();
            if (last.at + last.n == at && last.from + last.n == from) {
                last.n += n;
                return;
            }
        }
        pending_.push_back({at, from, n});
    }

    void got(ssize_t n, int err)
    {
        const uint32_t before = ring_->committed_relaxed();
        const LaninStream::Next next = stream_.got(n, err, ++clock_ns_);
        const uint32_t after = ring_->committed_relaxed();
        if (after != before) {
            if (after != before + 1) fail("one receive committed several frames");
            frames_.push_back({after, std::move(pending_)});
            pending_.clear();
        }
        head_checked_ = false;
        if (next != LaninStream::Next::more) {
            if (udp_) fail("a datagram socket's input asked to end a connection");
            connected_ = false;
        }
    }

    // The record at the head of the ring holds its frame's bytes and what
    // the decoder reads of it.
    void check_head()
    {
        FrameQueue::Record r;
        if (!ring_->front(&r)) return;
        if (head_checked_ && r.label == head_label_) return;
        head_checked_ = true;
        head_label_ = r.label;
        while (!frames_.empty() && static_cast<int32_t>(frames_.front().seq - r.label) < 0)
            frames_.pop_front();
        if (frames_.empty() || frames_.front().seq != r.label)
            fail("a record in the ring that the input never completed", std::to_string(r.label));
        const std::vector<RxWrite> &writes = frames_.front().writes;
        rx_check_record(r, channels_, writes.data(), writes.size(), fail);
    }

    static int32_t head_samples(const FrameQueue::Record &r)
    {
        RxRecord head;
        memcpy(&head, r.data, sizeof head);
        return head.samples;
    }

    void check_counters()
    {
        const int buffer = playout_.buffer_frames();
        if (buffer < 1 || buffer > RING_SAMPLES / playout_.frame_length() - 1)
            fail("buffer_frames", std::to_string(buffer));
        if (playout_.frames_received() < 0) fail("frames_received below 0");
        if (playout_.underflows() < 0 || playout_.overflows() < 0) fail("a count below 0");
        const int total = playout_.history_total();
        if (total < 0 || total > FILL_HISTORY * (RING_SAMPLES + 1)) fail("fill history", std::to_string(total));
    }

    // Adaptive, the samples are the stream's resampled: only that every
    // block is written, that what the playout counts stays consistent
    // and that its ratio is a ratio.
    void perform_adaptive_block(int n)
    {
        for (int k = 0; k < channels_; k++) fill_nan(g_out[k], n);
        const int underflows = playout_.underflows();
        play_ns_ += static_cast<int64_t>(n) * 1000000000 / 48000;
        playout_.perform(outs_, n, play_ns_);
        const int queue = playout_.queue_size();
        if (queue < 0 || queue > RING_SAMPLES + 1) fail("queue size", std::to_string(queue));
        FrameQueue::Record r;
        if (ring_->front(&r) != (queue > 0)) fail("the queue size and the ring disagree");
        if (playout_.underflows() < underflows || playout_.underflows() > underflows + 1)
            fail("an underflow miscounted");
        if (playout_.skipped() < 0) fail("skipped below 0");
        if (!(playout_.ratio() > 0) || !(playout_.ratio() < 1e6)) fail("ratio", std::to_string(playout_.ratio()));
        if (playout_.wants_setup()) playout_.setup_resampler();
    }

    void perform_block()
    {
        const int n = block_;
        if (playout_.adaptive()) {
            playout_.follow();  // a restart it finds starts the counts again
            check_head();
            perform_adaptive_block(n);
            return;
        }
        playout_.follow();
        const int queue = playout_.queue_size();
        if (queue < 0 || queue > RING_SAMPLES + 1) fail("queue size", std::to_string(queue));
        FrameQueue::Record r;
        bool have = ring_->front(&r);
        if (have != (queue > 0)) fail("the queue size and the ring disagree", std::to_string(queue));
        check_head();
        // Frames shorter than the block (stored before it grew) go unplayed,
        // and the block plays the first one long enough, or nothing: which
        // one is not known here, only that the short head is gone.
        const bool short_head = have && head_samples(r) < n;
        const uint32_t short_label = short_head ? r.label : 0;
        const bool open = playout_.frames_received() >= playout_.buffer_frames();
        t_streamtag t{};
        if (have) memcpy(&t, r.data, sizeof t);
        const int underflows = playout_.underflows();

        for (int k = 0; k < channels_; k++) fill_nan(g_out[k], n);
        playout_.perform(outs_, n);
        if (short_head && open) {
            FrameQueue::Record after;
            if (ring_->front(&after) && after.label == short_label)
                fail("a frame shorter than the block stays at the head");
            if (playout_.underflows() > underflows + 1) fail("an underflow miscounted");
            return;
        }

        const int sounding = open && have ? t.channels : 0;  // channels that may carry the frame's samples
        if (playout_.underflows() != underflows + (open && !have ? 1 : 0))
            fail("an underflow miscounted");
        for (int k = 0; k < channels_; k++) {
            if (k >= sounding) {
                if (!all_zero(g_out[k], n)) fail("a silent channel sounds", std::to_string(k));
            } else if (t.format == STREAM_16BIT) {
                if (!within(g_out[k], n, stream_decode_16bit(INT16_MIN), stream_decode_16bit(INT16_MAX)))
                    fail("a 16-bit sample out of range", std::to_string(k));
            } else if (t.format == STREAM_8BIT) {
                if (!within(g_out[k], n, -1.0f, 127.0f / 128.0f))
                    fail("an 8-bit sample out of range", std::to_string(k));
            }
        }
    }

    const int channels_;
    const std::shared_ptr<RxRing> ring_ = RxRing::make();
    NewsQueue news_;
    unsigned notified_ = 0;
    LaninStream stream_;
    LaninPlayout playout_;
    int block_ = 0;
    int64_t clock_ns_ = 0;
    int64_t play_ns_ = 0;
    std::vector<RxWrite> pending_;
    std::deque<Frame> frames_;
    bool head_checked_ = false;
    uint32_t head_label_ = 0;
    int blocks_played_ = 0;
    int samples_played_ = 0;
    float *outs_[MAX_CHANNELS];
};

// The scheduler thread's operations: blocks played, the messages and the
// news callback.
void scheduler_op(Harness &h, Reader &in, uint8_t code)
{
    switch (code & 15) {
    case RX_PERFORM: h.perform(1 + in.byte() % 32); break;
    case RX_FRAME: h.perform_frame(); break;
    case RX_RESET: {
        const uint8_t b = in.byte();
        h.reset(b == 0 ? 0.0f : static_cast<float>(b) / 128.0f - 0.5f);
        break;
    }
    case RX_BUFFER: {
        // The high bit: "latency" of 0.5 to 381.5 ms instead.
        const uint8_t b = in.byte();
        if (b & 0x80)
            h.latency((b & 0x7f) * 3 + 0.5);
        else
            h.reset(b == 0 ? 0.0f : static_cast<float>(b) / 128.0f - 0.5f);
        break;
    }
    case RX_BANG:
        // With bit 6: "adapt", on or off by turns.
        if (code & 0x40)
            h.adapt();
        else
            h.observe();
        break;
    case RX_PRINT: h.observe(); break;
    default: h.news(); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    const uint8_t config = in.byte();
    const bool udp = config & 1;
    auto h = std::make_unique<Harness>(udp, RX_CHANNELS[(config >> 1) & 7]);
    h->dsp(RX_BLOCK_SIZES[(config >> 4) % 13]);

    int ops = 0;
    while (!in.done() && ops++ < 4096) {
        const uint8_t code = in.byte();
        if (!rx_feed(*h, in, code, udp)) scheduler_op(*h, in, code);
        h->after_op();
        // The host takes the news between ticks; let some pile up first.
        if (ops % 64 == 0) h->news();
    }
    h->news();
    h->after_op();
    return 0;
}
