#include "lanin_playout.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "stream_block.h"

namespace {

template <int FORMAT>
void decode(const RxRecord &head, const unsigned char *data, int stream_channels, int first_instant,
            float *const *outs, int n)
{
    constexpr int width = stream_sample_bytes(FORMAT);
    const unsigned char *at =
        data + static_cast<size_t>(first_instant) * static_cast<size_t>(stream_channels) * width;
    stream_decode_block<FORMAT>(head.tag.byteorder, at, stream_channels, n, const_cast<float **>(outs));
}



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
    if (!rx_later(committed, played_)) return;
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
        left -= static_cast<uint32_t>(rx_record_samples(r));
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
    while (rx_later(seq, played_) && shared_->ring.front(&r) && !rx_later(r.label, seq)) popped(r);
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
    if (rx_later(through, played_)) drop_through(through);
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
    return static_cast<int>(received - (rx_later(lost, gate_base_) ? lost : gate_base_));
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

void LaninPlayout::perform(float *const *outs, int n)
{
    if (adaptive_) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        perform(outs, n, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
        return;
    }
    perform(outs, n, 0);
}

void LaninPlayout::perform(float *const *outs, int n, int64_t now_ns)
{
    follow();
    if (n != block_size_) {
        block_size_ = n;
        block_index_ = 0;  // the frame under way starts again
    }
    if (adaptive_) {
        perform_adaptive(outs, n, now_ns);
        return;
    }
    FrameQueue::Record r;
    if (frames_received() < buffer_frames()) {
        silence(outs, 0, n);
        return;
    }
    // Frames that came before the block grew past their length cannot
    // fill a block: they go unplayed.
    bool dropped = false;
    while (shared_->ring.front(&r) && rx_record_samples(r) < n) {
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
        return;
    }
    fill_history_[history_index_] = queue_size();
    history_index_ = (history_index_ + 1) % FILL_HISTORY;

    RxRecord head;
    memcpy(&head, r.data, sizeof head);
    shown_ = head.tag;
    const unsigned char *data = r.data + sizeof(RxRecord);
    // The input stores only frames of 0 to channels channels in a format
    // it decodes; the bounds are kept here too so that no read can leave
    // the record.
    int stream_channels = head.tag.channels;
    if (stream_channels < 0) stream_channels = 0;
    if (stream_channels > channels_) stream_channels = channels_;
    const int first = block_index_ * n;
    switch (head.tag.format) {
    case STREAM_FLOAT: decode<STREAM_FLOAT>(head, data, stream_channels, first, outs, n); break;
    case STREAM_16BIT: decode<STREAM_16BIT>(head, data, stream_channels, first, outs, n); break;
    case STREAM_8BIT: decode<STREAM_8BIT>(head, data, stream_channels, first, outs, n); break;
    default: stream_channels = 0; break;
    }
    silence(outs, stream_channels, n);

    const int blocks = head.samples / n > 0 ? head.samples / n : 1;
    if (block_index_ >= blocks - 1) {
        popped(r);
        published();
    } else {
        block_index_++;
    }
}
