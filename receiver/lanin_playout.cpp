#include "lanin_playout.h"

#include <cmath>
#include <cstddef>
#include <cstring>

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

}  // namespace

// The fill history stays empty until the first start over.
LaninPlayout::LaninPlayout(RxShared *shared, int channels) : shared_(shared), channels_(channels) {}

void LaninPlayout::silence(float *const *outs, int from, int n) const
{
    for (int k = from; k < channels_; k++) memset(outs[k], 0, static_cast<size_t>(n) * sizeof(float));
}

void LaninPlayout::start_over(int frames)
{
    block_index_ = 0;
    // The history starts over from the threshold that was in force.
    const int was = buffer_frames();
    for (int &fill : fill_history_) fill = was;
    buffer_frames_ = frames;
    latency_ms_ = 0;
    history_index_ = 0;
    underflows_ = 0;
    overflow_base_ = shared_->overflows.load(std::memory_order_relaxed);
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
}

void LaninPlayout::drop_through(uint32_t seq)
{
    FrameQueue::Record r;
    while (later(seq, played_) && shared_->ring.front(&r) && !later(r.label, seq)) popped(r);
    shared_->played_samples.store(played_samples_, std::memory_order_release);
    shared_->played.store(played_, std::memory_order_release);
}

void LaninPlayout::follow()
{
    const uint32_t resets = shared_->resets.load(std::memory_order_acquire);
    if (resets != resets_seen_) {
        resets_seen_ = resets;
        start_over(DEFAULT_BUFFER_FRAMES);
    }
    const uint32_t through = shared_->flush_through.load(std::memory_order_acquire);
    if (later(through, played_)) drop_through(through);
}

void LaninPlayout::reset(int frames)
{
    follow();
    drop_through(shared_->committed.load(std::memory_order_acquire));
    gate_base_ = shared_->received.load(std::memory_order_acquire);
    start_over(frames);
}

void LaninPlayout::reset_latency(double ms)
{
    reset(DEFAULT_BUFFER_FRAMES);
    latency_ms_ = ms;
}

void LaninPlayout::set_sample_rate(int rate)
{
    if (rate > 0) sample_rate_ = rate;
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

double LaninPlayout::latency_ms()
{
    follow();
    const uint32_t waiting =
        shared_->committed_samples.load(std::memory_order_acquire) - played_samples_;
    FrameQueue::Record r;
    const uint32_t begun = shared_->ring.front(&r) ? static_cast<uint32_t>(block_index_ * block_size_) : 0;
    return 1000.0 * (waiting > begun ? waiting - begun : 0) / sample_rate_;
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
    return static_cast<int>(shared_->overflows.load(std::memory_order_relaxed) - overflow_base_);
}

const t_streamtag &LaninPlayout::tag()
{
    FrameQueue::Record r;
    if (shared_->ring.front(&r)) memcpy(&shown_, r.data, sizeof shown_);
    return shown_;
}

bool LaninPlayout::perform(float *const *outs, int n)
{
    follow();
    if (n != block_size_) {
        block_size_ = n;
        block_index_ = 0;  // the frame under way starts again
    }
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
        shared_->played_samples.store(played_samples_, std::memory_order_release);
        shared_->played.store(played_, std::memory_order_release);
    } else {
        block_index_++;
    }
    return unplayable;
}
