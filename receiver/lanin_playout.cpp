#include "lanin_playout.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "stream_block.h"

namespace {

bool later(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b) > 0;
}

template <int FORMAT>
void decode(const RxRecord &head, const unsigned char *data, int stream_channels, int first_instant,
            float *const *outs, int n)
{
    constexpr int width = stream_sample_bytes(FORMAT);
    const unsigned char *at =
        data + static_cast<size_t>(first_instant) * static_cast<size_t>(stream_channels) * width;
    stream_decode_block<FORMAT>(head.tag.byteorder, at, stream_channels, n, const_cast<float **>(outs));
}

int32_t record_samples(const FrameQueue::Record &r)
{
    int32_t samples;
    memcpy(&samples, r.data + offsetof(RxRecord, samples), sizeof samples);
    return samples;
}

// The adaptive playout decodes and resamples in pieces of this many
// samples (instants of all channels).
constexpr int PIECE = 64;

}  // namespace

// The fill history stays empty until the first start over.
LaninPlayout::LaninPlayout(RxShared *shared, int channels) : shared_(shared), channels_(channels) {}

void LaninPlayout::silence(float *const *outs, int from, int n) const
{
    for (int k = from; k < channels_; k++) memset(outs[k], 0, static_cast<size_t>(n) * sizeof(float));
}

// The threshold stays: a new client or a receive error empties the ring
// but keeps what the user asked for.
void LaninPlayout::start_over()
{
    block_index_ = 0;
    // The history starts over from the threshold that was in force.
    const int was = buffer_frames();
    for (int &fill : fill_history_) fill = was;
    history_index_ = 0;
    underflows_ = 0;
    overflows_ = 0;
    skipped_ = 0;
    overflow_base_ = shared_->overflows.load(std::memory_order_relaxed);
    // Adaptive: playing waits for the new threshold.
    playing_ = false;
}

// What waits makes RING_SAMPLES: the oldest frame goes, so that playing
// goes on with the ring full rather than empty.
void LaninPlayout::overflow()
{
    const uint32_t committed = shared_->committed.load(std::memory_order_acquire);
    if (!later(committed, played_)) return;
    // What waits, without the part of the head already played.
    const uint32_t waiting = static_cast<uint32_t>(waiting_samples());
    if (waiting < static_cast<uint32_t>(RING_SAMPLES)) return;
    // A frame under way plays to its end first: what goes is a whole
    // frame, at a frame boundary (the next block looks again).
    if (block_index_ != 0 || head_pos_ != 0) return;
    FrameQueue::Record r;
    uint32_t left = waiting;
    bool popped_any = false;
    while (left >= static_cast<uint32_t>(RING_SAMPLES) && shared_->ring.front(&r)) {
        left -= static_cast<uint32_t>(record_samples(r));
        popped(r);
        overflows_++;
        popped_any = true;
    }
    if (popped_any) published();
}

void LaninPlayout::published()
{
    shared_->played_samples.store(played_samples_, std::memory_order_release);
    shared_->played.store(played_, std::memory_order_release);
}

// Takes the record at the head out (the caller has its front).
void LaninPlayout::popped(const FrameQueue::Record &r)
{
    RxRecord head;
    memcpy(&head, r.data, sizeof head);
    shared_->ring.pop();
    played_ = r.label;
    played_samples_ = head.through;
    block_index_ = 0;
    head_pos_ = 0;
}

void LaninPlayout::drop_through(uint32_t seq)
{
    FrameQueue::Record r;
    while (later(seq, played_) && shared_->ring.front(&r) && !later(r.label, seq)) popped(r);
    published();
}

void LaninPlayout::follow()
{
    const uint32_t resets = shared_->resets.load(std::memory_order_acquire);
    if (resets != resets_seen_) {
        resets_seen_ = resets;
        start_over();
        // A new stream: a clock of its own, and nothing of the old one in
        // the resampler.
        adapt_.restart(sample_rate_);
        resampler_.clear();
        in_left_ = 0;
        arrivals_seen_ = shared_->flush_through.load(std::memory_order_acquire);
    }
    const uint32_t through = shared_->flush_through.load(std::memory_order_acquire);
    if (later(through, played_)) drop_through(through);
    overflow();
}

