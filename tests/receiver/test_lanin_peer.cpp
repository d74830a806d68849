// What a peer can do to a receiver, over real sockets on loopback: floods
// of bad input write a few console lines a second and count the rest; a
// format that cannot play is refused at its tag; a client that connects
// while another streams waits for proof; the allow list and the bound
// interface keep other hosts out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "receiver_test.h"

// Name lookups: a name ending in ".hang" is a resolver that never answers
// (its lookup waits until the test lets it fail, counted while it waits),
// one ending in ".test" is not found at once; the others are looked up.
namespace {
// Guards the three values below, which lookup threads and the test thread both touch. A lookup
// waits on hang_cv with this mutex, so the flag and the counts have to be read and changed under
// it.
std::mutex hang_mutex;
std::condition_variable hang_cv;
// Starts true, so a ".hang" name fails at once unless a test first sets this to false. That test
// must set it back to true and notify hang_cv, or the waiting lookups stay blocked.
bool hang_released = true;
// The lookups waiting at this moment, and the highest that number has been since a test last set
// it to 0.
int hanging = 0, most_hanging = 0;
// A null node, which getaddrinfo permits, counts as an empty name and matches no ending used here.
// The length is compared first so that node + n - e cannot point before the start of a short name.
bool name_ends(const char *node, const char *end)
{
    const size_t n = node ? strlen(node) : 0, e = strlen(end);
    return n >= e && strcmp(node + n - e, end) == 0;
}
}  // namespace

// The __real_ and __wrap_ names follow the linker's --wrap option: calls to getaddrinfo land in
// the second function, and the first is the library's own. Both need C linkage because the linker
// matches the plain symbol names.
extern "C" int __real_getaddrinfo(const char *, const char *, const addrinfo *, addrinfo **);
extern "C" int __wrap_getaddrinfo(const char *node, const char *service, const addrinfo *hints,
                                  addrinfo **res)
{
    if (name_ends(node, ".hang")) {
        std::unique_lock<std::mutex> lock(hang_mutex);
        // Counted before the wait, so the peak includes this lookup. The wait gives up the mutex
        // while it blocks, which lets other lookups come in and be counted beside this one.
        most_hanging = std::max(most_hanging, ++hanging);
        hang_cv.wait(lock, [] { return hang_released; });
        hanging--;
        // Once released, the lookup still ends as a temporary failure. A receiver that reported it
        // would write a "cannot resolve" line, and the test of hanging lookups looks for exactly
        // that.
        return EAI_AGAIN;
    }
    if (name_ends(node, ".test")) return EAI_NONAME;
    return __real_getaddrinfo(node, service, hints, res);
}

namespace {

using namespace rxtest;
using Clock = std::chrono::steady_clock;

// Lookup threads of this process now (they name themselves).
int lookups_running()
{
    // The name has 13 characters, within the 15 that Linux keeps of a thread's name, so it can be
    // matched in full.
    return net::threads_named("lanin~ lookup");
}

// A stream socket to addr:port, from `from` when given (another loopback
// address); invalid when the connect fails.
net::Fd tcp_connect_to(const char *addr, int port, const char *from = nullptr)
{
    net::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    // The source port stays 0, so the kernel picks a free one and repeated connections from one
    // address do not collide. Without `from` the kernel also picks the source address.
    if (from) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, from, &src.sin_addr);
        if (bind(fd.get(), reinterpret_cast<sockaddr *>(&src), sizeof src) != 0) return net::Fd();
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &dst.sin_addr);
    // A blocking connect: on return the connection is either made or refused. Tests of the bound
    // interface read an invalid result as "nobody listens there".
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) return net::Fd();
    return fd;
}

// A datagram socket connected to addr:port, sending from `from`.
net::Fd udp_to(const char *addr, int port, const char *from)
{
    net::Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    // The socket is tested before the bind, so a failed socket() ends here too. The source address
    // is what the allow list judges, hence the explicit bind.
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&src), sizeof src) != 0) return net::Fd();
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &dst.sin_addr);
    // On a datagram socket this only fixes the destination. It succeeds even if nobody listens, so
    // a valid result does not mean the receiver can be reached.
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) return net::Fd();
    return fd;
}

// One frame goes out as two datagrams, first the tag alone and then the samples. A refused frame
// therefore counts as two refused datagrams.
bool send_frame_udp(int fd, const std::vector<unsigned char> &frame)
{
    constexpr size_t tag = sizeof(t_streamtag);
    // The samples are sent only if the whole tag went out, and the result is true only if both
    // datagrams were taken whole.
    return send(fd, frame.data(), tag, 0) == static_cast<ssize_t>(tag) &&
           send(fd, frame.data() + tag, frame.size() - tag, 0) == static_cast<ssize_t>(frame.size() - tag);
}

// The count a "more lines like" line gives, or -1 for another line.
long held_count(const Line &l, const std::string &gist)
{
    // Built once, as compiling a regex is slow and this runs for each console line. It accepts
    // singular and plural wording, and regex_match wants the whole line to fit. A line reading:
    // lanin~: 37 more lines like "too many channels" were suppressed over 1.0 s, gives 37 for the
    // gist "too many channels" and -1 for another gist.
    static const std::regex re("lanin~: ([0-9]+) more lines? like \"([^\"]*)\" (?:was|were) suppressed over [0-9.]+ s");
    std::smatch m;
    if (!std::regex_match(l.text, m, re) || m[2] != gist) return -1;
    return std::strtol(m[1].str().c_str(), nullptr, 10);
}

// Compares whole lines, so a text that is merely part of a longer line is not counted.
size_t count_text(const std::vector<Line> &lines, const std::string &text)
{
    size_t n = 0;
    for (const Line &l : lines) n += l.text == text;
    return n;
}

// Base of the tests here. Its two helpers each return just the output of one span of time or one
// message.
class LaninPeer : public ReceiverTest {
protected:
    // Pumps for `ms` of wall time and returns the console of that time.
    static std::vector<Line> console_for(int ms)
    {
        // Pumping runs on the calling thread. Lines that were already waiting before the call are
        // returned as well, so a test that wants only new ones empties the console first.
        host::pump_rounds(ms);
        return host::take_console();
    }

    std::vector<host::OutletMessage> info(t_object *obj)
    {
        // Messages left from earlier are thrown away first, so the result holds only what the bang
        // sent.
        host::take_outlets();
        host::send_bang(obj);
        return host::take_outlets();
    }
};

// ------------------------------------------------------------------ floods

