// lanin~'s adaptive playout: the part of LaninPlayout that plays the
// stream through the resampler at the ratio its control loop
// (lanin_adapt.h) sets, re-buffers after playing empty and skips back to
// the threshold after a pause. Like the rest of the playout it runs on the
// host's scheduler thread; set_adaptive() and setup_resampler() allocate
// and so are for messages and clocks, not the perform routine.
#include <cstring>
#include <new>

#include "lanin_playout.h"
#include "stream_block.h"

namespace {

// The adaptive playout decodes and resamples in pieces of this many
// samples (instants of all channels).
constexpr int PIECE = 64;

}  // namespace

bool LaninPlayout::set_adaptive(bool on)
{
    if (!on) {
        // The plain playout goes on at the block where playing stands.
        if (adaptive_ && head_pos_ > 0) {
            block_index_ = (head_pos_ + block_size_ - 1) / block_size_;
            FrameQueue::Record r;
            if (shared_->ring.front(&r) && block_index_ * block_size_ >= rx_record_samples(r)) {
                popped(r);
                published();
            }
        }
        adaptive_ = false;
        return true;
    }
    if (adaptive_) return true;
    const size_t piece = static_cast<size_t>(PIECE) * static_cast<size_t>(channels_);
    if (!in_buf_) in_buf_.reset(new (std::nothrow) float[piece]);
    if (!out_buf_) out_buf_.reset(new (std::nothrow) float[piece]);
    if (!scratch_) scratch_.reset(new (std::nothrow) float[piece]);
    if (!in_buf_ || !out_buf_ || !scratch_ || !(resampler_.ready() || resampler_.setup(channels_, 1.0)))
        return false;
    resampler_.clear();
    adapt_.restart(sample_rate_);
    adaptive_ = true;
    // Playing under way goes on, from the block the plain playout stands
    // at; otherwise it waits for the threshold.
    FrameQueue::Record r;
    playing_ = frames_received() >= buffer_frames() && shared_->ring.front(&r);
    in_left_ = 0;
    head_pos_ = block_index_ * block_size_;
    block_index_ = 0;
    wants_setup_ = false;
    arrivals_seen_ = shared_->committed.load(std::memory_order_acquire);
    return true;
}

bool LaninPlayout::setup_resampler()
{
    wants_setup_ = false;
    if (!adaptive_) return true;
    in_left_ = 0;
    return resampler_.setup(channels_, wanted_ratio_);
}

double LaninPlayout::ratio() const
{
    return adaptive_ ? adapt_.ratio() : 1.0;
}

double LaninPlayout::rate() const
{
    return adaptive_ ? adapt_.rate() : sample_rate_;
}

double LaninPlayout::target_samples() const
{
    return static_cast<double>(buffer_frames()) * frame_length();
}

// The stream's sample that playing has reached: the end of the frames
// taken out, the head's samples decoded, less those the resampler has yet
// to take.
uint32_t LaninPlayout::position() const
{
    return played_samples_ + static_cast<uint32_t>(head_pos_) - in_left_;
}

// The arrivals the loop has not seen, oldest first; a slot that the input
// may have written again while it was read is passed over.
void LaninPlayout::take_arrivals()
{
    constexpr uint32_t slots = RxShared::ARRIVALS;
    const uint32_t committed = shared_->committed.load(std::memory_order_acquire);
    if (committed - arrivals_seen_ > slots / 2) arrivals_seen_ = committed - slots / 2;
    while (rx_later(committed, arrivals_seen_)) {
        const uint32_t seq = arrivals_seen_ + 1;
        const RxShared::Arrival &a = shared_->arrivals[seq % slots];
        // A slot written again (for seq + slots) was written after
        // `committed` passed seq + slots - 1: seeing either of its new
        // values, the check below sees that too.
        const int64_t ns = a.ns.load(std::memory_order_acquire);
        const uint32_t through = a.through.load(std::memory_order_acquire);
        arrivals_seen_ = seq;
        if (shared_->committed.load(std::memory_order_relaxed) - seq >= slots - 1) continue;
        adapt_.arrival(ns, through);
    }
}

