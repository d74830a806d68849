// lanin~'s plain playout: each block plays one block of the frame at the
// head of the ring, decoded from where its bytes landed (frames of any
// length, at least the block's); an empty ring plays silence and counts
// an underflow. It plays from the ring reader (lanin_reader.h), on the
// host's scheduler thread, and keeps nothing of its own.
#pragma once

#include "lanin_reader.h"

namespace lanaudio {

class PlainPlayout {
public:
    explicit PlainPlayout(int channels) : channels_(channels) {}
    // One block of n samples into the `channels` outlet vectors.
    void perform(RxReader &in, float *const *outs, int n) const;
    // Zeros in the outlets from `from` on.
    void silence(float *const *outs, int from, int n) const;

private:
    const int channels_;
};

}  // namespace lanaudio
