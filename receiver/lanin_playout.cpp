#include "lanin_playout.h"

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
    for (int &fill : fill_history_) fill = buffer_frames_;
    buffer_frames_ = frames;
    history_index_ = 0;
    underflows_ = 0;
    overflow_base_ = shared_->overflows.load(std::memory_order_relaxed);
}

void LaninPlayout::drop_through(uint32_t seq)
{
    FrameQueue::Record r;
    while (later(seq, played_) && shared_->ring.front(&r) && !later(r.label, seq)) {
        shared_->ring.pop();
        played_ = r.label;
        block_index_ = 0;
    }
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
    if (frames_received() < buffer_frames_) {
        silence(outs, 0, n);
        return false;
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
        block_index_ = 0;
        shared_->ring.pop();
        played_ = r.label;
        shared_->played.store(played_, std::memory_order_release);
    } else {
        block_index_++;
    }
    return unplayable;
}
