// The receiver's ring alone: what the producer asks of the consumer
// through its counts, and who frees it.
#include <gtest/gtest.h>

#include <memory>

#include "lanin_playout.h"
#include "rx_ring.h"

using namespace lanaudio;

namespace {

// Frames of `samples` sample instants and one channel of float.
struct Producer {
    explicit Producer(RxRing &r, int samples) : ring(r), samples(samples) {}

    bool put()
    {
        RxRecord head{};
        head.tag.format = STREAM_FLOAT;
        head.tag.channels = 1;
        head.tag.framesize = samples * 4;
        head.samples = samples;
        head.arrival_ns = ++now;
        const size_t bytes = sizeof(RxRecord) + static_cast<size_t>(samples) * 4;
        unsigned char *at = ring.reserve(bytes, nullptr, lanin_ring_records(samples));
        EXPECT_NE(at, nullptr);
        if (!at) return false;
        return ring.put(at, head);
    }

    RxRing &ring;
    const int samples;
    int64_t now = 0;
};

// A consumer that does not run (DSP off): all but the newest frame are to
// go once 18 frames of 1024 wait (an eighth more than the 16 that may),
// whatever their length: the same time in more, shorter frames.
TEST(RxRing, AConsumerThatStandsStillIsFlushedAtAnEighthPastTheRing)
{
    struct Case {
        int samples;
        uint32_t first_flush;  // the frame whose store flushes
    };
    for (const Case c : {Case{1024, 18}, Case{512, 36}, Case{256, 72}, Case{64, 288}}) {
        SCOPED_TRACE(c.samples);
        auto ring = RxRing::make();
        ASSERT_TRUE(ring);
        Producer p(*ring, c.samples);
        uint32_t flushed_at = 0;
        for (uint32_t seq = 1; seq <= c.first_flush && flushed_at == 0; seq++) {
            if (p.put()) flushed_at = seq;
            if (flushed_at == 0) {
                EXPECT_EQ(ring->flush_through(), 0u);
                EXPECT_EQ(ring->overflows(), 0u);
            }
        }
        EXPECT_EQ(flushed_at, c.first_flush);
        EXPECT_EQ(ring->flush_through(), c.first_flush - 1) << "all but the newest frame";
        EXPECT_EQ(ring->overflows(), 1u);
        EXPECT_EQ(ring->committed(), c.first_flush);
        EXPECT_EQ(ring->received(), c.first_flush);
        EXPECT_EQ(ring->committed_samples(), c.first_flush * static_cast<uint32_t>(c.samples));

        // The consumer follows: the newest frame is all that is left, and
        // the next flush is counted from it, not from what it never played.
        ring->drop_through(ring->flush_through());
        EXPECT_EQ(ring->played(), c.first_flush - 1);
        FrameQueue::Record r;
        ASSERT_TRUE(ring->front(&r));
        EXPECT_EQ(r.label, c.first_flush);
        for (uint32_t i = 1; i < c.first_flush - 1; i++) EXPECT_FALSE(p.put()) << i;
        EXPECT_TRUE(p.put()) << "one ring's worth and an eighth past the frame left";
    }
}

// The events the producer hands the consumer: a new stream flushes
// everything and closes the gate; a frame without room counts as received
// and flushes once, not again while nothing new was stored.
TEST(RxRing, RestartsAndFramesWithoutRoomReachTheConsumerAsCounts)
{
    auto ring = RxRing::make();
    Producer p(*ring, 1024);
    for (int i = 0; i < 5; i++) p.put();
    ring->restart();
    EXPECT_EQ(ring->resets(), 1u);
    EXPECT_EQ(ring->flush_through(), 5u);
    EXPECT_EQ(ring->gate_base(), 5u);
    EXPECT_EQ(ring->overflows(), 0u) << "a new stream is no overflow";

    p.put();
    ring->drop_stored();
    EXPECT_EQ(ring->received(), 7u);
    EXPECT_EQ(ring->committed(), 6u);
    EXPECT_EQ(ring->flush_through(), 6u);
    EXPECT_EQ(ring->overflows(), 1u);
    ring->drop_stored();
    EXPECT_EQ(ring->received(), 8u);
    EXPECT_EQ(ring->overflows(), 1u) << "nothing new to flush";
    ring->lose();
    EXPECT_EQ(ring->gate_base(), 8u);
}

// The playout and the network side each hold the ring: whichever lets go
// last frees it, and until then the playout plays from it.
TEST(RxRing, TheRingLivesUntilBothSidesLetGo)
{
    for (const bool playout_first : {false, true}) {
        SCOPED_TRACE(playout_first);
        auto net = RxRing::make();
        const std::weak_ptr<RxRing> seen = net;
        auto playout = std::make_unique<LaninPlayout>(net, 1);
        playout->reset(1);
        Producer p(*net, 64);
        p.put();
        if (playout_first) {
            playout.reset();
            EXPECT_FALSE(seen.expired());
            net.reset();
        } else {
            net.reset();
            EXPECT_FALSE(seen.expired());
            float out[64];
            float *outs[] = {out};
            playout->follow();
            playout->perform(outs, 64, 0);
            EXPECT_EQ(playout->queue_size(), 0) << "the frame played from a ring the network side let go";
            playout.reset();
        }
        EXPECT_TRUE(seen.expired());
    }
}

}  // namespace