// Each flood runs for FLOOD_MS on a receiver of one channel: the console
// gets at most a few lines a second, the first of each kind in its usual
// words, and the count of the held-back ones, also after the flood stops.
struct Flood {
    const char *name;
    bool udp;
    std::string first;   // the first line, in its usual words
    std::string prefix;  // of every line of its kind
    std::string gist;    // of its kind
    // One burst of the flood against the receiver on `port` (a socket
    // made on the first call is kept in *fd); the events it caused.
    long (*burst)(int port, net::Fd *fd, int32_t *count);
};

// Long enough to cross more than one of the limiter's seconds, so that both shown lines and counts
// of held ones turn up.
constexpr int FLOOD_MS = 2500;

// Sends 200 bare tags in one write. With the count starting at 10, the first tag carries 12, which
// is why the expected first line speaks of 12 lost frames; each later tag skips one count.
long counts_jump(int port, net::Fd *fd, int32_t *count)
{
    // The socket is kept from burst to burst, and the count goes on with it, so each tag is
    // compared with the one before it on the same connection.
    if (!*fd) *fd = net::tcp_connect(port);
    // Tags without data, their count two ahead each time: each one a loss.
    std::vector<unsigned char> bytes;
    for (int i = 0; i < 200; i++) {
        *count += 2;
        const std::vector<unsigned char> tag = net::tag_bytes(net::make_tag(STREAM_FLOAT, 0, *count, 0));
        bytes.insert(bytes.end(), tag.begin(), tag.end());
    }
    return net::send_all(fd->get(), bytes) ? 200 : 0;
}

// Five bytes are too few for a tag, so each datagram is one incomplete header.
long short_datagrams(int port, net::Fd *fd, int32_t *)
{
    if (!*fd) *fd = net::udp_connected(port);
    long sent = 0;
    const unsigned char junk[5] = {1, 2, 3, 4, 5};
    // A datagram is taken whole or not at all, so comparing with 5 counts just those that were
    // really sent.
    for (int i = 0; i < 200; i++) sent += send(fd->get(), junk, sizeof junk, 0) == 5;
    return sent;
}

// Two channels to a receiver that was made with one. Each frame counts as one event although it
// travels as two datagrams.
long too_many_channels(int port, net::Fd *fd, int32_t *count)
{
    if (!*fd) *fd = net::udp_connected(port);
    long sent = 0;
    for (int i = 0; i < 50; i++)
        sent += send_frame_udp(fd->get(), net::make_frame(STREAM_16BIT, 2, ++*count, std::vector<float>(2048, 0.f)));
    return sent;
}

// The tag has a channel count the receiver accepts, so the format alone is the cause of the
// refusal. No samples follow it.
long unknown_format(int port, net::Fd *fd, int32_t *count)
{
    if (!*fd) *fd = net::udp_connected(port);
    long sent = 0;
    for (int i = 0; i < 100; i++) {
        const std::vector<unsigned char> tag = net::tag_bytes(net::make_tag(5, 1, ++*count, 0));
        sent += send(fd->get(), tag.data(), tag.size(), 0) == static_cast<ssize_t>(tag.size());
    }
    return sent;
}

// Uses a fresh connection per tag, so neither the kept socket nor the count is needed. Nine
// channels against one outlet make the tag bad.
long reconnect_bad_tags(int port, net::Fd *, int32_t *)
{
    long sent = 0;
    for (int i = 0; i < 5; i++) {
        net::Fd c = net::tcp_connect(port);
        if (!c) continue;
        sent += net::send_all(c.get(), net::tag_bytes(net::make_tag(STREAM_FLOAT, 9, 1, 0)));
        // Waits for the receiver to drop this client before the next one connects. If the old one
        // were still current, the next would be put among the waiting clients and get a different
        // line.
        net::wait_closed(c.get(), 1000);
    }
    return sent;
}

TEST_F(LaninPeer, FloodsWriteAFewLinesASecondAndTellHowManyWereHeld)
{
    const Flood floods[] = {
        {"counts jump on every frame", false, "lanin~: we lost 12 frames", "lanin~: we lost ", "we lost frames",
         counts_jump},
        {"datagrams shorter than a tag", true, "lanin~: got incomplete header tag",
         "lanin~: got incomplete header tag", "incomplete header tag", short_datagrams},
        {"more channels than outlets", true, "lanin~: incoming stream has too many channels (2)",
         "lanin~: incoming stream has too many channels", "too many channels", too_many_channels},
        {"a format that does not play", true, "lanin~: unknown format (5)", "lanin~: unknown format",
         "format not supported", unknown_format},
        {"clients that reconnect with bad tags", false,
         "lanin~: incoming stream has too many channels (9), kicking client",
         "lanin~: incoming stream has too many channels", "too many channels", reconnect_bad_tags},
    };
    // Each flood gets a receiver of its own, so limits and counts of one kind do not carry over to
    // the next.
    for (const Flood &f : floods) {
        SCOPED_TRACE(f.name);
        int port = 0;
        t_object *obj = make_with({}, 1, f.udp, &port);
        ASSERT_TRUE(obj);
        // The flag and the event count are shared with the flood thread, hence atomic. The socket
        // and the frame count belong to that thread alone.
        std::atomic<bool> stop{false};
        std::atomic<long> events{0};
        std::thread flood([&] {
            net::Fd fd;
            int32_t count = 10;
            while (!stop.load()) events += f.burst(port, &fd, &count);
        });
        const auto start = Clock::now();
        // The flood runs on its own thread while this one pumps the receiver, as console lines
        // arrive only through pumping.
        std::vector<Line> lines = console_for(FLOOD_MS);
        stop = true;
        // After the join the event count is final. The comparison with the lines relies on that,
        // and so does destroying the receiver further down.
        flood.join();
        // Until the console has been quiet for longer than the limiter
        // takes to report what it still holds.
        bool counted_after = false;
        // Time of the latest console line. Each new line moves it on, so the wait ends only after
        // two full seconds without one and after at least one count has been seen.
        auto last = Clock::now();
        ASSERT_TRUE(host::pump_until(
            [&] {
                for (const Line &l : host::take_console()) {
                    lines.push_back(l);
                    counted_after = counted_after || held_count(l, f.gist) > 0;
                    last = Clock::now();
                }
                return counted_after && Clock::now() - last > std::chrono::milliseconds(2000);
            },
            15000))
            << testing::PrintToString(lines);

        ASSERT_GT(events.load(), 100) << "the flood ran";
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].text, f.first) << "the first line in its usual words";
        // Lines of this kind that were counted instead of written, and those that were written
        // out.
        long held = 0, shown = 0;
        for (const Line &l : lines) {
            // The count line is tried first. Only a line that is no count of this gist is compared
            // with the prefix, so no line adds to both sums.
            const long n = held_count(l, f.gist);
            if (n > 0)
                held += n;
            else if (l.text.rfind(f.prefix, 0) == 0)
                shown++;
        }
        EXPECT_GT(held, 10) << "most lines were held back and counted";
        // Five kinds' worth a second at the very most, a line and its count
        // each, over the flood and the seconds after it.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count() + 1;
        // Lines of any kind are held to the limiter's overall rate, doubled because a shown line
        // may bring a count line with it. The second added to the elapsed time allows for one
        // begun but not finished.
        EXPECT_LE(static_cast<double>(lines.size()), 2 * RateLimit::TOTAL_PER_SECOND * seconds)
            << testing::PrintToString(lines);
        // A bound for this kind by itself. Over a measured 5 seconds, `seconds` is 6 and at most
        // 12 lines may have been written.
        EXPECT_LE(static_cast<double>(shown), 2 * seconds) << "one line of the kind a second";
        // Only this flood can be checked exactly. Datagrams may be dropped on the way in, so for
        // those the sent number is just an upper guide.
        if (f.burst == counts_jump) {  // TCP loses nothing: every loss is told or counted
            EXPECT_EQ(held + shown, events.load()) << testing::PrintToString(lines);
        }
        // News that was dropped from a full queue would be missing from the counts, so this has to
        // be zero for the sums above to mean anything.
        EXPECT_EQ(rec(obj)->net->news().take_dropped(), 0u) << "the news queue never filled";
        destroy(obj);
    }
}

