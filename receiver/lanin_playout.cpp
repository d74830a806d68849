#include "lanin_playout.h"

#include <chrono>

namespace lanaudio {

LaninPlayout::LaninPlayout(std::shared_ptr<RxRing> ring, int channels)
    : reader_(std::move(ring)), plain_(channels), adaptive_(channels)
{
}

// The threshold stays: a new client or a receive error empties the ring
// but keeps what the user asked for.
void LaninPlayout::start_over()
{
    reader_.start_over();
    adaptive_.start_over();
}

// The samples that wait to be played: the adaptive playout's position
// counts the samples of a frame it has taken out but not yet resampled.
int32_t LaninPlayout::waiting_samples() const
{
    return reader_.waiting_from(adaptive_on_ ? adaptive_.position(reader_) : reader_.block_position());
}

void LaninPlayout::follow()
{
    if (reader_.new_stream()) {
        start_over();
        adaptive_.restart_stream(reader_);
    }
    reader_.drop_flushed();
    if (reader_.holds_unplayed()) reader_.overflow(static_cast<uint32_t>(waiting_samples()));
}

void LaninPlayout::reset(int frames)
{
    follow();
    reader_.drop_through(reader_.ring().committed());
    reader_.close_gate();
    start_over();
    reader_.set_threshold(frames, 0);
}

void LaninPlayout::reset_latency(double ms)
{
    reset(DEFAULT_BUFFER_FRAMES);
    reader_.set_threshold(DEFAULT_BUFFER_FRAMES, ms);
}

void LaninPlayout::set_sample_rate(int rate)
{
    if (rate <= 0 || rate == reader_.sample_rate()) return;
    reader_.set_sample_rate(rate);
    adaptive_.set_sample_rate(rate);
}

double LaninPlayout::latency_ms() const
{
    return 1000.0 * waiting_samples() / reader_.sample_rate();
}

bool LaninPlayout::set_adaptive(bool on)
{
    if (!on) {
        // The plain playout goes on at the block where playing stands.
        const int at = reader_.head_at();
        if (adaptive_on_ && at > 0) {
            reader_.set_head_at((at + block_size_ - 1) / block_size_ * block_size_);
            FrameQueue::Record r;
            if (reader_.ring().front(&r) && reader_.head_at() >= rx_record_samples(r)) {
                reader_.take(r);
                reader_.ring().publish();
            }
        }
        adaptive_on_ = false;
        return true;
    }
    if (adaptive_on_) return true;
    if (!adaptive_.prepare()) return false;
    adaptive_.begin(reader_);
    adaptive_on_ = true;
    return true;
}

void LaninPlayout::perform(float *const *outs, int n)
{
    if (adaptive_on_) {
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
        // The frame under way starts again.
        if (!adaptive_on_) reader_.set_head_at(0);
    }
    if (adaptive_on_)
        adaptive_.perform(reader_, outs, n, now_ns);
    else
        plain_.perform(reader_, outs, n);
}

}  // namespace lanaudio