void LaninPlayout::reset(int frames)
{
    follow();
    drop_through(shared_->committed.load(std::memory_order_acquire));
    gate_base_ = shared_->received.load(std::memory_order_acquire);
    start_over();
    buffer_frames_ = frames;
    latency_ms_ = 0;
}

void LaninPlayout::reset_latency(double ms)
{
    reset(DEFAULT_BUFFER_FRAMES);
    latency_ms_ = ms;
}

void LaninPlayout::set_sample_rate(int rate)
{
    if (rate <= 0 || rate == sample_rate_) return;
    sample_rate_ = rate;
    adapt_.restart(rate);
}

int LaninPlayout::frame_length() const
{
    const int samples = shared_->frame_samples.load(std::memory_order_relaxed);
    return samples > 0 ? samples : FRAME_SAMPLES;
}

// At most the frames that wait without an overflow: for frames of
// FRAME_SAMPLES the 15 that "buffer" allows.
int LaninPlayout::frames_for(double ms) const
{
    const int length = frame_length();
    const int most = RING_SAMPLES / length - 1;
    const double frames = ms * sample_rate_ / 1000.0 / length;
    // A time given as a whole number of frames stays that number.
    const double up = std::ceil(frames - 1e-9);
    if (!(up >= 1)) return 1;
    return up >= most ? most : static_cast<int>(up);
}

int LaninPlayout::buffer_frames() const
{
    return latency_ms_ > 0 ? frames_for(latency_ms_) : buffer_frames_;
}

double LaninPlayout::target_ms() const
{
    return 1000.0 * buffer_frames() * frame_length() / sample_rate_;
}

// The samples that wait to be played: the adaptive playout's position
// counts the samples of a frame it has taken out but not yet resampled.
int32_t LaninPlayout::waiting_samples() const
{
    const uint32_t committed = shared_->committed_samples.load(std::memory_order_acquire);
    FrameQueue::Record r;
    const uint32_t at = adaptive_ ? position()
                        : played_samples_ + (shared_->ring.front(&r) ? static_cast<uint32_t>(block_index_ * block_size_) : 0);
    const int32_t waiting = static_cast<int32_t>(committed - at);
    return waiting > 0 ? waiting : 0;
}

double LaninPlayout::latency_ms()
{
    follow();
    return 1000.0 * waiting_samples() / sample_rate_;
}

int LaninPlayout::frames_received() const
{
    const uint32_t received = shared_->received.load(std::memory_order_acquire);
    const uint32_t lost = shared_->gate_base.load(std::memory_order_acquire);
    return static_cast<int>(received - (later(lost, gate_base_) ? lost : gate_base_));
}

int LaninPlayout::queue_size() const
{
    return static_cast<int>(shared_->committed.load(std::memory_order_acquire) - played_);
}

int LaninPlayout::history_total() const
{
    int total = 0;
    for (int fill : fill_history_) total += fill;
    return total;
}

int LaninPlayout::overflows() const
{
    return overflows_ + static_cast<int>(shared_->overflows.load(std::memory_order_relaxed) - overflow_base_);
}

const t_streamtag &LaninPlayout::tag()
{
    FrameQueue::Record r;
    if (shared_->ring.front(&r)) memcpy(&shown_, r.data, sizeof shown_);
    return shown_;
}

bool LaninPlayout::perform(float *const *outs, int n)
{
    if (adaptive_) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        return perform(outs, n, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    }
    return perform(outs, n, 0);
}

