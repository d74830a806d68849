// The connection's state beside the news: what the consumer tells from
// the queue and from the latest state, a full queue that loses state news
// without counting it as lost lines, and a producer far ahead of its
// consumer that still leaves it telling the truth.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "link_state.h"
#include "news_queue.h"

using namespace lanaudio;

namespace {

struct Told {
    uint32_t current, seen;
};

TEST(LinkState, TheLatestStateIsTheNewestClientAndWhetherItClosed)
{
    LinkState s;
    EXPECT_EQ(s.latest().client, 0u);
    EXPECT_FALSE(s.latest().open);
    s.opened(7, 0x0100007f);
    EXPECT_EQ(s.latest().client, 7u);
    EXPECT_EQ(s.latest().addr, 0x0100007fu);
    EXPECT_TRUE(s.latest().open);
    s.closed(7);
    EXPECT_FALSE(s.latest().open);
    s.opened(8, 0x0200007f);
    EXPECT_TRUE(s.latest().open);
    EXPECT_EQ(s.latest().addr, 0x0200007fu);
}

// From what was told to the latest state: every case of the consumer
// being behind, in step, or having kicked the client itself.
TEST(LinkState, FollowingTheLatestStateTellsOnlyWhatIsNew)
{
    struct Case {
        const char *what;
        Told before;
        LinkSnapshot latest;
        bool close, open;
        Told after;
    };
    const Case cases[] = {
        {"nothing ever came", {0, 0}, {0, 0, false}, false, false, {0, 0}},
        {"in step, open", {5, 5}, {5, 1, true}, false, false, {5, 5}},
        {"in step, closed", {0, 5}, {5, 1, false}, false, false, {0, 5}},
        {"the current one's close was lost", {5, 5}, {5, 1, false}, true, false, {0, 5}},
        {"a newer one opened, nothing told", {0, 0}, {3, 1, true}, false, true, {3, 3}},
        {"a newer one opened, the old still told", {5, 5}, {9, 1, true}, true, true, {9, 9}},
        {"a newer one came and went, the old still told", {5, 5}, {9, 1, false}, true, false, {0, 9}},
        {"a newer one came and went, none told", {0, 5}, {9, 1, false}, false, false, {0, 9}},
        {"kicked here, the thread not yet done", {0, 5}, {5, 1, true}, false, false, {0, 5}},
        {"numbers wrapped", {0xffffffffu, 0xffffffffu}, {1, 1, true}, true, true, {1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Told t = c.before;
        const LinkStep step = link_follow(&t.current, &t.seen, c.latest);
        EXPECT_EQ(step.close, c.close);
        EXPECT_EQ(step.open, c.open);
        if (c.open) {
            EXPECT_EQ(step.client, c.latest.client);
            EXPECT_EQ(step.addr, c.latest.addr);
        }
        EXPECT_EQ(t.current, c.after.current);
        EXPECT_EQ(t.seen, c.after.seen);
    }
}

// The queue's own news of clients: an old one (told from the state
// already) is not told again; one whose predecessor's close was lost
// closes it first.
TEST(LinkState, TheQueuesNewsIsToldOnceAndInOrder)
{
    Told t{0, 0};
    LinkStep step = link_opened(&t.current, &t.seen, 1);
    EXPECT_TRUE(step.open);
    EXPECT_FALSE(step.close);
    step = link_opened(&t.current, &t.seen, 3);  // 1's close and 2 were lost
    EXPECT_TRUE(step.close);
    EXPECT_TRUE(step.open);
    EXPECT_EQ(t.current, 3u);
    EXPECT_FALSE(link_closed(&t.current, 2)) << "not the current one";
    EXPECT_TRUE(link_closed(&t.current, 3));
    EXPECT_FALSE(link_closed(&t.current, 3)) << "told once";
    step = link_opened(&t.current, &t.seen, 3);
    EXPECT_FALSE(step.open || step.close) << "an old client again";
    EXPECT_TRUE(link_follow(&t.current, &t.seen, {9, 0, true}).open);
    step = link_opened(&t.current, &t.seen, 9);
    EXPECT_FALSE(step.open || step.close) << "told from the state already";
    EXPECT_EQ(t.current, 9u);
}

TEST(LinkState, AFullQueueLosesStateNewsWithoutCountingALostLine)
{
    NewsQueue q;
    ASSERT_TRUE(q.allocate(1024));
    int queued = 0;
    for (int i = 0; i < 100; i++) queued += q.state(2, static_cast<uint32_t>(i + 1), 1, "127.0.0.1");
    EXPECT_LT(queued, 100);
    EXPECT_EQ(q.take_dropped(), 0u);
    EXPECT_FALSE(q.say(0, 0, 0, 0, "a line"));
    EXPECT_EQ(q.take_dropped(), 1u);
    NewsItem n;
    ASSERT_TRUE(q.front(&n));
    EXPECT_EQ(n.kind, 2);
    EXPECT_EQ(n.client, 1u);
    EXPECT_STREQ(n.text, "127.0.0.1");
}

// A thread opens and closes clients as a network thread does (news
// first, then the state) through a queue of a few records, while the
// consumer follows as the object does. What it tells alternates (opened,
// closed), its clients only grow, and once the producer has stopped with
// a client open, that client is the one told.
TEST(LinkState, AConsumerFarBehindEndsTellingTheTruth)
{
    NewsQueue q;
    ASSERT_TRUE(q.allocate(1024));
    LinkState link;
    constexpr uint32_t clients = 20000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (uint32_t c = 1; c <= clients; c++) {
            q.state(2, c, 1, "127.0.0.1");
            link.opened(c, 0x0100007f);
            if (c == clients) break;
            q.state(3, c, 0);
            link.closed(c);
        }
        done = true;
    });
    Told t{0, 0};
    bool open = false;
    uint32_t last_opened = 0;
    size_t told = 0;
    const auto tell = [&](const LinkStep &s) {
        if (s.close) {
            ASSERT_TRUE(open) << "closed twice";
            open = false;
            told++;
        }
        if (s.open) {
            ASSERT_FALSE(open) << "opened twice";
            ASSERT_TRUE(link_later(s.client, last_opened)) << "a client told again";
            open = true;
            last_opened = s.client;
            told++;
        }
    };
    for (;;) {
        const bool finished = done.load();
        for (;;) {
            NewsItem n;
            while (q.front(&n)) {
                if (n.kind == 2)
                    tell(link_opened(&t.current, &t.seen, n.client));
                else if (link_closed(&t.current, n.client))
                    tell(LinkStep{true, false, 0, 0});
                q.pop();
            }
            const LinkSnapshot latest = link.latest();
            if (!q.empty()) continue;
            tell(link_follow(&t.current, &t.seen, latest));
            break;
        }
        if (finished) break;
        std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(open);
    EXPECT_EQ(t.current, clients);
    EXPECT_EQ(last_opened, clients);
    EXPECT_EQ(q.take_dropped(), 0u);
    printf("told %zu changes of %u\n", told, 2 * clients - 1);
}

}  // namespace
