// The owners' requests to a loop's thread: a member posted several times
// before the thread's turn is taken once, members come in the order of
// their first post, a member forgotten is not taken, and a last request
// runs its own step before it is queued.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "event_loop.h"

using namespace lanaudio;

namespace {

using namespace std::chrono_literals;

struct Owned : EventLoop::Member {};

// A loop whose thread takes the requests one turn at a time, when the test
// lets it, and keeps what it took.
struct TurnLoop : EventLoop {
    TurnLoop() : EventLoop("loop test") {}
    std::mutex m;
    std::condition_variable cv;
    int turns = 0;
    std::vector<std::vector<Owned *>> taken;

    void run() override
    {
        std::vector<EventLoop::Member *> requests;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [this] { return turns > 0; });
                turns--;
            }
            take_requests(requests);
            std::vector<Owned *> got;
            for (EventLoop::Member *r : requests) got.push_back(static_cast<Owned *>(r));
            std::lock_guard<std::mutex> lock(m);
            taken.push_back(got);
            cv.notify_all();
        }
    }
    // One turn of the thread; what it took.
    std::vector<Owned *> turn()
    {
        std::unique_lock<std::mutex> lock(m);
        const size_t before = taken.size();
        turns++;
        cv.notify_all();
        EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return taken.size() > before; })) << "no turn";
        return taken.size() > before ? taken.back() : std::vector<Owned *>{};
    }
};

TEST(EventLoop, RequestsAreTakenOncePerMemberInTheOrderOfTheirFirstPost)
{
    auto *loop = EventLoop::join<TurnLoop>(1);  // a loop of its own, never freed
    ASSERT_TRUE(loop);
    Owned a, b, c;
    loop->post(&b);
    loop->post(&a);
    loop->post(&b);
    loop->post(&b);
    EXPECT_EQ(loop->turn(), (std::vector<Owned *>{&b, &a}));
    EXPECT_EQ(loop->turn(), std::vector<Owned *>{}) << "taken requests are gone";
    // Taken, a member is posted anew.
    loop->post(&a);
    loop->post(&c);
    loop->forget(&a);  // to be freed: a request after the one taken queued it again
    loop->forget(&b);  // not queued: nothing changes
    EXPECT_EQ(loop->turn(), std::vector<Owned *>{&c});
    bool ran = false;
    loop->post(&c);
    loop->post_last(&c, [&] { ran = true; });  // queued already: once
    loop->post_last(&a, [&] { EXPECT_TRUE(ran); });
    EXPECT_EQ(loop->turn(), (std::vector<Owned *>{&c, &a}));
}

}  // namespace
