#include "lanin_playout_adaptive.h"

#include <cstring>
#include <new>

#include "lanin_tags.h"
#include "stream_block.h"

namespace lanaudio {

namespace {

// The adaptive playout decodes and resamples in pieces of this many
// samples (instants of all channels).
constexpr int PIECE = 64;

double target_samples(const RxReader &in)
{
    return static_cast<double>(in.buffer_frames()) * in.frame_length();
}

}  // namespace

bool AdaptivePlayout::prepare()
{
    const size_t piece = static_cast<size_t>(PIECE) * static_cast<size_t>(channels_);
    if (!in_buf_) in_buf_.reset(new (std::nothrow) float[piece]);
    if (!out_buf_) out_buf_.reset(new (std::nothrow) float[piece]);
    if (!scratch_) scratch_.reset(new (std::nothrow) float[piece]);
    return in_buf_ && out_buf_ && scratch_ && (resampler_.ready() || resampler_.setup(channels_, 1.0));
}

void AdaptivePlayout::begin(RxReader &in)
{
    resampler_.clear();
    adapt_.restart(in.sample_rate());
    FrameQueue::Record r;
    playing_ = in.frames_received() >= in.buffer_frames() && in.ring().front(&r);
    in_left_ = 0;
    wants_setup_ = false;
    arrivals_seen_ = in.ring().committed();
}

void AdaptivePlayout::restart_stream(RxReader &in)
{
    adapt_.restart(in.sample_rate());
    resampler_.clear();
    in_left_ = 0;
    arrivals_seen_ = in.ring().flush_through();
}

void AdaptivePlayout::start_over()
{
    skipped_ = 0;
    playing_ = false;
}

bool AdaptivePlayout::setup_resampler(bool active)
{
    wants_setup_ = false;
    if (!active) return true;
    in_left_ = 0;
    return resampler_.setup(channels_, wanted_ratio_);
}

void AdaptivePlayout::silence(float *const *outs, int n) const
{
    for (int k = 0; k < channels_; k++) memset(outs[k], 0, static_cast<size_t>(n) * sizeof(float));
}

// The arrivals the loop has not seen, oldest first; a slot that the input
// may have written again while it was read is passed over.
void AdaptivePlayout::take_arrivals(RxReader &in)
{
    constexpr uint32_t slots = RxRing::ARRIVALS;
    const RxRing &ring = in.ring();
    const uint32_t committed = ring.committed();
    if (committed - arrivals_seen_ > slots / 2) arrivals_seen_ = committed - slots / 2;
    while (rx_later(committed, arrivals_seen_)) {
        const uint32_t seq = arrivals_seen_ + 1;
        // A slot written again (for seq + slots) was written after
        // `committed` passed seq + slots - 1: seeing either of its new
        // values, the check below sees that too.
        int64_t ns;
        uint32_t through;
        ring.arrival(seq, &ns, &through);
        arrivals_seen_ = seq;
        if (ring.committed_relaxed() - seq >= slots - 1) continue;
        adapt_.arrival(ns, through);
    }
}

// The next piece of the head frame, decoded into in_buf_ with the
// outlets' channels interleaved; false when the ring is empty.
bool AdaptivePlayout::refill(RxReader &in)
{
    RxRing &ring = in.ring();
    FrameQueue::Record r;
    if (!ring.front(&r)) return false;
    RxRecord head;
    memcpy(&head, r.data, sizeof head);
    // Bounded as in the plain playout, so that no read leaves the record.
    int stream_channels = lanin_playable(head.tag.format) ? head.tag.channels : 0;
    if (stream_channels < 0) stream_channels = 0;
    if (stream_channels > channels_) stream_channels = channels_;
    const int samples = head.samples > 0 ? head.samples : 1;
    const int head_pos = in.head_at();
    const int k = samples - head_pos < PIECE ? samples - head_pos : PIECE;
    float *dst = in_buf_.get();
    const size_t piece = static_cast<size_t>(k) * static_cast<size_t>(channels_);
    if (stream_channels > 0) {
        const size_t at = static_cast<size_t>(head_pos) * static_cast<size_t>(stream_channels) *
                          static_cast<size_t>(stream_sample_bytes(head.tag.format));
        const unsigned char *data = r.data + sizeof(RxRecord) + at;
        // Interleaved in, interleaved out: one channel of k * channels.
        float *into = stream_channels == channels_ ? dst : scratch_.get();
        stream_decode_block(head.tag.format, head.tag.byteorder, data, 1, k * stream_channels, &into);
        if (into != dst) {
            memset(dst, 0, piece * sizeof(float));
            for (int t = 0; t < k; t++)
                memcpy(dst + static_cast<size_t>(t) * channels_, into + static_cast<size_t>(t) * stream_channels,
                       static_cast<size_t>(stream_channels) * sizeof(float));
        }
    } else {
        memset(dst, 0, piece * sizeof(float));
    }
    if (head_pos + k >= samples) {
        in.take(r);
        ring.publish();
    } else {
        in.set_head_at(head_pos + k);
    }
    in_at_ = dst;
    in_left_ = static_cast<unsigned>(k);
    return true;
}

// Far above the threshold (a pause left frames waiting): whole frames go
// until it is the threshold again, at the start of a frame.
void AdaptivePlayout::skip_to_target(RxReader &in)
{
    if (in.head_at() != 0) return;
    RxRing &ring = in.ring();
    const double target = target_samples(in);
    double waiting = static_cast<int32_t>(ring.committed_samples() - position(in));
    if (!(waiting > 2 * target + in.frame_length())) return;
    FrameQueue::Record r;
    bool took = false;
    while (ring.front(&r)) {
        const int32_t samples = rx_record_samples(r);
        if (waiting - samples < target) break;
        in.take(r);
        waiting -= samples;
        skipped_++;
        took = true;
    }
    if (took) {
        ring.publish();
        adapt_.disturbed();
    }
}

void AdaptivePlayout::perform(RxReader &in, float *const *outs, int n, int64_t now_ns)
{
    RxRing &ring = in.ring();
    take_arrivals(in);
    const double target = target_samples(in);
    const uint32_t committed_samples = ring.committed_samples();
    if (!playing_) {
        // Waits for the threshold, at the start and after playing empty.
        adapt_.block(now_ns, n, position(in), target);
        const int32_t waiting = static_cast<int32_t>(committed_samples - position(in));
        if (in.frames_received() < in.buffer_frames() || waiting < target) {
            silence(outs, n);
            return;
        }
        playing_ = true;
        adapt_.start_playing();
        // Frames that came in a burst beyond the threshold would only
        // make the controller's first seconds longer: playing starts at
        // the threshold.
        FrameQueue::Record r;
        int32_t over = waiting;
        bool took = false;
        while (in.head_at() == 0 && ring.front(&r) && over - rx_record_samples(r) >= target) {
            over -= rx_record_samples(r);
            in.take(r);
            took = true;
        }
        if (took) ring.publish();
    }
    skip_to_target(in);
    // position() moves in whole samples, the resampler by fractions: with
    // its phase the controller sees where the output really stands, not
    // a sawtooth one sample high at the beat of the two rates.
    const double ratio = adapt_.block(now_ns, n, position(in), target - resampler_.input_distance());
    if (!resampler_.fits(ratio) && !wants_setup_) {
        wanted_ratio_ = ratio;
        wants_setup_ = true;
    }
    resampler_.set_ratio(ratio);
    in.note_fill();

    float *ob = out_buf_.get();
    for (int done = 0; done < n;) {
        const unsigned m = static_cast<unsigned>(n - done < PIECE ? n - done : PIECE);
        unsigned made = 0;
        while (made < m) {
            if (in_left_ == 0 && !refill(in)) break;
            made += resampler_.process(&in_at_, &in_left_, ob + static_cast<size_t>(made) * channels_, m - made);
        }
        for (int k = 0; k < channels_; k++) {
            float *out = outs[k] + done;
            for (unsigned t = 0; t < made; t++) out[t] = ob[static_cast<size_t>(t) * channels_ + k];
        }
        if (made < m) {
            // Played empty: the rest is silence, and playing waits for
            // the threshold again rather than run on with nothing in hand.
            for (int k = 0; k < channels_; k++)
                memset(outs[k] + done + made, 0, static_cast<size_t>(n - done - static_cast<int>(made)) * sizeof(float));
            in.underflow();
            playing_ = false;
            resampler_.clear();
            in_left_ = 0;
            break;
        }
        done += static_cast<int>(m);
    }
}

}  // namespace lanaudio