// ---------------------------------------------------------------- formats

TEST_F(LaninPeer, AFormatThatCannotPlayIsRefusedAtItsTagOnce)
{
    struct Case {
        int format;
        const char *line;
    };
    // The format is shown as a signed byte, so 200 appears as 200 - 256 = -56. The mp3 format has
    // a line of its own, while the others share the "unknown format" wording.
    const Case cases[] = {
        {STREAM_MP3, "lanin~: mp3 format not supported"},
        {200, "lanin~: unknown format (-56)"},
        {0, "lanin~: unknown format (0)"},
        {5, "lanin~: unknown format (5)"},
    };
    for (const Case &c : cases) {
        for (const bool udp : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.line << (udp ? ", udp" : ", tcp"));
            int port = 0;
            t_object *obj = make_with({}, 1, udp, &port);
            ASSERT_TRUE(obj);
            ASSERT_TRUE(host::dsp(obj, 64, 44100));
            host::send(obj, "buffer", {0.01f});
            host::take_console();
            net::Fd peer = udp ? net::udp_connected(port) : connect_client(obj, port);
            // The refused tag announces 1024 bytes, and they do follow it. The receiver has to
            // deal with them without taking them for samples or for a new tag.
            const std::vector<unsigned char> bad = raw_frame(net::make_tag(c.format, 1, 1, 1024), pattern(1024, 1));
            const std::vector<unsigned char> good = net::make_frame(STREAM_FLOAT, 1, 2, ramp(1, 0.5f));
            // Over UDP a bad tag costs only its own frame. The good frame, with the next count,
            // still arrives and is the single one received, and the console has no line about a
            // loss.
            if (udp) {
                ASSERT_TRUE(send_frame_udp(peer.get(), bad));
                ASSERT_TRUE(feed(obj, peer.get(), good)) << "the frame behind it still comes";
                ASSERT_TRUE(host::wait_for_console(c.line, 3000));
                EXPECT_EQ(host::take_console(), (std::vector<Line>{P(c.line)}));
                EXPECT_EQ(frames_received(obj), 1);
            } else {
                // Over TCP the bad tag ends the connection: the client number goes back to 0, the
                // peer sees the close, and the outlet says 0. No frame is counted.
                ASSERT_TRUE(net::send_all(peer.get(), bad));
                ASSERT_TRUE(pump_until([&] { return rec(obj)->client == 0; }));
                EXPECT_TRUE(net::wait_closed(peer.get(), 3000));
                EXPECT_EQ(host::take_console(), (std::vector<Line>{P(c.line), P("lanin~: kicked client!")}));
                EXPECT_EQ(take_outlets(), (std::vector<Out>{{1, "float", {0}}}));
                EXPECT_EQ(frames_received(obj), 0);
            }
            // Nothing of it is stored: its playout says nothing, kicks nothing.
            for (int b = 0; b < 32; b++) ASSERT_TRUE(host::perform(obj));
            // A clock still pending could write or kick later on, after the blocks performed
            // above: 32 of 64 samples, 2048 in all.
            EXPECT_EQ(host::pending_clocks(), 0);
            host::run_clocks();
            host::pump_rounds(100);
            EXPECT_TRUE(host::take_console().empty());
            EXPECT_TRUE(take_outlets().empty());
            destroy(obj);
        }
    }
}

// ---------------------------------------------------------- waiting clients

