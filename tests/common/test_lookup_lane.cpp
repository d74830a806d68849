// The lookup lane alone, with jobs that block until the test lets them
// go: one thread while its job is wanted, a second only once it is not,
// never more; a waiting job replaced by a newer one is dropped unrun; the
// lane outlives its owner while a job runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "lookup_lane.h"

using namespace lanaudio;

namespace {

using namespace std::chrono_literals;

// Jobs that block in run() until released, like a lookup of a silent server.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int inside = 0;
    void pass()
    {
        std::unique_lock<std::mutex> lock(m);
        inside++;
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
        inside--;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
    bool wait_inside(int n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 5s, [&] { return inside == n; });
    }
};

struct TestJob final : LookupLane::Job {
    Gate *gate;
    std::atomic<bool> wanted_{true}, ran{false}, dropped{false};
    explicit TestJob(Gate *g) : gate(g) {}
    void run() override
    {
        ran = true;
        gate->pass();
    }
    void drop() override { dropped = true; }
    bool wanted() const override { return wanted_; }
};

bool eventually(const std::function<bool()> &pred)
{
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!pred())
        if (std::chrono::steady_clock::now() > until) return false;
        else std::this_thread::sleep_for(1ms);
    return true;
}

TEST(LookupLane, HoldsTwoThreadsAtMostAndRunsOnlyTheNewestOfThoseThatWait)
{
    Gate gate;
    LookupLane *lane = LookupLane::create("lane test");
    ASSERT_TRUE(lane);
    TestJob first(&gate), second(&gate), third(&gate), fourth(&gate);
    ASSERT_TRUE(lane->submit(&first));
    ASSERT_TRUE(gate.wait_inside(1));
    // The first is still wanted: the next waits for its thread.
    ASSERT_TRUE(lane->submit(&second));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(lane->threads(), 1);
    EXPECT_FALSE(second.ran);
    // Given up, it hangs on; a newer request gets a second thread.
    first.wanted_ = false;
    ASSERT_TRUE(lane->submit(&third));
    EXPECT_TRUE(second.dropped) << "the waiting one, replaced";
    EXPECT_FALSE(second.ran);
    ASSERT_TRUE(gate.wait_inside(2));
    EXPECT_EQ(lane->threads(), 2);
    // Both given up: no third thread.
    third.wanted_ = false;
    ASSERT_TRUE(lane->submit(&fourth));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(lane->threads(), 2);
    EXPECT_FALSE(fourth.ran);
    gate.release();
    EXPECT_TRUE(eventually([&] { return fourth.dropped.load(); }));
    EXPECT_TRUE(fourth.ran) << "the newest runs once a thread is free";
    EXPECT_TRUE(eventually([&] { return lane->threads() == 0; })) << "threads end when nothing waits";
    EXPECT_TRUE(first.dropped && third.dropped);
    lane->release();
}

TEST(LookupLane, ALaneReleasedWhileAJobRunsIsFreedByItsThread)
{
    Gate gate;
    LookupLane *lane = LookupLane::create("lane test");
    ASSERT_TRUE(lane);
    TestJob running(&gate), waiting(&gate);
    ASSERT_TRUE(lane->submit(&running));
    ASSERT_TRUE(gate.wait_inside(1));
    ASSERT_TRUE(lane->submit(&waiting));
    lane->release();  // returns at once
    EXPECT_TRUE(waiting.dropped);
    EXPECT_FALSE(waiting.ran);
    gate.release();
    EXPECT_TRUE(eventually([&] { return running.dropped.load(); }));
    // The lane is freed by its thread after this (ASan: no leak, no use after free).
    std::this_thread::sleep_for(50ms);
}

// A job shared by its owner and the lane: forgotten while it runs, it is
// no longer wanted and the lane's letting go frees it; forgotten once
// done, the owner's letting go does.
struct SharedTestJob final : LookupLane::SharedJob {
    static inline std::atomic<int> alive{0};
    Gate *gate;
    explicit SharedTestJob(Gate *g) : gate(g) { alive++; }
    ~SharedTestJob() override { alive--; }
    void run() override
    {
        gate->pass();
        finish();
    }
};

TEST(LookupLane, ASharedJobIsFreedByWhicheverOfOwnerAndLaneLetsGoLast)
{
    LookupLane *lane = LookupLane::create("lane test");
    ASSERT_TRUE(lane);
    {
        Gate gate;
        auto *job = new SharedTestJob(&gate);
        ASSERT_TRUE(lane->submit(job));
        ASSERT_TRUE(gate.wait_inside(1));
        EXPECT_TRUE(job->wanted());
        EXPECT_FALSE(job->done());
        job->forget();  // the owner gives up while it runs
        EXPECT_FALSE(job->wanted());
        EXPECT_EQ(SharedTestJob::alive.load(), 1) << "the lane still holds it";
        gate.release();
        EXPECT_TRUE(eventually([] { return SharedTestJob::alive.load() == 0; }));
    }
    {
        Gate gate;
        gate.release();
        auto *job = new SharedTestJob(&gate);
        ASSERT_TRUE(lane->submit(job));
        EXPECT_TRUE(eventually([&] { return job->done(); }));
        EXPECT_TRUE(eventually([&] { return lane->threads() == 0; })) << "the lane has let go";
        EXPECT_EQ(SharedTestJob::alive.load(), 1) << "the owner still holds it";
        job->forget();
        EXPECT_EQ(SharedTestJob::alive.load(), 0);
    }
    lane->release();
}

}  // namespace
