#include "lanin_reader.h"

#include <cmath>

namespace lanaudio {

// The history starts over from the threshold that was in force.
void RxReader::start_over()
{
    const int was = buffer_frames();
    for (int &fill : fill_history_) fill = was;
    history_index_ = 0;
    underflows_ = 0;
    overflows_ = 0;
    overflow_base_ = ring_->overflows();
}

// The oldest frame goes, so that playing goes on with the ring full
// rather than empty.
void RxReader::overflow(uint32_t waiting)
{
    if (waiting < static_cast<uint32_t>(RING_SAMPLES)) return;
    // A frame under way plays to its end first: what goes is a whole
    // frame, at a frame boundary (the next block looks again).
    if (head_at_ != 0) return;
    FrameQueue::Record r;
    uint32_t left = waiting;
    bool took = false;
    while (left >= static_cast<uint32_t>(RING_SAMPLES) && ring_->front(&r)) {
        left -= static_cast<uint32_t>(rx_record_samples(r));
        take(r);
        overflows_++;
        took = true;
    }
    if (took) ring_->publish();
}

// At most the frames that wait without an overflow: for frames of
// FRAME_SAMPLES the RING_FRAMES - 1 that "buffer" allows.
int RxReader::frames_for(double ms) const
{
    const int length = frame_length();
    const int most = RING_SAMPLES / length - 1;
    const double frames = ms * sample_rate_ / 1000.0 / length;
    // A time given as a whole number of frames stays that number.
    const double up = std::ceil(frames - 1e-9);
    if (!(up >= 1)) return 1;
    return up >= most ? most : static_cast<int>(up);
}

double RxReader::target_ms() const
{
    return 1000.0 * buffer_frames() * frame_length() / sample_rate_;
}

int RxReader::history_total() const
{
    int total = 0;
    for (int fill : fill_history_) total += fill;
    return total;
}

int RxReader::overflows() const
{
    return overflows_ + static_cast<int>(ring_->overflows() - overflow_base_);
}

t_streamtag RxReader::tag() const
{
    FrameQueue::Record r;
    t_streamtag t;
    if (!ring_->front(&r)) return ring_->last_taken();
    memcpy(&t, r.data, sizeof t);
    return t;
}

}  // namespace lanaudio
