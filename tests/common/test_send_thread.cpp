// The send thread with real loopback peers: what it sends and drops, a
// receiver that stops reading or reads slowly, an owner that ends the
// connection or goes away while a send is blocked, and UDP refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "loopback.h"
#include "send_thread.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr int BIG = 32 * FRAME_SAMPLES * 4;  // a 32-channel float frame's data

// A frame record: its tag (count, data bytes), then the data.
bool push_frame(SendThread *t, uint32_t connection, int32_t count, int data_bytes)
{
    const size_t n = sizeof(t_streamtag) + static_cast<size_t>(data_bytes);
    unsigned char *p = t->queue().reserve(n);
    if (!p) return false;
    const t_streamtag tag = net::make_tag(STREAM_8BIT, data_bytes / FRAME_SAMPLES, count, data_bytes);
    memcpy(p, &tag, sizeof tag);
    memset(p + sizeof tag, count & 0xff, static_cast<size_t>(data_bytes));
    t->queue().commit(connection);
    return true;
}

bool wait_news(SendThread *t, SendNews *n, std::chrono::milliseconds timeout)
{
    const auto end = clock_type::now() + timeout;
    while (clock_type::now() < end) {
        if (t->take_news(n)) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

class SendThreadTest : public ::testing::Test {
protected:
    void SetUp() override { alive_before_ = SendThread::alive(); }
    void TearDown() override
    {
        if (t_) t_->release();
        const auto end = clock_type::now() + 5s;
        while (SendThread::alive() > alive_before_ && clock_type::now() < end)
            std::this_thread::sleep_for(2ms);
        EXPECT_EQ(SendThread::alive(), alive_before_) << "a send thread did not end";
    }
    void start(bool datagram = false)
    {
        t_ = SendThread::start(FrameQueue::capacity_for(16, sizeof(t_streamtag) + BIG), datagram);
        ASSERT_NE(t_, nullptr);
    }
    // A TCP connection, attached as `connection`, to a peer whose receive
    // window is small when asked.
    void connect_tcp(uint32_t connection, bool small_window = false)
    {
        listener_ = net::tcp_listener(&port_);
        if (small_window) {
            int small = 4096;
            setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        net::Fd c = net::tcp_connect(port_);
        ASSERT_TRUE(c);
        peer_ = net::accept_one(listener_.get(), 5000);
        ASSERT_TRUE(peer_);
        fcntl(c.get(), F_SETFL, fcntl(c.get(), F_GETFL) | O_NONBLOCK);
        t_->attach(c.release(), connection);
    }
    SendThread *t_ = nullptr;
    int alive_before_ = 0;
    net::Fd listener_, peer_;
    int port_ = 0;
};

TEST_F(SendThreadTest, SendsItsConnectionsRecordsWholeAndInOrderAndDropsTheRest)
{
    start();
    connect_tcp(3);
    ASSERT_TRUE(push_frame(t_, 3, 1, 4096));
    ASSERT_TRUE(push_frame(t_, 2, 99, 4096));  // an ended connection's
    ASSERT_TRUE(push_frame(t_, 3, 2, 0));      // a tag alone
    ASSERT_TRUE(push_frame(t_, 3, 3, BIG));
    for (int32_t count : {1, 2, 3}) {
        net::ReceivedFrame f;
        ASSERT_TRUE(net::read_frame(peer_.get(), &f, 5000)) << count;
        EXPECT_EQ(f.tag.count, count);
        EXPECT_EQ(f.data, std::vector<unsigned char>(f.data.size(), static_cast<unsigned char>(count)));
    }
    EXPECT_TRUE(net::stays_quiet(peer_.get(), 50));
    EXPECT_EQ(t_->frames_sent(), 3u);
    SendNews n;
    EXPECT_FALSE(t_->take_news(&n));
}

TEST_F(SendThreadTest, AReceiverThatStopsReadingFailsTheConnectionAtTheTimeout)
{
    start();
    t_->set_timeout_ms(300);
    connect_tcp(1, true);
    // Frames keep coming, as from audio; the kernel's buffers take the
    // first megabytes, then the queue fills.
    const auto began = clock_type::now();
    SendNews n;
    bool failed = false;
    int32_t count = 0;
    while (!failed && clock_type::now() < began + 20s) {
        push_frame(t_, 1, ++count, BIG);
        std::this_thread::sleep_for(2ms);
        failed = t_->take_news(&n);
    }
    ASSERT_TRUE(failed);
    EXPECT_GE(clock_type::now() - began, 300ms);
    EXPECT_EQ(n.kind, SendNews::failed);
    EXPECT_EQ(n.connection, 1u);
    EXPECT_EQ(n.err, EAGAIN);
    EXPECT_STREQ(n.context, "send data");
    EXPECT_TRUE(net::wait_closed(peer_.get(), 5000)) << "the socket was not closed";
    // The rest of the connection's frames are dropped, not sent anywhere.
    EXPECT_TRUE(push_frame(t_, 1, 500, 16));
    EXPECT_FALSE(wait_news(t_, &n, 100ms));
}

TEST_F(SendThreadTest, AReceiverThatReadsSlowlyIsProgressNotATimeout)
{
    start();
    t_->set_timeout_ms(1000);
    connect_tcp(1, true);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<char> buf(8192);
        while (!done.load()) {
            recv(peer_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto end = clock_type::now() + 2500ms;
    int32_t count = 0;
    while (clock_type::now() < end) {
        push_frame(t_, 1, ++count, BIG);  // most find the queue full
        std::this_thread::sleep_for(5ms);
    }
    SendNews n;
    EXPECT_FALSE(t_->take_news(&n)) << "failed with " << n.err;
    done = true;
    reader.join();
}

TEST_F(SendThreadTest, DetachOrReleaseWhileASendIsBlockedEndsItAtOnce)
{
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "release" : "detach");
        start();
        t_->set_timeout_ms(60000);
        connect_tcp(1, true);
        // Until the kernel's buffers are full and a send waits for room.
        for (int i = 0; i < 100; i++) {
            push_frame(t_, 1, i + 1, BIG);
            std::this_thread::sleep_for(2ms);
        }
        const int alive = SendThread::alive();
        if (release) {
            t_->release();
            t_ = nullptr;
        } else {
            t_->detach();
        }
        EXPECT_TRUE(net::wait_closed(peer_.get(), 5000));
        if (release) {
            const auto end = clock_type::now() + 5s;
            while (SendThread::alive() == alive && clock_type::now() < end)
                std::this_thread::sleep_for(2ms);
            EXPECT_EQ(SendThread::alive(), alive - 1);
        } else {
            SendNews n;
            EXPECT_FALSE(t_->take_news(&n)) << "an ended connection is no failure";
            // A new connection gets only its own frames.
            connect_tcp(2);
            ASSERT_TRUE(push_frame(t_, 2, 1, 64));
            net::ReceivedFrame f;
            ASSERT_TRUE(net::read_frame(peer_.get(), &f, 5000));
            EXPECT_EQ(f.tag.count, 1);
            t_->release();
            t_ = nullptr;
        }
    }
}

TEST_F(SendThreadTest, UdpRefusalsAreToldOnceAndTheConnectionStays)
{
    start(true);
    net::Fd udp = net::udp_connected(net::closed_port());
    ASSERT_TRUE(udp);
    fcntl(udp.get(), F_SETFL, fcntl(udp.get(), F_GETFL) | O_NONBLOCK);
    t_->attach(udp.release(), 1);
    // Over loopback every datagram comes back refused.
    for (int32_t count = 1; count <= 20; count++) {
        ASSERT_TRUE(push_frame(t_, 1, count, 1024));
        std::this_thread::sleep_for(5ms);
    }
    SendNews n;
    ASSERT_TRUE(wait_news(t_, &n, 5s));
    EXPECT_EQ(n.kind, SendNews::refused);
    EXPECT_EQ(n.err, ECONNREFUSED);
    EXPECT_FALSE(wait_news(t_, &n, 200ms)) << "told again";
}

TEST(RefusalNotice, SaidOncePerConnectionAndAgainAfterAQuietStretch)
{
    using ms = std::chrono::milliseconds;
    const RefusalNotice::clock::time_point t0{};
    struct Step {
        int at_ms;
        bool refused;  // else delivered
        bool said;
    };
    // Over a real interface: a refusal a second, deliveries in between.
    const std::vector<Step> steps = {
        {0, true, true},       {10, false, false},  {500, false, false}, {1000, true, false},
        {1500, false, false},  {2000, true, false}, {2100, false, false},
        {4000, false, false},  // 2 s without a refusal: not yet quiet enough
        {5100, false, false},  // 3.1 s: the receiver is back
        {6000, true, true},    // gone again: said again
        {6010, true, false},
    };
    RefusalNotice notice;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.at_ms);
        const auto now = t0 + ms(s.at_ms);
        if (s.refused)
            EXPECT_EQ(notice.refused(now), s.said);
        else
            notice.delivered(now);
    }
    notice.reset();
    EXPECT_TRUE(notice.refused(t0 + ms(6020))) << "a new connection says it again";
}

}  // namespace
