/*
 * Drives lanout~ senders in the host double and watches both ends of their connections. What a
 * sender posts or sends out is moved by collect() from the double into the fixture's own lists,
 * and the waiting and taking calls work on those lists. DrainPeer is the far end: its own thread
 * accepts clients, cuts their bytes into frames and checks each one, sharing atomic counters and a
 * mutex-guarded fault list with the test. Teardown destroys the senders first, then waits for
 * their threads, then has the double checked.
 */
#include "sender_test.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "lanout_tilde.h"

using namespace lanaudio;

namespace txtest {

const std::vector<Line> &setup_lines()
{
    static const std::vector<Line> lines = [] {
        std::vector<Line> setup;
        {
            // The lock lives only in this inner block, so it is gone before the sender below is
            // created.
            host::Locked l;
            lanout_tilde_setup();
            setup = host::take_console();
        }
        // The first sender starts a send thread, which stays with its
        // descriptors for the process's life: one made and gone here puts
        // them into every test's baseline.
        host::destroy(host::create("lanout~", {1}));
        // Drops what that short-lived sender posted, so the result holds the setup's lines alone.
        host::take_console();
        return setup;
    }();
    return lines;
}

int workers_running()
{
    return net::threads_named("lanout~ connect");
}

int threads_running()
{
    return workers_running() + SendChannel::alive();
}

// The count includes the descriptor opendir itself holds, so compare two results rather than read
// one as exact.
int open_fds()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

// ------------------------------------------------------------- DrainPeer

DrainPeer::DrainPeer()
{
    listener_ = net::tcp_listener(&port_, 16);
    if (pipe(stop_pipe_) != 0) ADD_FAILURE() << "pipe failed";
    // Started last, because run() uses the listener and the pipe from its first turn.
    thread_ = std::thread(&DrainPeer::run, this);
}

// The thread must be joined before the pipe closes, since run() polls its read end.
DrainPeer::~DrainPeer()
{
    stop();
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
}

// A second call does nothing, so a test may stop the peer early and still let the destructor run.
void DrainPeer::stop()
{
    if (!thread_.joinable()) return;
    const char c = 0;
    if (write(stop_pipe_[1], &c, 1) != 1) ADD_FAILURE() << "could not stop the peer";
    thread_.join();
}

std::vector<std::string> DrainPeer::faults() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return faults_;
}

void DrainPeer::run()
{
    // Per client: the bytes of the frame under way, and the last count seen.
    struct Client {
        net::Fd fd;
        std::vector<unsigned char> buf;
        int32_t last_count = 0;
    };
    std::map<int, Client> clients;
    auto fault = [this](std::string what) {
        std::lock_guard<std::mutex> g(mutex_);
        faults_.push_back(std::move(what));
    };
    for (;;) {
        // Rebuilt every turn because clients come and go; entries from index 2 on are the clients.
        std::vector<pollfd> fds = {{stop_pipe_[0], POLLIN, 0}, {listener_.get(), POLLIN, 0}};
        for (auto &[fd, c] : clients) fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 1000) < 0) continue;
        // Looked at before any client, so bytes still waiting in the sockets at a stop are neither
        // counted nor checked.
        if (fds[0].revents) return;
        if (fds[1].revents) {
            net::Fd c = net::accept_one(listener_.get(), 0);
            if (c) {
                const int fd = c.get();
                // The number was read before the move, which leaves c without it. The new client
                // is not in fds yet and is first polled on the next turn.
                clients[fd].fd = std::move(c);
                connections_++;
            }
        }
        for (size_t i = 2; i < fds.size(); i++) {
            if (!fds[i].revents) continue;
            Client &c = clients[fds[i].fd];
            unsigned char chunk[65536];
            const ssize_t n = recv(fds[i].fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                clients.erase(fds[i].fd);  // a frame cut short by a close is fine
                continue;
            }
            c.buf.insert(c.buf.end(), chunk, chunk + n);
            // Take every complete frame off the front.
            while (c.buf.size() >= sizeof(t_streamtag)) {
                t_streamtag tag;
                // Converting a copy leaves the buffered bytes in wire order, so the tag of an
                // incomplete frame can be read again after the next recv.
                memcpy(&tag, c.buf.data(), sizeof tag);
                stream_tag_to_host(&tag);
                const bool known = tag.format == STREAM_FLOAT || tag.format == STREAM_16BIT ||
                                   tag.format == STREAM_8BIT;
                // Frames of any length; without channels, the tag alone.
                const bool sized = tag.channels == 0
                                       ? tag.framesize == 0
                                       : stream_frame_length(tag.framesize, tag.channels, tag.format) != 0;
                if (tag.byteorder != 1 || !known || tag.channels < 0 || tag.channels > 32 || !sized) {
                    fault("malformed tag: format " + std::to_string(tag.format) + " channels " +
                          std::to_string(tag.channels) + " framesize " +
                          std::to_string(tag.framesize));
                    // This destroys the Client that c refers to, so the loop must be left without
                    // touching c again.
                    clients.erase(fds[i].fd);
                    break;
                }
                const size_t whole = sizeof tag + static_cast<size_t>(tag.framesize);
                if (c.buf.size() < whole) break;
                // Zero means no count seen yet, so a connection may start at any number. After 5,
                // a 7 is reported as "count 7 after 5", and checking goes on from 7.
                if (c.last_count != 0 && tag.count != c.last_count + 1)
                    fault("count " + std::to_string(tag.count) + " after " +
                          std::to_string(c.last_count));
                c.last_count = tag.count;
                c.buf.erase(c.buf.begin(), c.buf.begin() + static_cast<long>(whole));
                frames_++;
            }
        }
    }
}