// A sender that keeps sending frames of one channel until stopped.
class Streamer {
public:
    // The thread starts in the initialiser list and uses fd_ and stop_ at once. That works because
    // members are initialised in the order they are declared, and thread_ is the last of them.
    explicit Streamer(net::Fd fd) : fd_(std::move(fd)), thread_([this] { run(); }) {}
    // The thread has to be joined before the members go, since destroying a std::thread that is
    // still joinable ends the process.
    ~Streamer() { stop(); }
    // May be called more than once, as the second call finds nothing to join. The socket stays
    // open, so the receiver sees a sender that fell silent; destroying the object makes it one
    // that left.
    void stop()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Still valid after stop(), so a test can watch for the receiver closing its end.
    int fd() const { return fd_.get(); }

private:
    void run()
    {
        int32_t count = 0;
        while (!stop_) {
            // Counts go up by one from 1, so the stream has no gaps of its own making. A failed
            // send means the receiver closed the connection, and the thread ends by itself.
            if (!net::send_all(fd_.get(), net::make_frame(STREAM_16BIT, 1, ++count, ramp(1, 0)))) return;
            // One frame each 10 ms at most, which keeps the stream far from looking silent.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The order of these three matters: the thread must come last, so that it starts after the
    // other two exist.
    net::Fd fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Starts each test with one client already streaming, and notes its number and the ring's restart
// count, so that a test can tell whether a second connection disturbed it.
class LaninWaiting : public LaninPeer {
protected:
    void SetUp() override
    {
        LaninPeer::SetUp();
        obj_ = make_with({}, 1, false, &port_);
        ASSERT_TRUE(obj_);
        x_ = rec(obj_);
        net::Fd fd = connect_client(obj_, port_);
        // Read before the socket is handed to the streamer. A changed number later on means that
        // another client was taken.
        first_ = x_->client;
        resets_ = x_->net->ring().resets();
        good_ = std::make_unique<Streamer>(std::move(fd));
        // Some frames must be in before the test begins, so that this client counts as streaming
        // when the next one connects.
        ASSERT_TRUE(pump_until([&] { return frames_received(obj_) > 3; }));
        host::take_console();
    }
    void TearDown() override
    {
        // The sending thread is joined before the base class tears down what it sends to.
        good_.reset();
        LaninPeer::TearDown();
    }
    // The good stream is the one playing: same client, no restart, frames
    // still coming.
    void expect_stream_undisturbed()
    {
        // Looks for at least six further frames from now, so a stream that stopped earlier cannot
        // pass on its old count.
        const int before = frames_received(obj_);
        EXPECT_TRUE(pump_until([&] { return frames_received(obj_) > before + 5; }));
        EXPECT_EQ(x_->client, first_);
        EXPECT_EQ(x_->net->ring().resets(), resets_) << "the stream never started over";
    }

    t_object *obj_ = nullptr;
    t_lanin_tilde *x_ = nullptr;
    int port_ = 0;
    // Client number of the stream made in SetUp. One test sets it anew when it connects another
    // stream.
    uint32_t first_ = 0;
    // The ring's restart count at the same moment; a restart would show even if the client number
    // stayed.
    uint32_t resets_ = 0;
    std::unique_ptr<Streamer> good_;
};

TEST_F(LaninWaiting, AnIdleIntruderLeavesTheStreamPlayingAndIsClosedInTime)
{
    net::Fd intruder = net::tcp_connect(port_);
    ASSERT_TRUE(intruder);
    // Taken once the connect has returned, when the receiver may already have accepted. Its
    // waiting time can thus begin slightly before this, which the 50 ms of slack below allow for.
    const auto since = Clock::now();
    expect_stream_undisturbed();
    EXPECT_TRUE(take_outlets().empty());
    EXPECT_TRUE(host::take_console().empty()) << "no line for a connection that waits";

    // The long limit only keeps a failing test from hanging; the line after it checks that the
    // close did not come too early.
    ASSERT_TRUE(net::wait_closed(intruder.get(), LaninNet::PENDING_MS + 5000));
    EXPECT_GE(Clock::now() - since, std::chrono::milliseconds(LaninNet::PENDING_MS - 50));
    ASSERT_TRUE(host::wait_for_console("closed a waiting", 3000));
    EXPECT_EQ(host::take_console(),
              (std::vector<Line>{P("lanin~: closed a waiting connection from 127.0.0.1 (no tag within 3 s)")}));
    // Checked again, as closing the waiting connection must not touch the current one either.
    expect_stream_undisturbed();
}

TEST_F(LaninWaiting, AWaitingClientIsClosedAtATagThatProvesNoSender)
{
    // Each tag fails for its own reason: two channels for one outlet, a format that does not play,
    // a size of 1000 bytes that does not fit a frame, and no channels at all.
    const t_streamtag tags[] = {net::make_tag(STREAM_FLOAT, 2, 1, 8192), net::make_tag(7, 1, 1, 4096),
                                net::make_tag(STREAM_FLOAT, 1, 1, 1000), net::make_tag(STREAM_FLOAT, 0, 1, 0)};
    for (const t_streamtag &tag : tags) {
        net::Fd intruder = net::tcp_connect(port_);
        ASSERT_TRUE(net::send_all(intruder.get(), net::tag_bytes(tag)));
        // Waiting for each close in turn makes the refusals come one by one, so all four are done
        // before the console is read.
        EXPECT_TRUE(net::wait_closed(intruder.get(), 3000));
    }
    expect_stream_undisturbed();
    host::pump_rounds(100);
    const std::vector<Line> lines = host::take_console();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], P("lanin~: closed a waiting connection from 127.0.0.1 (no valid tag)"));
    // Four refusals in quick succession: the first is written, and the others may appear only as
    // one count.
    EXPECT_LE(lines.size(), 2u) << "one line a second, and the count" << testing::PrintToString(lines);
}

TEST_F(LaninWaiting, AClientWithAValidTagReplacesTheStreamAndKeepsItsBytes)
{
    host::send(obj_, "buffer", {0.01f});
    ASSERT_TRUE(host::dsp(obj_, 64, 44100));
    host::take_console();
    net::Fd second = net::tcp_connect(port_);
    // Its frame in two pieces: the tag waits with it, the rest after it.
    const std::vector<float> samples = ramp(1, 0.25f);
    const std::vector<unsigned char> frame = net::make_frame(STREAM_FLOAT, 1, 1, samples);
    ASSERT_TRUE(net::send_all(second.get(), frame.data(), 10));
    host::pump_rounds(100);
    // The client number must not change yet, although the second connection has already sent
    // something.
    EXPECT_EQ(x_->client, first_) << "a part of a tag proves nothing";
    ASSERT_TRUE(net::send_all(second.get(), frame.data() + 10, frame.size() - 10));
    // A client number of 0 means that nobody is connected, so it is ruled out: the change from old
    // to new client may pass through it.
    ASSERT_TRUE(pump_until([&] { return x_->client != 0 && x_->client != first_; }));
    // The replaced sender is stopped but its socket is kept, so that the receiver's close can be
    // seen on it.
    good_->stop();
    EXPECT_TRUE(net::wait_closed(good_->fd(), 3000));
    EXPECT_EQ(take_outlets(), (std::vector<Out>{{1, "float", {0}}, {1, "float", {1}}}));
    // The count begins again with the new client, for more than three frames were in before.
    // Reaching 1 also shows that the ten bytes sent during the wait were kept, as the frame could
    // not be read without them.
    ASSERT_TRUE(pump_until([&] { return frames_received(obj_) == 1; }));
    EXPECT_EQ(host::take_console(), (std::vector<Line>{P("lanin~: new connection")}));
    // The frame plays as sent.
    x_->playout->follow();
    for (int b = 0; b < FRAME_SAMPLES / 64; b++) {
        ASSERT_TRUE(host::perform(obj_));
        const float *out = host::out(obj_, 0);
        // Compared exactly, since float samples go through without conversion. Sample 5 of block 2
        // is checked against index 2 * 64 + 5 = 133 of what was sent.
        for (int t = 0; t < 64; t++) ASSERT_EQ(out[t], samples[static_cast<size_t>(b * 64 + t)]) << b << " " << t;
    }
}

TEST_F(LaninWaiting, AWaitingClientIsTakenOnceTheStreamIsSilentOrGone)
{
    struct Case {
        const char *name;
        bool close_first;  // the current client goes (a deliberate reconnect) rather than fall silent
    };
    // The silent case uses the stream from SetUp. It ends by letting that stream go, so the second
    // case connects a new one.
    for (const Case c : {Case{"silent", false}, Case{"gone", true}}) {
        SCOPED_TRACE(c.name);
        // Empty only on the second round. The client number is noted anew, or the checks below
        // would compare with a client long gone.
        if (!good_) {
            net::Fd fd = connect_client(obj_, port_);
            first_ = x_->client;
            good_ = std::make_unique<Streamer>(std::move(fd));
            ASSERT_TRUE(pump_until([&] { return frames_received(obj_) > 3; }));
        }
        // This one connects and sends nothing, so it can be taken only because the current client
        // stopped, not because of a tag.
        net::Fd second = net::tcp_connect(port_);
        host::pump_rounds(100);
        EXPECT_EQ(x_->client, first_);
        // Ends the sending and leaves the socket open, which is the silent case. The gone case
        // closes it just below.
        good_->stop();
        const auto last_data = Clock::now();
        if (c.close_first) good_.reset();
        ASSERT_TRUE(pump_until([&] { return x_->client != 0 && x_->client != first_; }, 5000));
        if (!c.close_first) {
            // The silent client has to be given its full time first. The clock was read after the
            // sender's thread had ended, a little later than its last frame, hence the slack.
            EXPECT_GE(Clock::now() - last_data, std::chrono::milliseconds(LaninNet::SILENT_MS - 50));
            EXPECT_TRUE(net::wait_closed(good_->fd(), 3000)) << "the silent one is let go";
            EXPECT_EQ(host::take_console(), (std::vector<Line>{P("lanin~: new connection")}));
        } else {
            host::take_console();  // its EOF
        }
        EXPECT_EQ(take_outlets(), (std::vector<Out>{{1, "float", {0}}, {1, "float", {1}}}));
        const int before = frames_received(obj_);
        // The client taken from the waiting ones must work as a sender too. The frame count is
        // compared with its value just before, so it does not matter whether it started again at
        // zero.
        ASSERT_TRUE(feed(obj_, second.get(), net::make_frame(STREAM_16BIT, 1, 1, ramp(1, 0))));
        EXPECT_EQ(frames_received(obj_), before + 1);
        // Clears the table for the next round: the old sender goes, the second client is kicked,
        // and the lines and messages this causes are thrown away.
        good_.reset();
        host::send(obj_, "kick");
        host::take_console();
        take_outlets();
    }
}

TEST_F(LaninWaiting, ABurstOfConnectionsCostsTheStreamNothing)
{
    constexpr int BURST = 1000;
    std::vector<net::Fd> burst;
    // Connects from a thread of its own while this one pumps and checks the stream. The vector is
    // filled by that thread only and outlives it because of the join below.
    std::thread connector([&] {
        for (int i = 0; i < BURST; i++) {
            // Non-blocking, so a full accept queue cannot hold up the loop. The connect usually
            // returns while still in progress, and its result is of no interest here.
            net::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
            // Kept open, so that the connections pile up as waiting ones and do not end by
            // themselves.
            burst.push_back(std::move(fd));
        }
    });
    const auto until = Clock::now() + std::chrono::seconds(2);
    int before = frames_received(obj_);
    while (Clock::now() < until) {
        expect_stream_undisturbed();
        // Measured from the last round, so each pass has to bring frames of its own.
        EXPECT_GT(frames_received(obj_), before);
        before = frames_received(obj_);
    }
    connector.join();
    expect_stream_undisturbed();
    host::pump_rounds(LaninNet::PENDING_MS + 500);  // the last ones time out
    expect_stream_undisturbed();
    const std::vector<Line> lines = host::take_console();
    // None of the burst may be taken as the client, as none of them sent a tag.
    EXPECT_EQ(count_text(lines, "lanin~: new connection"), 0u);
    // A bound far below the thousand connections: the lines about closed ones are limited like any
    // other.
    EXPECT_LE(lines.size(), 30u) << testing::PrintToString(lines);
    EXPECT_TRUE(take_outlets().empty());
    EXPECT_EQ(x_->net->news().take_dropped(), 0u);
}

// -------------------------------------------------------------- who may send

TEST_F(LaninPeer, TheAllowListRefusesOtherHostsAndCountsThem)
{
    struct Case {
        std::vector<host::Atom> allow;
        bool from_one_allowed, from_two_allowed;
        std::string said;
    };
    // A list with just the second address, a list with the first and a stranger, and an empty
    // list, which lets anyone send.
    const Case cases[] = {
        {{"127.0.0.2"}, false, true, "lanin~: only these hosts may send: 127.0.0.2"},
        {{"127.0.0.1", "127.0.0.3"}, true, false, "lanin~: only these hosts may send: 127.0.0.1 127.0.0.3"},
        {{}, true, true, "lanin~: any host may send"},
    };
    for (const bool udp : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << (udp ? "udp " : "tcp ") << c.said);
            int port = 0;
            t_object *obj = make_with({}, 1, udp, &port);
            ASSERT_TRUE(obj);
            host::send(obj, "allow", c.allow);
            EXPECT_EQ(host::take_console(), (std::vector<Line>{P(c.said)}));
            host::pump_rounds(50);  // the network thread takes the list
            int refused = 0;
            for (const char *from : {"127.0.0.1", "127.0.0.2"}) {
                SCOPED_TRACE(from);
                // The part before the last number is eight characters long, so index 8 is the
                // digit in which the two addresses differ.
                const bool allowed = from[8] == '1' ? c.from_one_allowed : c.from_two_allowed;
                const std::string line = std::string("lanin~: refused a ") + (udp ? "datagram" : "connection") +
                                         " from " + from + " (not in the allow list)";
                if (udp) {
                    net::Fd peer = udp_to("127.0.0.1", port, from);
                    ASSERT_TRUE(peer);
                    const int before = frames_received(obj);
                    const std::vector<unsigned char> frame = net::make_frame(STREAM_16BIT, 1, 1, ramp(1, 0));
                    if (allowed) {
                        ASSERT_TRUE(feed(obj, peer.get(), frame));
                    } else {
                        ASSERT_TRUE(send_frame_udp(peer.get(), frame));
                        // The tag and the samples arrive as separate datagrams, and both are
                        // refused and counted.
                        refused += 2;
                        ASSERT_TRUE(pump_until([&] { return lanin_tilde_refused(rec(obj)) == static_cast<uint32_t>(refused); }));
                        EXPECT_EQ(frames_received(obj), before);
                    }
                } else {
                    net::Fd peer = tcp_connect_to("127.0.0.1", port, from);
                    ASSERT_TRUE(peer);
                    if (allowed) {
                        ASSERT_TRUE(pump_until([&] { return rec(obj)->client != 0; }));
                        // A connection that was accepted might still be closed a moment later, so
                        // it is watched for a while.
                        EXPECT_TRUE(net::stays_quiet(peer.get(), 100));
                        // Leaves no current client behind, so the next address is judged as a
                        // first connection and not as a waiting one.
                        host::send(obj, "kick");
                    } else {
                        refused++;
                        EXPECT_TRUE(net::wait_closed(peer.get(), 3000));
                        // The count is waited for, as it need not be up to date at the moment the
                        // peer sees the close.
                        ASSERT_TRUE(pump_until([&] { return lanin_tilde_refused(rec(obj)) == static_cast<uint32_t>(refused); }));
                    }
                }
                if (!allowed) {
                    EXPECT_TRUE(host::wait_for_console(line, 3000));
                }
                host::pump_rounds(50);
                const std::vector<Line> lines = host::take_console();
                if (!allowed) {
                    // Exactly one line, also for UDP where two datagrams were refused: the second
                    // is held back by the limiter.
                    EXPECT_EQ(count_text(lines, line), 1u) << testing::PrintToString(lines);
                }
                take_outlets();
            }
            // bang ends in the count once a list was set; print says it.
            const std::vector<host::OutletMessage> out = info(obj);
            ASSERT_FALSE(out.empty());
            // With an empty list and nothing refused, the message is left out. Any list that was
            // set brings it, even with a count of 0.
            if (c.allow.empty() && refused == 0) {
                EXPECT_NE(out.back().selector, "refused");
            } else {
                EXPECT_EQ(out.back().selector, "refused");
                EXPECT_EQ(out.back().atoms, (std::vector<host::Atom>{refused}));
            }
            host::send(obj, "print");
            const std::vector<Line> printed = host::take_console();
            // The number is followed by the plural in each case, so one refused TCP connection
            // reads "1 connections" and one refused UDP frame reads "2 datagrams".
            const std::string count_line = "lanin~: " + std::to_string(refused) +
                                           (udp ? " datagrams from hosts not allowed were dropped"
                                                : " connections from hosts not allowed were refused");
            EXPECT_EQ(count_text(printed, count_line), c.allow.empty() && refused == 0 ? 0u : 1u)
                << testing::PrintToString(printed);
            destroy(obj);
        }
    }
}