// The next piece of the head frame, decoded into in_buf_ with the
// outlets' channels interleaved; false when the ring is empty.
bool LaninPlayout::refill()
{
    FrameQueue::Record r;
    if (!shared_->ring.front(&r)) return false;
    RxRecord head;
    memcpy(&head, r.data, sizeof head);
    shown_ = head.tag;
    // Bounded as in the plain playout, so that no read leaves the record.
    const bool known = head.tag.format == STREAM_FLOAT || head.tag.format == STREAM_16BIT ||
                       head.tag.format == STREAM_8BIT;
    int stream_channels = known ? head.tag.channels : 0;
    if (stream_channels < 0) stream_channels = 0;
    if (stream_channels > channels_) stream_channels = channels_;
    const int samples = head.samples > 0 ? head.samples : 1;
    const int k = samples - head_pos_ < PIECE ? samples - head_pos_ : PIECE;
    float *dst = in_buf_.get();
    const size_t piece = static_cast<size_t>(k) * static_cast<size_t>(channels_);
    if (stream_channels > 0) {
        const size_t at = static_cast<size_t>(head_pos_) * static_cast<size_t>(stream_channels) *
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
    head_pos_ += k;
    if (head_pos_ >= samples) {
        popped(r);
        published();
    }
    in_at_ = dst;
    in_left_ = static_cast<unsigned>(k);
    return true;
}

// Far above the threshold (a pause left frames waiting): whole frames go
// until it is the threshold again, at the start of a frame.
void LaninPlayout::skip_to_target()
{
    if (head_pos_ != 0) return;
    const double target = target_samples();
    double waiting = static_cast<int32_t>(shared_->committed_samples.load(std::memory_order_relaxed) - position());
    if (!(waiting > 2 * target + frame_length())) return;
    FrameQueue::Record r;
    bool popped_any = false;
    while (shared_->ring.front(&r)) {
        const int32_t samples = rx_record_samples(r);
        if (waiting - samples < target) break;
        popped(r);
        waiting -= samples;
        skipped_++;
        popped_any = true;
    }
    if (popped_any) {
        published();
        adapt_.disturbed();
    }
}

void LaninPlayout::perform_adaptive(float *const *outs, int n, int64_t now_ns)
{
    take_arrivals();
    const double target = target_samples();
    const uint32_t committed_samples = shared_->committed_samples.load(std::memory_order_acquire);
    if (!playing_) {
        // Waits for the threshold, at the start and after playing empty.
        adapt_.block(now_ns, n, position(), target);
        const int32_t waiting = static_cast<int32_t>(committed_samples - position());
        if (frames_received() < buffer_frames() || waiting < target) {
            silence(outs, 0, n);
            return;
        }
        playing_ = true;
        adapt_.start_playing();
        // Frames that came in a burst beyond the threshold would only
        // make the controller's first seconds longer: playing starts at
        // the threshold.
        FrameQueue::Record r;
        int32_t over = waiting;
        bool popped_any = false;
        while (head_pos_ == 0 && shared_->ring.front(&r) && over - rx_record_samples(r) >= target) {
            over -= rx_record_samples(r);
            popped(r);
            popped_any = true;
        }
        if (popped_any) published();
    }
    skip_to_target();
    // position() moves in whole samples, the resampler by fractions: with
    // its phase the controller sees where the output really stands, not
    // a sawtooth one sample high at the beat of the two rates.
    const double ratio = adapt_.block(now_ns, n, position(), target - resampler_.input_distance());
    if (!resampler_.fits(ratio) && !wants_setup_) {
        wanted_ratio_ = ratio;
        wants_setup_ = true;
    }
    resampler_.set_ratio(ratio);
    fill_history_[history_index_] = queue_size();
    history_index_ = (history_index_ + 1) % FILL_HISTORY;

    float *ob = out_buf_.get();
    for (int done = 0; done < n;) {
        const unsigned m = static_cast<unsigned>(n - done < PIECE ? n - done : PIECE);
        unsigned made = 0;
        while (made < m) {
            if (in_left_ == 0 && !refill()) break;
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
            underflows_++;
            playing_ = false;
            resampler_.clear();
            in_left_ = 0;
            break;
        }
        done += static_cast<int>(m);
    }
}
