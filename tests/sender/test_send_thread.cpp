// The send thread with real loopback peers: what it sends and drops, a
// receiver that stops reading or reads slowly, an owner that ends the
// connection or goes away while a send is blocked, and UDP refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "loopback.h"
#include "paced_reader.h"
#include "send_thread.h"

using namespace lanaudio;

// Linked with send wrapped: a test scripts what the next sends on one
// descriptor do (take at most so many bytes, fail with EINTR or EAGAIN),
// so that a tag goes out in pieces or a send is interrupted wherever the
// test wants; every other send, and every send past the script, is real.
namespace {
constexpr int SEND_EINTR = -1, SEND_FULL = -2, SEND_WHOLE = -3;
std::mutex g_script_mutex;
int g_script_fd = -1;
std::deque<int> g_script;  // steps for g_script_fd's next sends
bool g_full_after = false;  // past the script: every send finds the socket full
}  // namespace

extern "C" ssize_t __real_send(int, const void *, size_t, int);
extern "C" ssize_t __wrap_send(int fd, const void *buf, size_t n, int flags)
{
    {
        std::lock_guard<std::mutex> lock(g_script_mutex);
        if (fd == g_script_fd && (!g_script.empty() || g_full_after)) {
            const int step = g_script.empty() ? SEND_FULL : g_script.front();
            if (!g_script.empty()) g_script.pop_front();
            if (step == SEND_EINTR || step == SEND_FULL) {
                errno = step == SEND_EINTR ? EINTR : EAGAIN;
                return -1;
            }
            if (step >= 0 && static_cast<size_t>(step) < n) n = static_cast<size_t>(step);
        }
    }
    return __real_send(fd, buf, n, flags);
}

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr int BIG = 32 * FRAME_SAMPLES * 4;  // a 32-channel float frame's data

// A frame record: its tag (count, data bytes), then the data.
bool push_frame(SendChannel *t, uint32_t connection, int32_t count, int data_bytes)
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

bool wait_news(SendChannel *t, SendNews *n, std::chrono::milliseconds timeout)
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
    void SetUp() override { alive_before_ = SendChannel::alive(); }
    void TearDown() override
    {
        if (t_) t_->release();
        const auto end = clock_type::now() + 5s;
        while (SendChannel::alive() > alive_before_ && clock_type::now() < end)
            std::this_thread::sleep_for(2ms);
        EXPECT_EQ(SendChannel::alive(), alive_before_) << "a send thread did not end";
    }
    void start(bool datagram = false, size_t queue = FrameQueue::capacity_for(16, sizeof(t_streamtag) + BIG))
    {
        t_ = SendChannel::start(queue, datagram ? Transport::udp : Transport::tcp);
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
        thread_fd_ = c.get();
        t_->attach(c.release(), connection);
    }
    SendChannel *t_ = nullptr;
    int alive_before_ = 0;
    net::Fd listener_, peer_;
    int port_ = 0;
    int thread_fd_ = -1;  // the socket connect_tcp handed over last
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

// Connection after connection fails (its peer shut its side) before the
// owner looks at the news: however much news came before, the owner
// learns that the connection it holds now is over.
TEST_F(SendThreadTest, TheLastConnectionsFailureReachesTheOwnerAfterManyOthers)
{
    start();
    constexpr uint32_t CONNECTIONS = 300;
    for (uint32_t c = 1; c <= CONNECTIONS; c++) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        net::Fd peer(sv[1]);
        shutdown(peer.get(), SHUT_WR);
        t_->attach(sv[0], c);
        ASSERT_TRUE(net::wait_closed(peer.get(), 5000)) << "connection " << c << " was not failed";
    }
    SendNews n, last{};
    int taken = 0;
    while (t_->take_news(&n)) {
        last = n;
        taken++;
    }
    ASSERT_GT(taken, 0);
    EXPECT_EQ(last.kind, SendNews::failed);
    EXPECT_EQ(last.connection, CONNECTIONS);
    EXPECT_EQ(last.err, EPIPE);
    EXPECT_STREQ(last.context, "send data");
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