TEST_F(LaninPeer, AllowedNamesAreLookedUpOffTheSchedulerThread)
{
    int port = 0;
    t_object *obj = make_with({}, 1, false, &port);
    ASSERT_TRUE(obj);
    // One name that the system knows and one that cannot exist, as the ".invalid" ending is
    // reserved for that. Both go to the real resolver.
    host::send(obj, "allow", {"localhost", "no-such-host.invalid"});
    // The list is echoed at once with the names as they were given; what they resolve to follows
    // later from the lookup.
    EXPECT_EQ(host::take_console(),
              (std::vector<Line>{P("lanin~: only these hosts may send: localhost no-such-host.invalid")}));
    ASSERT_TRUE(host::wait_for_console("cannot resolve", 10000));
    const std::vector<Line> lines = host::take_console();
    EXPECT_EQ(count_text(lines, "lanin~: allow: localhost is 127.0.0.1"), 1u) << testing::PrintToString(lines);
    // The failure comes last and as an error, so waiting for it above means the line for the other
    // name is already in.
    EXPECT_EQ(lines.back(), E("lanin~: allow: cannot resolve no-such-host.invalid"));
    host::pump_rounds(50);
    // Without a given source, a connection to loopback comes from the address that "localhost"
    // stands for, so this shows that the looked-up name took effect.
    net::Fd ok = tcp_connect_to("127.0.0.1", port);
    ASSERT_TRUE(pump_until([&] { return rec(obj)->client != 0; }));
    net::Fd other = tcp_connect_to("127.0.0.1", port, "127.0.0.2");
    EXPECT_TRUE(net::wait_closed(other.get(), 3000));
    // A new list while names are still looked up drops the old lookup.
    host::send(obj, "allow", {"localhost"});
    host::send(obj, "allow");
    // The receiver is destroyed straight after the two messages, possibly with a lookup still
    // under way, and that must work too.
    destroy(obj);
}

