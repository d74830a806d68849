// The send queue of variable-length records: order, wrap-around, full and
// empty, forgotten reservations, and a producer and a consumer on two
// threads checking every byte (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "frame_queue.h"

using namespace lanaudio;

namespace {

// Fills a record with bytes that tell its number and position apart.
void stamp(unsigned char *p, size_t n, uint32_t k)
{
    for (size_t i = 0; i < n; i++) p[i] = static_cast<unsigned char>(k * 31 + i);
}

bool stamped(const unsigned char *p, size_t n, uint32_t k)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != static_cast<unsigned char>(k * 31 + i)) return false;
    return true;
}

bool push(FrameQueue &q, size_t n, uint32_t k)
{
    unsigned char *p = q.reserve(n);
    if (!p) return false;
    stamp(p, n, k);
    q.commit(k);
    return true;
}

// Pops one record and checks it; its label, or -1 when empty.
long pop_checked(FrameQueue &q, size_t n)
{
    FrameQueue::Record r;
    if (!q.front(&r)) return -1;
    EXPECT_EQ(r.size, n);
    EXPECT_TRUE(stamped(r.data, n, r.label)) << "record " << r.label;
    const long label = r.label;
    q.pop();
    return label;
}

TEST(FrameQueue, RecordsComeOutInOrderAcrossManyWrapArounds)
{
    FrameQueue q;
    ASSERT_TRUE(q.allocate(FrameQueue::capacity_for(3, 1000)));
    EXPECT_TRUE(q.empty());
    uint32_t in = 1, out = 1;
    // Two in, one out, one out: the positions walk round the ring.
    for (int round = 0; round < 200; round++) {
        ASSERT_TRUE(push(q, 1000, in++));
        ASSERT_TRUE(push(q, 1000, in++));
        EXPECT_EQ(pop_checked(q, 1000), out++);
        EXPECT_EQ(pop_checked(q, 1000), out++);
    }
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(pop_checked(q, 1000), -1);
}

TEST(FrameQueue, ItHoldsItsRecordsWhereverTheRingStandsAndRefusesOneMore)
{
    const size_t payload = 4096 + 24;
    for (int offset = 0; offset < 6; offset++) {
        SCOPED_TRACE(offset);
        FrameQueue q;
        ASSERT_TRUE(q.allocate(FrameQueue::capacity_for(4, payload)));
        // Walk the ring to some position with records of other sizes.
        uint32_t k = 1;
        for (int i = 0; i < offset; i++) {
            ASSERT_TRUE(push(q, 100 + 700 * static_cast<size_t>(i), k++));
            ASSERT_TRUE(push(q, payload, k++));
            pop_checked(q, 100 + 700 * static_cast<size_t>(i));
            pop_checked(q, payload);
        }
        // A consumer that stalls: four records wait and a fifth is being
        // filled, whatever the position.
        for (int i = 0; i < 4; i++) ASSERT_TRUE(push(q, payload, k++)) << i;
        ASSERT_NE(q.reserve(payload), nullptr);
        // Far beyond that the queue is full, and nothing waiting is lost.
        int more = 0;
        while (more < 10 && push(q, payload, k + static_cast<uint32_t>(more))) more++;
        EXPECT_LT(more, 10) << "the queue never filled";
        FrameQueue::Record r;
        ASSERT_TRUE(q.front(&r));
        const uint32_t first = r.label;
        for (uint32_t i = 0; i < 4 + static_cast<uint32_t>(more); i++)
            EXPECT_EQ(pop_checked(q, payload), first + i);
        EXPECT_TRUE(q.empty());
    }
}

TEST(FrameQueue, AReservationIsNothingUntilCommittedAndTooBigIsRefused)
{
    FrameQueue q;
    ASSERT_TRUE(q.allocate(FrameQueue::capacity_for(2, 512)));
    unsigned char *p = q.reserve(512);
    ASSERT_NE(p, nullptr);
    stamp(p, 512, 9);
    EXPECT_TRUE(q.empty()) << "seen before the commit";
    // Reserving again forgets the first room; only what is committed goes.
    ASSERT_TRUE(push(q, 300, 1));
    EXPECT_EQ(pop_checked(q, 300), 1);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.reserve(q.capacity()), nullptr);
    q.commit(5);  // nothing reserved: nothing happens
    EXPECT_TRUE(q.empty());
}

TEST(FrameQueue, AProducerAndAConsumerOnTwoThreadsAgreeOnEveryByte)
{
    FrameQueue q;
    ASSERT_TRUE(q.allocate(FrameQueue::capacity_for(4, 3000)));
    constexpr uint32_t records = 20000;
    auto size_of = [](uint32_t k) { return static_cast<size_t>(1 + (k * 2654435761u) % 3000); };
    std::thread producer([&] {
        for (uint32_t k = 1; k <= records;) {
            unsigned char *p = q.reserve(size_of(k));
            if (!p) {
                std::this_thread::yield();
                continue;
            }
            stamp(p, size_of(k), k);
            q.commit(k);
            k++;
        }
    });
    uint32_t expected = 1;
    int bad = 0;
    while (expected <= records) {
        FrameQueue::Record r;
        if (!q.front(&r)) {
            std::this_thread::yield();
            continue;
        }
        if ((r.label != expected || r.size != size_of(expected) ||
             !stamped(r.data, r.size, r.label)) &&
            bad++ < 5)
            ADD_FAILURE() << "record " << expected << " came as " << r.label << " of " << r.size;
        q.pop();
        expected++;
    }
    producer.join();
    EXPECT_TRUE(q.empty());
}

}  // namespace