// A 2-channel float stream of 1024-sample frames at 48 kHz, read at half
// its rate: the kernel holds no more than its allowance of the connection's
// bytes, the frames that do not get through are dropped from the queue,
// so that what waits for the receiver stays bounded by the queue; and once
// the receiver stops taking anything, the timeout comes after its time.
TEST_F(SendThreadTest, AReaderAtHalfTheStreamsRateCostsFramesNotSecondsInTheKernel)
{
    constexpr int DATA = 2 * FRAME_SAMPLES * 4;
    constexpr size_t RECORD = sizeof(t_streamtag) + DATA;
    constexpr int QUEUE_FRAMES = 16;
    constexpr int FRAME_US = 21333;
    constexpr int TIMEOUT_MS = 500;
    start(false, FrameQueue::capacity_for(QUEUE_FRAMES, RECORD));
    t_->set_frame_us(FRAME_US);
    t_->set_timeout_ms(TIMEOUT_MS);
    connect_tcp(1, true);
    net::Fd kernel(dup(thread_fd_));  // the same socket, to ask what it holds
    ASSERT_TRUE(kernel);
    const size_t allowance = SendChannel::kernel_allowance(RECORD, FRAME_US);
    net::PacedReader reader(peer_.get(), 0.5 * RECORD * 1e6 / FRAME_US);

    std::vector<int32_t> committed;
    int32_t count = 0;
    int dropped = 0;
    int most_held = 0;  // frames committed and not yet read whole
    int most_kernel = 0;
    auto tick = clock_type::now();
    // One frame: committed, or dropped when the queue is full.
    const auto produce = [&] {
        tick += std::chrono::microseconds(FRAME_US);
        std::this_thread::sleep_until(tick);
        if (push_frame(t_, 1, ++count, DATA))
            committed.push_back(count);
        else
            dropped++;
        const int32_t read = reader.last_count();
        most_held = std::max(most_held, static_cast<int>(committed.end() -
                                                         std::upper_bound(committed.begin(), committed.end(), read)));
        int queued = 0;
        if (ioctl(kernel.get(), SIOCOUTQ, &queued) == 0) most_kernel = std::max(most_kernel, queued);
    };
    for (int i = 0; i < 190; i++) produce();  // about 4 s
    const int streamed = count, dropped_streaming = dropped;
    kernel.reset();
    SendNews n;
    ASSERT_FALSE(t_->take_news(&n)) << "a reader that reads is progress: failed with " << n.err;
    EXPECT_GT(dropped_streaming, 0) << "nothing was dropped: the kernel took it all";
    EXPECT_LE(static_cast<size_t>(most_kernel), allowance);
    // The queue's frames, the kernel's, what the reader's small window
    // takes and the frame it is reading.
    const int bound = QUEUE_FRAMES + 2 + SendChannel::KERNEL_FRAMES + 3;
    EXPECT_LE(most_held, bound) << "frames waiting for the receiver";
    EXPECT_GT(reader.last_count(), 0);

    reader.stop();
    const auto stopped = clock_type::now();
    bool failed = false;
    while (!failed && clock_type::now() < stopped + 20s) {
        produce();
        failed = t_->take_news(&n);
    }
    ASSERT_TRUE(failed) << "no timeout";
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - stopped);
    EXPECT_EQ(n.err, EAGAIN);
    // Its last read may have been a few ms before the stop; a loaded
    // machine may look late.
    EXPECT_GE(after.count(), TIMEOUT_MS - 50);
    EXPECT_LE(after.count(), TIMEOUT_MS + 1500) << "the timeout came long after its time";
    std::printf("dropped %d of %d, at most %d frames waiting, %d bytes in the kernel (allowance %zu), "
                "timeout %lld ms after the stop\n",
                dropped_streaming, streamed, most_held, most_kernel, allowance,
                static_cast<long long>(after.count()));
}