TEST_F(LaninPeer, BindListensOnOneInterfaceOnly)
{
    for (const bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        int port = 0;
        std::vector<Line> console;
        t_object *obj = make_with({"-bind", "127.0.0.1"}, 1, udp, &port, &console);
        ASSERT_TRUE(obj);
        EXPECT_EQ(console, (std::vector<Line>{P("listening to port number " + std::to_string(port)),
                                              P("lanin~: listening on 127.0.0.1 only")}));
        // 127.0.0.2 is loopback too, but not the address bound.
        auto reaches = [&](const char *addr) {
            if (!udp) {
                net::Fd c = tcp_connect_to(addr, port);
                // With nothing listening on that address, the kernel refuses the connect at once,
                // so no wait is needed to see it.
                if (!c) return false;
                EXPECT_TRUE(pump_until([&] { return rec(obj)->client != 0; }));
                // Frees the place again, so the next call starts without a client.
                host::send(obj, "kick");
                host::take_console();
                take_outlets();
                return true;
            }
            net::Fd peer = udp_to(addr, port, "127.0.0.1");
            const int before = frames_received(obj);
            // The result is not checked, because sending to a port where nobody listens may fail
            // on the second datagram with the error caused by the first.
            send_frame_udp(peer.get(), net::make_frame(STREAM_16BIT, 1, 1, ramp(1, 0)));
            // A frame to 127.0.0.1 behind it: once that one is in, the first
            // would have been too.
            net::Fd mark = udp_to("127.0.0.1", port, "127.0.0.1");
            send_frame_udp(mark.get(), net::make_frame(STREAM_16BIT, 1, 2, ramp(1, 0)));
            EXPECT_TRUE(pump_until([&] { return frames_received(obj) >= before + 1; }));
            host::pump_rounds(50);
            // Two more frames mean that the probe and the marker both arrived; one more is the
            // marker alone. The marker has the next count, so the pair looks like one steady
            // stream.
            return frames_received(obj) == before + 2;
        };
        EXPECT_FALSE(reaches("127.0.0.2"));
        // For UDP this is already covered, as each call waits for its marker frame to that same
        // address.
        if (!udp) {
            EXPECT_TRUE(reaches("127.0.0.1"));
        }
        host::send(obj, "print");
        EXPECT_EQ(count_text(host::take_console(), "lanin~: listening on 127.0.0.1 only"), 1u);

        // Without an address, "bind" goes back to every interface. The port stays the same
        // throughout.
        host::send(obj, "bind");
        EXPECT_EQ(host::take_console(), (std::vector<Line>{P("listening to port number " + std::to_string(port)),
                                                           P("lanin~: listening on every interface")}));
        EXPECT_TRUE(reaches("127.0.0.2"));
        host::send(obj, "bind", {"127.0.0.1"});
        EXPECT_EQ(host::take_console(), (std::vector<Line>{P("listening to port number " + std::to_string(port)),
                                                           P("lanin~: listening on 127.0.0.1 only")}));
        EXPECT_FALSE(reaches("127.0.0.2"));

        // An address that will not do leaves the socket as it was.
        host::send(obj, "bind", {"nowhere"});
        EXPECT_EQ(host::take_console(),
                  (std::vector<Line>{E("lanin~: bind: nowhere is no IPv4 address of this machine (e.g. 127.0.0.1)")}));
        host::send(obj, "bind", {"192.0.2.1"});  // no interface of this machine
        const std::vector<Line> lines = host::take_console();
        EXPECT_EQ(count_text(lines, "lanin~: failed to create listening socket"), 1u) << testing::PrintToString(lines);
        EXPECT_EQ(lines.back(), E(std::string("lanin~: ") + (udp ? "UDP" : "TCP") + " port " + std::to_string(port) +
                                  ", still listening to port number " + std::to_string(port)))
            << "the old socket is kept";
        // Whole lines are compared, so the error that ends in "still listening to port number" is
        // not counted here. A plain line would mean the socket had been opened again.
        EXPECT_EQ(count_text(lines, "listening to port number " + std::to_string(port)), 0u)
            << "the old socket was let go and taken again";
        EXPECT_EQ(rec(obj)->port, port);
        EXPECT_FALSE(reaches("127.0.0.2"));
        destroy(obj);
    }
}


