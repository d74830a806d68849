// The growing ring: a record too big for the queue being written, or more
// records than it holds, move the producer to a bigger one; the consumer finishes the old one first, so
// nothing is lost or reordered, and the old one is freed by the producer
// once the consumer has left it. Also on two threads, under TSan.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "frame_ring.h"

namespace {

void stamp(unsigned char *p, size_t n, uint32_t k)
{
    for (size_t i = 0; i < n; i++) p[i] = static_cast<unsigned char>(k * 7 + i);
}

bool stamped(const unsigned char *p, size_t n, uint32_t k)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != static_cast<unsigned char>(k * 7 + i)) return false;
    return true;
}

TEST(FrameRing, AGrowingStreamKeepsItsOrderAndTheOldQueueIsFreedOnceLeft)
{
    FrameRing ring(4);
    auto push = [&](size_t n, uint32_t k) {
        unsigned char *p = ring.reserve(n);
        if (!p) return false;
        stamp(p, n, k);
        ring.commit(k);
        return true;
    };
    ASSERT_TRUE(push(100, 1));
    ASSERT_TRUE(push(100, 2));
    const size_t small = ring.bytes();
    EXPECT_GE(small, FrameQueue::capacity_for(4, 100));
    // Bigger records: a second queue, while the first still holds two.
    ASSERT_TRUE(push(5000, 3));
    ASSERT_TRUE(push(100, 4));  // the big queue takes small records too
    EXPECT_GT(ring.bytes(), small);
    const std::vector<std::pair<uint32_t, size_t>> expected = {{1, 100}, {2, 100}, {3, 5000}, {4, 100}};
    for (const auto &[k, n] : expected) {
        FrameQueue::Record r;
        ASSERT_TRUE(ring.front(&r)) << k;
        EXPECT_EQ(r.label, k);
        EXPECT_EQ(r.size, n);
        EXPECT_TRUE(stamped(r.data, n, k)) << k;
        ring.pop();
    }
    FrameQueue::Record r;
    EXPECT_FALSE(ring.front(&r));
    ring.release_retired();
    EXPECT_EQ(ring.bytes(), FrameQueue::capacity_for(4, 5000)) << "the small queue was not freed";
}

// Shorter records asked for in greater number (a stream of shorter
// frames) get a queue that holds that many; the new queue still holds the
// earlier records, so going back to them allocates nothing.
TEST(FrameRing, MoreRecordsThanTheQueueHoldsGrowItAndGoingBackKeepsIt)
{
    FrameRing ring(4);
    auto push = [&](size_t n, uint32_t k, size_t records) {
        unsigned char *p = ring.reserve(n, nullptr, records);
        if (!p) return false;
        stamp(p, n, k);
        ring.commit(k);
        return true;
    };
    uint32_t k = 0;
    ASSERT_TRUE(push(1000, ++k, 2));  // fewer than the ring's own 4: 4
    ASSERT_TRUE(push(1000, ++k, 0));
    EXPECT_EQ(ring.bytes(), FrameQueue::capacity_for(4, 1000));
    ASSERT_TRUE(push(100, ++k, 4)) << "4 short records fit the queue of 4 long ones";
    EXPECT_EQ(ring.bytes(), FrameQueue::capacity_for(4, 1000));
    ASSERT_TRUE(push(100, ++k, 60));
    const size_t both = FrameQueue::capacity_for(4, 1000) + FrameQueue::capacity_for(60, 100);
    EXPECT_EQ(ring.bytes(), both);
    // 60 of them fit without a refusal, with the consumer not taking any.
    for (int i = 1; i < 60; i++) ASSERT_TRUE(push(100, ++k, 60)) << i;
    const size_t grown = ring.bytes();
    EXPECT_EQ(grown, both);
    std::vector<size_t> sizes = {1000, 1000};
    sizes.insert(sizes.end(), 61, 100);
    uint32_t label = 0;
    for (const size_t n : sizes) {
        FrameQueue::Record r;
        ++label;
        ASSERT_TRUE(ring.front(&r)) << label;
        EXPECT_EQ(r.label, label);
        EXPECT_EQ(r.size, n);
        EXPECT_TRUE(stamped(r.data, n, label)) << label;
        ring.pop();
    }
    ring.release_retired();
    EXPECT_EQ(ring.bytes(), FrameQueue::capacity_for(60, 100));
    // Back to the long records: the queue has room for 4 of them already.
    for (int i = 0; i < 4; i++) ASSERT_TRUE(push(1000, ++k, 4)) << i;
    EXPECT_EQ(ring.bytes(), FrameQueue::capacity_for(60, 100)) << "no new queue";
    FrameQueue::Record r;
    ASSERT_TRUE(ring.front(&r));
    EXPECT_EQ(r.label, label + 1);
}

TEST(FrameRing, AFullQueueRefusesInsteadOfGrowing)
{
    FrameRing ring(2);
    int taken = 0;
    while (taken < 10 && ring.reserve(1000)) {
        ring.commit(static_cast<uint32_t>(taken));
        taken++;
    }
    EXPECT_LT(taken, 10);
    EXPECT_GE(taken, 2);
    EXPECT_EQ(ring.bytes(), FrameQueue::capacity_for(2, 1000));
}

TEST(FrameRing, AProducerThatGrowsAndAConsumerOnTwoThreadsAgree)
{
    FrameRing ring(4);
    constexpr uint32_t records = 20000;
    // Sizes grow in steps, now and then shrinking back.
    auto size_of = [](uint32_t k) { return static_cast<size_t>(16 + (k / 2000) * 400 + k % 7); };
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (uint32_t k = 1; k <= records;) {
            unsigned char *p = ring.reserve(size_of(k));
            ring.release_retired();
            if (!p) {
                std::this_thread::yield();
                continue;
            }
            stamp(p, size_of(k), k);
            ring.commit(k);
            k++;
        }
        while (!done.load()) {
            ring.release_retired();
            std::this_thread::yield();
        }
        ring.release_retired();
    });
    uint32_t expected = 1;
    int bad = 0;
    while (expected <= records) {
        FrameQueue::Record r;
        if (!ring.front(&r)) {
            std::this_thread::yield();
            continue;
        }
        if ((r.label != expected || r.size != size_of(expected) || !stamped(r.data, r.size, r.label)) &&
            bad++ < 5)
            ADD_FAILURE() << "record " << expected << " came as " << r.label << " of " << r.size;
        ring.pop();
        expected++;
    }
    FrameQueue::Record r;
    EXPECT_FALSE(ring.front(&r));  // the consumer moves on to the newest queue
    done = true;
    producer.join();
    EXPECT_EQ(ring.bytes(), FrameQueue::capacity_for(4, size_of(records))) << "old queues left";
}

}  // namespace