// ------------------------------------------------------------ SenderTest

void SenderTest::SetUp()
{
    setup_lines();
    host::take_console();
    host::take_outlets();
}

void SenderTest::TearDown()
{
    for (t_object *x : objects_) host::destroy(x);
    objects_.clear();
    // No worker and no send thread may outlive its test.
    EXPECT_TRUE(host::pump_until([] { return threads_running() == 0; }, 10000))
        << "connection workers or send threads still running";
    host::check_clean();
}

// A failed create returns null and is not recorded, so teardown has only real objects to destroy.
t_object *SenderTest::make(const std::vector<host::Atom> &args)
{
    t_object *x = host::create("lanout~", args);
    if (x) objects_.push_back(x);
    return x;
}

void SenderTest::destroy(t_object *x)
{
    // Forgotten first, or TearDown would destroy it a second time.
    std::erase(objects_, x);
    host::destroy(x);
}

void SenderTest::collect()
{
    for (Line &l : host::take_console()) console_.push_back(std::move(l));
    for (host::OutletMessage &m : host::take_outlets())
        outlets_.push_back({m.outlet, m.selector, std::move(m.atoms)});
}

const std::vector<Line> &SenderTest::console()
{
    collect();
    return console_;
}

std::vector<Line> SenderTest::take_console()
{
    collect();
    return std::exchange(console_, {});
}

std::vector<Out> SenderTest::take_outlets()
{
    collect();
    return std::exchange(outlets_, {});
}

// On a timeout the result is shorter than count, and it can also be longer, so callers should
// check its size.
std::vector<Out> SenderTest::wait_outlets(size_t count, int timeout_ms)
{
    host::pump_until(
        [&] {
            collect();
            return outlets_.size() >= count;
        },
        timeout_ms);
    return take_outlets();
}

namespace {
bool has_line(const std::vector<Line> &lines, const std::string &text)
{
    for (const Line &l : lines)
        if (l.text.find(text) != std::string::npos) return true;
    return false;
}
}  // namespace

// Matches part of a line, including one collected earlier and not yet taken.
bool SenderTest::wait_line(const std::string &text, int timeout_ms)
{
    return host::pump_until([&] { return has_line(console(), text); }, timeout_ms);
}

bool SenderTest::wait_line_no_clocks(const std::string &text, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!has_line(console(), text)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Returns with the console and outlet lists emptied, so a test sees only what follows the
// connection. A failed wait is recorded but does not stop the test, and the peer may then be
// invalid.
net::Fd SenderTest::connect_tcp(t_object *x, int listen_fd, int port)
{
    host::send(x, "connect", {"localhost", port});
    net::Fd peer = net::accept_one(listen_fd, 5000);
    EXPECT_TRUE(peer) << "the sender did not connect";
    EXPECT_TRUE(wait_line("lanout~: connected host localhost on port " + std::to_string(port)));
    EXPECT_TRUE(host::pump_until(
        [&] {
            collect();
            for (const Out &o : outlets_)
                if (o == conn(1)) return true;
            return false;
        },
        5000));
    take_console();
    take_outlets();
    return peer;
}

void SenderTest::perform(t_object *x, int blocks)
{
    // A failed assertion leaves this helper only; the calling test goes on.
    for (int i = 0; i < blocks; i++) ASSERT_TRUE(host::perform(x));
}

}  // namespace txtest