// An address that cannot be bound is found out before the old socket is
// touched: the connected sender streams on, whether the old socket was on
// one interface or on all of them.
TEST_F(LaninPeer, ABindThatFailsKeepsTheConnectedSender)
{
    for (const bool one : {true, false}) {
        SCOPED_TRACE(one ? "on 127.0.0.1" : "on every interface");
        int port = 0;
        // Both branches need the same type for the conditional, hence the vectors spelled out.
        t_object *obj = make_with(one ? std::vector<host::Atom>{"-bind", "127.0.0.1"} : std::vector<host::Atom>{}, 1,
                                  false, &port);
        ASSERT_TRUE(obj);
        net::Fd sender = tcp_connect_to("127.0.0.1", port);
        ASSERT_TRUE(pump_until([&] { return rec(obj)->client != 0; }));
        // A frame goes through first, so the failing "bind" meets a sender that is really
        // streaming.
        ASSERT_TRUE(feed(obj, sender.get(), net::make_frame(STREAM_FLOAT, 1, 1, ramp(1, 0))));
        const uint32_t client = rec(obj)->client;
        take_outlets();
        host::take_console();

        host::send(obj, "bind", {"192.0.2.1"});
        const std::vector<Line> lines = host::take_console();
        EXPECT_EQ(count_text(lines, "lanin~: failed to create listening socket"), 1u) << testing::PrintToString(lines);
        EXPECT_EQ(rec(obj)->client, client);
        // The stored address is in network byte order and must still be the one from creation.
        EXPECT_EQ(rec(obj)->bind_addr, one ? htonl(INADDR_LOOPBACK) : htonl(INADDR_ANY));
        host::pump_rounds(50);
        EXPECT_TRUE(take_outlets().empty()) << "the connection outlet said 0";
        EXPECT_TRUE(net::stays_quiet(sender.get(), 20)) << "the sender was closed";
        // Carries the count after the first frame, so it fits on to the same stream.
        EXPECT_TRUE(feed(obj, sender.get(), net::make_frame(STREAM_FLOAT, 1, 2, ramp(1, 0))))
            << "the stream goes on";
        destroy(obj);
    }
}

// Not listening ("listen 0"), "bind" checks its address all the same: one
// that cannot be bound is refused and the one before kept for later.
TEST_F(LaninPeer, BindWhileNotListeningIsCheckedAndKeptForLater)
{
    int port = 0;
    t_object *obj = make_with({}, 1, false, &port);
    ASSERT_TRUE(obj);
    host::send(obj, "listen", {0});
    host::take_console();
    struct Case {
        const char *addr;
        bool taken;
        const char *line;  // the last
    };
    // The order matters: a failure with no address chosen before, then a success, then a failure
    // that must leave the chosen address alone.
    const Case cases[] = {
        {"192.0.2.1", false, "lanin~: cannot listen on 192.0.2.1 here, still not listening"},
        {"127.0.0.1", true, "lanin~: will listen on 127.0.0.1 only"},
        {"192.0.2.7", false, "lanin~: cannot listen on 192.0.2.7 here, still not listening"},
    };
    // The address expected to be stored, in network byte order. It changes only when a case is
    // taken and is carried from one case to the next.
    uint32_t want = htonl(INADDR_ANY);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        host::send(obj, "bind", {c.addr});
        const std::vector<Line> lines = host::take_console();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().text, c.line) << testing::PrintToString(lines);
        EXPECT_EQ(lines.back().kind, c.taken ? Line::post : Line::error);
        if (c.taken) inet_pton(AF_INET, c.addr, &want);
        EXPECT_EQ(rec(obj)->bind_addr, want);
    }
    // Listening again, on the address kept.
    host::send(obj, "listen", {port});
    EXPECT_EQ(host::take_console(), (std::vector<Line>{P("listening to port number " + std::to_string(port)),
                                                       P("lanin~: listening on 127.0.0.1 only")}));
    // This is loopback as well but not the address kept, so the connect has to fail.
    net::Fd other = tcp_connect_to("127.0.0.2", port);
    EXPECT_FALSE(other);
    destroy(obj);
}

