// News from a worker thread: lines and events in order, long lines cut,
// and a full queue that drops and counts instead of waiting.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "news_queue.h"

using namespace lanaudio;

namespace {

TEST(NewsQueue, ItemsComeInOrderWithTheirFields)
{
    NewsQueue q;
    ASSERT_TRUE(q.allocate(4096));
    EXPECT_TRUE(q.say(1, 7, -3, 2, "lanin~: we lost %d frames", 5));
    // An event takes no text, yet its record reads back with an empty string, so a reader can use
    // the text of either sort.
    EXPECT_TRUE(q.event(9, 8, 1));
    const std::string long_line(3000, 'x');
    // A line too long is still accepted: of its 3000 characters the first TEXT_MAX - 1 come out,
    // which leaves room for the terminator.
    EXPECT_TRUE(q.say(1, 0, 0, 0, "%s", long_line.c_str()));
    NewsItem n;
    ASSERT_TRUE(q.front(&n));
    EXPECT_EQ(n.kind, 1);
    EXPECT_EQ(n.client, 7u);
    EXPECT_EQ(n.value, -3);
    EXPECT_EQ(n.flags, 2);
    EXPECT_STREQ(n.text, "lanin~: we lost 5 frames");
    q.pop();
    ASSERT_TRUE(q.front(&n));
    EXPECT_EQ(n.kind, 9);
    EXPECT_EQ(n.value, 1);
    EXPECT_STREQ(n.text, "");
    q.pop();
    ASSERT_TRUE(q.front(&n));
    EXPECT_EQ(std::string(n.text), long_line.substr(0, NewsQueue::TEXT_MAX - 1));
    q.pop();
    EXPECT_FALSE(q.front(&n));
    EXPECT_EQ(q.take_dropped(), 0u);
}

TEST(NewsQueue, AFullQueueDropsAndCountsAndTakesNewsAgainOnceRead)
{
    NewsQueue q;
    ASSERT_TRUE(q.allocate(1024));
    int said = 0;
    // Nothing is read meanwhile and the lines never get shorter, so once one is refused the later
    // ones are too: the queue keeps numbers 0 to said - 1.
    for (int i = 0; i < 100; i++) said += q.say(0, 0, i, 0, "line %d", i);
    EXPECT_LT(said, 100);
    EXPECT_EQ(q.take_dropped(), static_cast<uint32_t>(100 - said));
    // Taking the count also resets it, so each loss is reported once.
    EXPECT_EQ(q.take_dropped(), 0u);
    NewsItem n;
    for (int i = 0; i < said; i++) {
        ASSERT_TRUE(q.front(&n));
        EXPECT_EQ(n.value, i);
        q.pop();
    }
    EXPECT_TRUE(q.say(0, 0, 0, 0, "again"));
}

TEST(NewsQueue, AWorkerThreadAndTheReaderAgree)
{
    NewsQueue q;
    ASSERT_TRUE(q.allocate(2048));
    constexpr int lines = 20000;
    std::thread worker([&] {
        // The number moves on only when the line was queued; a refused one is tried again, so the
        // reader sees no gap.
        for (int i = 0; i < lines;)
            if (q.say(0, 0, i, 0, "line %d", i))
                i++;
            else
                std::this_thread::yield();
    });
    int next = 0;
    // Ends by count, since an empty queue may only mean the worker is behind.
    while (next < lines) {
        NewsItem n;
        if (!q.front(&n)) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(n.value, next);
        ASSERT_EQ(std::string(n.text), "line " + std::to_string(next));
        q.pop();
        next++;
    }
    worker.join();
}

}  // namespace