bool LaninPlayout::perform(float *const *outs, int n, int64_t now_ns)
{
    follow();
    if (n != block_size_) {
        block_size_ = n;
        block_index_ = 0;  // the frame under way starts again
    }
    if (adaptive_) return perform_adaptive(outs, n, now_ns);
    FrameQueue::Record r;
    if (frames_received() < buffer_frames()) {
        silence(outs, 0, n);
        return false;
    }
    // Frames that came before the block grew past their length cannot
    // fill a block: they go unplayed.
    bool dropped = false;
    while (shared_->ring.front(&r) && record_samples(r) < n) {
        popped(r);
        dropped = true;
    }
    if (dropped) {
        shared_->played_samples.store(played_samples_, std::memory_order_release);
        shared_->played.store(played_, std::memory_order_release);
    }
    if (!shared_->ring.front(&r)) {
        underflows_++;
        silence(outs, 0, n);
        return false;
    }
    fill_history_[history_index_] = queue_size();
    history_index_ = (history_index_ + 1) % FILL_HISTORY;

    RxRecord head;
    memcpy(&head, r.data, sizeof head);
    shown_ = head.tag;
    const unsigned char *data = r.data + sizeof(RxRecord);
    // The input stores only frames of 0 to channels channels; the bound is
    // kept here too so that no read can leave the record.
    int stream_channels = head.tag.channels;
    if (stream_channels < 0) stream_channels = 0;
    if (stream_channels > channels_) stream_channels = channels_;
    const int first = block_index_ * n;
    bool unplayable = false;
    switch (head.tag.format) {
    case STREAM_FLOAT: decode<STREAM_FLOAT>(head, data, stream_channels, first, outs, n); break;
    case STREAM_16BIT: decode<STREAM_16BIT>(head, data, stream_channels, first, outs, n); break;
    case STREAM_8BIT: decode<STREAM_8BIT>(head, data, stream_channels, first, outs, n); break;
    default:
        unplayable = true;
        unplayable_ = head.tag.format;
        stream_channels = 0;  // a frame that cannot be played sounds as silence
        break;
    }
    silence(outs, stream_channels, n);

    const int blocks = head.samples / n > 0 ? head.samples / n : 1;
    if (block_index_ >= blocks - 1) {
        popped(r);
        published();
    } else {
        block_index_++;
    }
    return unplayable;
}

// ------------------------------------------------------------ adaptive

bool LaninPlayout::set_adaptive(bool on)
{
    if (!on) {
        // The plain playout goes on at the block where playing stands.
        if (adaptive_ && head_pos_ > 0) {
            block_index_ = (head_pos_ + block_size_ - 1) / block_size_;
            FrameQueue::Record r;
            if (shared_->ring.front(&r) && block_index_ * block_size_ >= record_samples(r)) {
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
    while (later(committed, arrivals_seen_)) {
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
    int stream_channels = head.tag.channels;
    if (stream_channels < 0) stream_channels = 0;
    if (stream_channels > channels_) stream_channels = channels_;
    const int samples = head.samples > 0 ? head.samples : 1;
    const int k = samples - head_pos_ < PIECE ? samples - head_pos_ : PIECE;
    float *dst = in_buf_.get();
    const size_t piece = static_cast<size_t>(k) * static_cast<size_t>(channels_);
    const bool known = head.tag.format == STREAM_FLOAT || head.tag.format == STREAM_16BIT ||
                       head.tag.format == STREAM_8BIT;
    if (!known) {
        unplayable_ = head.tag.format;
        piece_unplayable_ = true;
        memset(dst, 0, piece * sizeof(float));
    } else if (stream_channels > 0) {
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
        const int32_t samples = record_samples(r);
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

bool LaninPlayout::perform_adaptive(float *const *outs, int n, int64_t now_ns)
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
            return false;
        }
        playing_ = true;
        adapt_.start_playing();
        // Frames that came in a burst beyond the threshold would only
        // make the controller's first seconds longer: playing starts at
        // the threshold.
        FrameQueue::Record r;
        int32_t over = waiting;
        bool popped_any = false;
        while (head_pos_ == 0 && shared_->ring.front(&r) && over - record_samples(r) >= target) {
            over -= record_samples(r);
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

    piece_unplayable_ = false;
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
    return piece_unplayable_;
}