// A list with anything in it that cannot name a host is refused whole,
// with a line naming the first and a count of the others: who may send
// stays as it was (a list left short would refuse the hosts meant).
TEST_F(LaninPeer, AnAllowWithSomethingThatIsNoHostIsRefusedWhole)
{
    struct Case {
        std::vector<host::Atom> args;
        std::vector<Line> console;
    };
    const std::string no = " is no host name or address";
    // Numbers from 1 to 1000, none of which can name a host: the first is named in the error and
    // the other 999 are counted.
    std::vector<host::Atom> floods;
    for (int i = 0; i < 1000; i++) floods.push_back(i + 1);
    // Covers bare numbers, numbers given as text, incomplete or out-of-range addresses, and names
    // with characters no host name has. In the second case a good address stands before the bad
    // atom, which shows that good entries are not taken over either.
    const Case cases[] = {
        {{5}, {E("lanin~: allow: 5" + no)}},
        {{"127.0.0.3", 5}, {E("lanin~: allow: 5" + no)}},
        {{"1.2.3"}, {E("lanin~: allow: 1.2.3" + no)}},
        {{"300.1.1.1"}, {E("lanin~: allow: 300.1.1.1" + no)}},
        {{"17"}, {E("lanin~: allow: 17" + no)}},
        {{"-x"}, {E("lanin~: allow: -x" + no)}},
        {{"host/1", "a b", "ok.example"}, {E("lanin~: allow: host/1" + no),
                                          E("lanin~: allow: and 1 more that are no host name or address")}},
        {floods, {E("lanin~: allow: 1" + no), E("lanin~: allow: and 999 more that are no host name or address")}},
    };
    // Tried with and without a list in force, as "stays as it was" means something different for
    // each.
    for (const bool listed : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << (listed ? "a list set, " : "anyone, ") << c.args.size() << " atoms, "
                                            << testing::PrintToString(c.args[0]));
            int port = 0;
            t_object *obj = make_with({}, 1, false, &port);
            ASSERT_TRUE(obj);
            if (listed) host::send(obj, "allow", {"127.0.0.1"});
            host::take_console();
            host::send(obj, "allow", c.args);
            std::vector<Line> want = c.console;
            want.push_back(E("lanin~: allow refused: who may send stays as it was"));
            EXPECT_EQ(host::take_console(), want);
            EXPECT_EQ(rec(obj)->allow_on, listed ? 1 : 0);
            EXPECT_EQ(rec(obj)->allow_count, listed ? 1 : 0);
            // Accepted in both situations: either anyone may send, or the list from before names
            // this address. Had the good entry of the second case been taken over, this client
            // would be refused.
            net::Fd c1 = tcp_connect_to("127.0.0.1", port);
            EXPECT_TRUE(pump_until([&] { return rec(obj)->client != 0; })) << "127.0.0.1 may send";
            destroy(obj);
            host::take_console();
            take_outlets();
        }
    }
}

// Many names that are not found make one line, with their count.
TEST_F(LaninPeer, ManyNamesNotFoundMakeOneLine)
{
    int port = 0;
    t_object *obj = make_with({}, 1, false, &port);
    ASSERT_TRUE(obj);
    std::vector<host::Atom> names;
    // The ".test" ending makes the wrapped lookup fail at once, so no real resolver is asked a
    // thousand times.
    for (int i = 0; i < 1000; i++) names.push_back("n" + std::to_string(i) + ".test");
    host::send(obj, "allow", names);
    std::vector<Line> lines = host::take_console();
    // The list holds 64 names, n0 to n63, so n64 is the first one left out.
    EXPECT_EQ(count_text(lines, "lanin~: allow: at most 64 hosts, n64.test and after left out"), 1u)
        << testing::PrintToString(lines);
    ASSERT_TRUE(host::wait_for_console("cannot resolve", 10000));
    // Leaves time for further lines to arrive, or a second "cannot resolve" could come after the
    // check.
    host::pump_rounds(100);
    lines = host::take_console();
    size_t unresolved = 0;
    for (const Line &l : lines) unresolved += l.text.find("cannot resolve") != std::string::npos;
    EXPECT_EQ(unresolved, 1u) << testing::PrintToString(lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].kind, Line::error);
    // Only the beginning is compared: the number of names and the first few, in the order they
    // were given.
    EXPECT_EQ(lines[0].text.rfind("lanin~: allow: cannot resolve 64 names: n0.test n1.test n2.test", 0), 0u)
        << lines[0].text;
    destroy(obj);
}

// A resolver that never answers: each "allow" of a name replaces the last,
// and the lookups in flight stay one or two, not one each; once they end,
// the newest list is looked up and nothing of the others is said.
TEST_F(LaninPeer, AllowsWhileALookupHangsHoldTwoLookupsAtMost)
{
    {
        // Set before any name is sent, so the first lookup is sure to hang. The peak starts from 0
        // again for this test.
        std::lock_guard<std::mutex> lock(hang_mutex);
        hang_released = false;
        most_hanging = 0;
    }
    int port = 0;
    t_object *obj = make_with({}, 1, false, &port);
    ASSERT_TRUE(obj);
    // The first is in its lookup; those after it are given up before or in theirs.
    host::send(obj, "allow", {"first.hang"});
    // The first lookup has to be stuck inside the resolver before it is replaced. Otherwise it
    // might be given up before it started, and nothing would hang.
    ASSERT_TRUE(pump_until([] {
        std::lock_guard<std::mutex> lock(hang_mutex);
        return hanging == 1;
    }));
    for (int i = 0; i < 300; i++) host::send(obj, "allow", {"n" + std::to_string(i) + ".hang"});
    // The newest list has a name that can be resolved, so its line shows which list was looked up
    // in the end.
    host::send(obj, "allow", {"localhost"});
    host::pump_rounds(200);
    {
        std::lock_guard<std::mutex> lock(hang_mutex);
        // Of the 302 lists sent, no more than two may have had a lookup waiting at the same time.
        EXPECT_LE(most_hanging, 2) << "lookups in flight";
        hang_released = true;
    }
    EXPECT_LE(lookups_running(), 2);
    // Wakes all waiting lookups, as there may be two. The flag was changed under the mutex, so
    // none can miss it between its test and its wait.
    hang_cv.notify_all();
    ASSERT_TRUE(host::wait_for_console("lanin~: allow: localhost is 127.0.0.1", 10000));
    const std::vector<Line> lines = host::take_console();
    // The released lookups do end in failure, but their lists were replaced, so nothing may be
    // said of them.
    for (const Line &l : lines) EXPECT_EQ(l.text.find("cannot resolve"), std::string::npos) << l.text;
    // The threads have to end by themselves once the resolver answers, before the receiver is
    // destroyed.
    EXPECT_TRUE(pump_until([] { return lookups_running() == 0; }, 5000));
    destroy(obj);
}

}  // namespace
