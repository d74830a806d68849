// The growing ring: a record too big for the queue being written, or more
// records than it holds, move the producer to a bigger one; the consumer finishes the old one first, so
// nothing is lost or reordered, and the old one is freed by the producer
// once the consumer has left it. All queues held stay within the ring's
// budget, and shrink() gives back what a stream made it hold. Also on two
// threads, under TSan.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "frame_ring.h"

using namespace lanaudio;

namespace {

// Bytes of the queue the ring makes for n records of up to p bytes,
// worked out by hand: n + 2 records (those that wait, the one being
// written, one lost to the wrap) of p + 8 header bytes rounded up to 64,
// and 64 more.
constexpr size_t QUEUE_4_OF_100 = 6 * 128 + 64;       // 832
constexpr size_t QUEUE_4_OF_1000 = 6 * 1024 + 64;     // 6208
constexpr size_t QUEUE_4_OF_5000 = 6 * 5056 + 64;     // 30400
constexpr size_t QUEUE_60_OF_100 = 62 * 128 + 64;     // 8000
constexpr size_t QUEUE_2_OF_1000 = 4 * 1024 + 64;     // 4160
constexpr size_t QUEUE_4_OF_4017 = 6 * 4032 + 64;     // 24256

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

// The producer's side of a test on two threads: records 1 to `records`,
// stamped, each tried again until there is room; before(k) comes before
// each try, after() after it. Then it frees what the consumer leaves
// until `done`.
template <class SizeOf, class Before, class After>
void produce(FrameRing &ring, uint32_t records, SizeOf size_of, const std::atomic<bool> &done, Before before,
             After after)
{
    for (uint32_t k = 1; k <= records;) {
        before(k);
        unsigned char *p = ring.reserve(size_of(k));
        after();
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
}

// The consumer's side of a test on two threads: records 1 to `records`,
// each of size_of(k) bytes and stamped, are to come in order.
template <class SizeOf> void consume(FrameRing &ring, uint32_t records, SizeOf size_of)
{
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
    EXPECT_EQ(small, QUEUE_4_OF_100);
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
    EXPECT_EQ(ring.bytes(), QUEUE_4_OF_5000) << "the small queue was not freed";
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
    EXPECT_EQ(ring.bytes(), QUEUE_4_OF_1000);
    ASSERT_TRUE(push(100, ++k, 4)) << "4 short records fit the queue of 4 long ones";
    EXPECT_EQ(ring.bytes(), QUEUE_4_OF_1000);
    ASSERT_TRUE(push(100, ++k, 60));
    const size_t both = QUEUE_4_OF_1000 + QUEUE_60_OF_100;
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
    EXPECT_EQ(ring.bytes(), QUEUE_60_OF_100);
    // Back to the long records: the queue has room for 4 of them already.
    for (int i = 0; i < 4; i++) ASSERT_TRUE(push(1000, ++k, 4)) << i;
    EXPECT_EQ(ring.bytes(), QUEUE_60_OF_100) << "no new queue";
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
    EXPECT_EQ(ring.bytes(), QUEUE_2_OF_1000);
}

// Records one byte longer each time while the consumer stands still (a
// peer's creeping frame sizes while the scheduler is busy): queue after
// queue until the next would pass the budget, then refused as such, the
// bytes held never above it (and the least queue, which lets the consumer
// leave the one written). Once the consumer has read out what is held,
// the queues it left are freed, the least one is
// all that is held, and the records are taken again.
TEST(FrameRing, GrowingRecordsWhileTheConsumerStandsStillStopAtTheBudget)
{
    constexpr size_t budget = 200 * 1024;
    FrameRing ring(16, budget);
    size_t most = 0, n = 0;
    uint32_t label = 0;
    FrameRing::Short why = FrameRing::Short::none;
    for (n = 1; n < 100000; n++) {
        unsigned char *p = ring.reserve(n, &why);
        most = std::max(most, ring.bytes());
        ASSERT_LE(ring.bytes(), budget + FrameQueue::rounded_capacity(0)) << n;
        if (!p) break;
        stamp(p, n, ++label);
        ring.commit(label);
    }
    ASSERT_EQ(why, FrameRing::Short::budget) << "refused at " << n;
    EXPECT_GT(most, budget / 2) << "the queues grew until the budget stopped them";
    EXPECT_GT(label, 64u);
    EXPECT_EQ(ring.reserve(n + 1000, &why), nullptr);
    EXPECT_EQ(why, FrameRing::Short::budget);
    // The consumer reads everything, in order and whole.
    for (uint32_t k = 1; k <= label; k++) {
        FrameQueue::Record r;
        ASSERT_TRUE(ring.front(&r)) << k;
        ASSERT_EQ(r.label, k);
        ASSERT_EQ(r.size, k);
        ASSERT_TRUE(stamped(r.data, k, k)) << k;
        ring.pop();
    }
    FrameQueue::Record r;
    EXPECT_FALSE(ring.front(&r));
    ring.release_retired();
    EXPECT_FALSE(ring.holds_older());
    EXPECT_EQ(ring.bytes(), FrameQueue::rounded_capacity(0));
    // The record refused before fits now, in a queue of its own size.
    unsigned char *p = ring.reserve(n, &why);
    ASSERT_NE(p, nullptr);
    stamp(p, n, ++label);
    ring.commit(label);
    ASSERT_TRUE(ring.front(&r));
    EXPECT_EQ(r.label, label);
    EXPECT_TRUE(stamped(r.data, n, label));
    ring.pop();
    ring.release_retired();
    EXPECT_EQ(ring.bytes(), FrameQueue::capacity_for(16, n));
}

// A queue bigger than the whole budget is never made; nothing else is
// held, so nothing but that record is refused.
TEST(FrameRing, ARecordWhoseQueueAloneIsOverTheBudgetIsRefused)
{
    constexpr size_t budget = FrameQueue::capacity_for(4, 1000);
    FrameRing ring(4, budget);
    FrameRing::Short why = FrameRing::Short::none;
    EXPECT_EQ(ring.reserve(1100, &why), nullptr);
    EXPECT_EQ(why, FrameRing::Short::budget);
    EXPECT_EQ(ring.bytes(), 0u);
    ASSERT_NE(ring.reserve(1000, &why), nullptr);
    EXPECT_EQ(ring.bytes(), budget);
}

// The end of a stream: the big queue it made is freed once the consumer
// has read it out, and a queue of the least size is all that is held; the
// next stream gets a queue of its own size, not the earlier one's.
TEST(FrameRing, ShrinkGivesBackTheQueueOnceItsRecordsAreRead)
{
    FrameRing ring(4);
    for (uint32_t k = 1; k <= 3; k++) {
        unsigned char *p = ring.reserve(50000);
        ASSERT_NE(p, nullptr);
        stamp(p, 50000, k);
        ring.commit(k);
    }
    const size_t big = ring.bytes();
    ring.shrink();
    ring.release_retired();
    EXPECT_TRUE(ring.holds_older()) << "the records are not read yet";
    EXPECT_EQ(ring.bytes(), big + FrameQueue::rounded_capacity(0));
    for (uint32_t k = 1; k <= 3; k++) {
        FrameQueue::Record r;
        ASSERT_TRUE(ring.front(&r));
        EXPECT_EQ(r.label, k);
        EXPECT_TRUE(stamped(r.data, 50000, k));
        ring.pop();
    }
    FrameQueue::Record r;
    EXPECT_FALSE(ring.front(&r));
    ring.release_retired();
    EXPECT_FALSE(ring.holds_older());
    EXPECT_EQ(ring.bytes(), FrameQueue::rounded_capacity(0));
    ring.shrink();  // the least queue already: nothing to do
    EXPECT_EQ(ring.bytes(), FrameQueue::rounded_capacity(0));
    ASSERT_NE(ring.reserve(100), nullptr);
    ring.commit(4);
    ring.release_retired();
    ASSERT_TRUE(ring.front(&r));
    EXPECT_EQ(r.label, 4u);
    ring.pop();
    ring.release_retired();
    EXPECT_EQ(ring.bytes(), FrameQueue::capacity_for(4, 100)) << "sized for the new records alone";
}

// A producer whose records grow, under a budget that refuses it now and
// then, and that shrinks the ring between runs, against a consumer on
// another thread: every record arrives once, in order and whole.
TEST(FrameRing, AProducerUnderABudgetAndAConsumerOnTwoThreadsAgree)
{
    constexpr size_t budget = 64 * 1024;
    FrameRing ring(4, budget);
    constexpr uint32_t records = 20000;
    auto size_of = [](uint32_t k) { return static_cast<size_t>(16 + (k % 1000) * 2); };
    std::atomic<bool> done{false};
    std::atomic<size_t> most{0};
    std::thread producer([&] {
        produce(ring, records, size_of, done, [&](uint32_t k) {
            if (k % 1000 == 0) ring.shrink();
        }, [&] { most.store(std::max(most.load(), ring.bytes())); });
    });
    consume(ring, records, size_of);
    done = true;
    producer.join();
    EXPECT_LE(most.load(), budget + FrameQueue::rounded_capacity(0));
}

TEST(FrameRing, AProducerThatGrowsAndAConsumerOnTwoThreadsAgree)
{
    FrameRing ring(4);
    constexpr uint32_t records = 20000;
    // Sizes grow in steps, now and then shrinking back.
    auto size_of = [](uint32_t k) { return static_cast<size_t>(16 + (k / 2000) * 400 + k % 7); };
    std::atomic<bool> done{false};
    std::thread producer([&] { produce(ring, records, size_of, done, [](uint32_t) {}, [] {}); });
    consume(ring, records, size_of);
    FrameQueue::Record r;
    EXPECT_FALSE(ring.front(&r));  // the consumer moves on to the newest queue
    done = true;
    producer.join();
    ASSERT_EQ(size_of(records), 4017u);  // the largest record, the last
    EXPECT_EQ(ring.bytes(), QUEUE_4_OF_4017) << "old queues left";
}

}  // namespace