// With nothing to send (DSP off), a receiver that closes or resets its end
// ends the connection all the same, named as a send would name it.
TEST_F(SendThreadTest, APeerThatGoesAwayEndsTheConnectionWithNothingToSend)
{
    struct Case {
        const char *what;
        bool reset;
        int err;
    };
    start();
    uint32_t connection = 0;
    for (const Case &c : {Case{"closes", false, EPIPE}, Case{"resets", true, ECONNRESET}}) {
        SCOPED_TRACE(c.what);
        connect_tcp(++connection);
        if (c.reset) {
            linger l{1, 0};
            setsockopt(peer_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        peer_.reset();
        SendNews n;
        ASSERT_TRUE(wait_news(t_, &n, 5s)) << "the peer's end was not noticed";
        EXPECT_EQ(n.kind, SendNews::failed);
        EXPECT_EQ(n.connection, connection);
        EXPECT_EQ(n.err, c.err);
        EXPECT_STREQ(n.context, "send data");
        // The socket is closed: its frames go nowhere and nothing more is said.
        EXPECT_TRUE(push_frame(t_, connection, 1, 16));
        EXPECT_FALSE(wait_news(t_, &n, 100ms));
    }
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
        const int alive = SendChannel::alive();
        if (release) {
            t_->release();
            t_ = nullptr;
        } else {
            t_->detach();
        }
        EXPECT_TRUE(net::wait_closed(peer_.get(), 5000));
        if (release) {
            const auto end = clock_type::now() + 5s;
            while (SendChannel::alive() == alive && clock_type::now() < end)
                std::this_thread::sleep_for(2ms);
            EXPECT_EQ(SendChannel::alive(), alive - 1);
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


// Scripts the next sends on fd (see __wrap_send); cleared at destruction.
struct SendScript {
    SendScript(int fd, std::vector<int> steps, bool full_after = false)
    {
        std::lock_guard<std::mutex> lock(g_script_mutex);
        g_script_fd = fd;
        g_script.assign(steps.begin(), steps.end());
        g_full_after = full_after;
    }
    ~SendScript()
    {
        std::lock_guard<std::mutex> lock(g_script_mutex);
        g_script_fd = -1;
        g_script.clear();
        g_full_after = false;
    }
    static bool done()
    {
        std::lock_guard<std::mutex> lock(g_script_mutex);
        return g_script.empty();
    }
};

// Sends cut short anywhere in the tag or the data, sockets found full
// mid-tag, and sends interrupted by a signal (EINTR) before or inside a
// tag or the data: each frame arrives whole and in order, none is
// counted twice, and nothing is news.
TEST_F(SendThreadTest, TagsAndDataSentInPiecesOrInterruptedArriveWhole)
{
    constexpr int DATA = 1000;
    struct Case {
        const char *what;
        std::vector<int> steps;  // for the sends of the first frame on
    };
    std::vector<Case> cases = {
        {"interrupted before the tag", {SEND_EINTR}},
        {"interrupted twice", {SEND_EINTR, SEND_EINTR}},
        {"interrupted inside the data", {24 + 100, SEND_EINTR}},
        {"interrupted after the tag", {24, SEND_EINTR}},
        {"in pieces of 5 bytes", std::vector<int>(60, 5)},
        {"found full inside the data", {24 + 999, SEND_FULL}},
    };
    for (int cut = 1; cut < 24; cut++) {
        cases.push_back({"tag cut, then full", {cut, SEND_FULL}});
        cases.push_back({"tag cut, then interrupted", {cut, SEND_EINTR}});
        cases.push_back({"tag in two pieces", {cut}});
    }
    cases.push_back({"tag cut, full twice, cut again", {3, SEND_FULL, SEND_FULL, 7, SEND_FULL}});
    start();
    uint32_t connection = 0;
    int32_t count = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << " " << testing::PrintToString(c.steps));
        connect_tcp(++connection);
        const int thread_fd = thread_fd_;
        const uint64_t sent = t_->frames_sent();
        {
            SendScript script(thread_fd, c.steps);
            for (int i = 0; i < 3; i++) ASSERT_TRUE(push_frame(t_, connection, ++count, DATA));
            for (int i = 2; i >= 0; i--) {
                net::ReceivedFrame f;
                ASSERT_TRUE(net::read_frame(peer_.get(), &f, 5000));
                EXPECT_EQ(f.tag.count, count - i);
                EXPECT_EQ(f.tag.framesize, DATA);
                EXPECT_EQ(f.data, std::vector<unsigned char>(DATA, static_cast<unsigned char>((count - i) & 0xff)));
            }
            EXPECT_TRUE(SendScript::done()) << "the script was not played out";
        }
        EXPECT_TRUE(net::stays_quiet(peer_.get(), 20)) << "more than the frames";
        EXPECT_EQ(t_->frames_sent(), sent + 3);
        SendNews n;
        EXPECT_FALSE(t_->take_news(&n)) << n.err << " " << n.context;
        t_->detach();
        ASSERT_TRUE(net::wait_closed(peer_.get(), 5000));
    }
}

// A socket that stays full after part of a tag went out fails at the
// timeout with the tag named; one that stays full inside the data names
// the data. The receiver has exactly the bytes that went.
TEST_F(SendThreadTest, ASocketFullInsideATagFailsNamingTheTag)
{
    struct Case {
        int cut;
        const char *context;
    };
    start();
    t_->set_timeout_ms(200);
    uint32_t connection = 0;
    for (const Case &c : {Case{10, "send tag"}, Case{23, "send tag"}, Case{24, "send data"}, Case{24 + 500, "send data"}}) {
        SCOPED_TRACE(c.cut);
        connect_tcp(++connection);
        SendScript script(thread_fd_, {c.cut}, true);
        const auto began = clock_type::now();
        ASSERT_TRUE(push_frame(t_, connection, 1, 1000));
        SendNews n;
        ASSERT_TRUE(wait_news(t_, &n, 5s));
        EXPECT_GE(clock_type::now() - began, 200ms);
        EXPECT_EQ(n.kind, SendNews::failed);
        EXPECT_EQ(n.connection, connection);
        EXPECT_EQ(n.err, EAGAIN);
        EXPECT_STREQ(n.context, c.context);
        std::vector<unsigned char> got(static_cast<size_t>(c.cut));
        EXPECT_TRUE(net::read_exact(peer_.get(), got.data(), got.size(), 5000));
        unsigned char more;
        EXPECT_FALSE(net::read_exact(peer_.get(), &more, 1, 5000)) << "more than the piece went";
        EXPECT_TRUE(net::wait_closed(peer_.get(), 5000));
        EXPECT_EQ(t_->frames_sent(), 0u);
    }
}

// Over UDP a tag or a data datagram whose send is interrupted is sent
// again, once: each frame arrives as its two datagrams.
TEST_F(SendThreadTest, UdpSendsInterruptedAreSentAgainOnce)
{
    const std::vector<std::vector<int>> scripts = {
        {SEND_EINTR}, {SEND_WHOLE, SEND_EINTR}, {SEND_EINTR, SEND_WHOLE, SEND_EINTR, SEND_EINTR}};
    start(true);
    uint32_t connection = 0;
    int32_t count = 0;
    for (const std::vector<int> &steps : scripts) {
        SCOPED_TRACE(testing::PrintToString(steps));
        int port = 0;
        net::Fd receiver = net::udp_bound(&port);
        net::Fd udp = net::udp_connected(port);
        ASSERT_TRUE(udp);
        fcntl(udp.get(), F_SETFL, fcntl(udp.get(), F_GETFL) | O_NONBLOCK);
        SendScript script(udp.get(), steps);
        t_->attach(udp.release(), ++connection);
        for (int i = 0; i < 2; i++) ASSERT_TRUE(push_frame(t_, connection, ++count, 1024));
        unsigned char buf[2048];
        for (int i = 1; i >= 0; i--) {
            ASSERT_EQ(net::recv_datagram(receiver.get(), buf, sizeof buf, 5000), 24);
            t_streamtag tag;
            memcpy(&tag, buf, sizeof tag);
            EXPECT_EQ(tag.count, count - i);
            ASSERT_EQ(net::recv_datagram(receiver.get(), buf, sizeof buf, 5000), 1024);
            EXPECT_EQ(buf[0], static_cast<unsigned char>(count - i));
        }
        EXPECT_EQ(net::recv_datagram(receiver.get(), buf, sizeof buf, 20), -1) << "a datagram twice";
        EXPECT_TRUE(SendScript::done());
        SendNews n;
        EXPECT_FALSE(t_->take_news(&n));
        t_->detach();
    }
}
}  // namespace
