// Shared fixture of the lanout~ unit tests: the class set up once in the
// host double, senders driven block by block, loopback peers on ports the
// system hands out, and views of what came out of the double.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host_double.h"
#include "host_views.h"
#include "loopback.h"
#include "stream_format.h"

using namespace lanaudio;

namespace txtest {

using host::E;
using host::Line;
using host::Out;
using host::P;

// Runs lanout_tilde_setup once for the test binary (with the host lock, as
// the host loads plug-ins) and returns what it posted.
const std::vector<Line> &setup_lines();

inline Out conn(float v) { return {0, "float", {v}}; }

// Connection workers of this process still running (they name themselves).
int workers_running();
// Those and the send threads that have not ended yet.
int threads_running();
// Descriptors open in this process.
int open_fds();

// Reads and checks every frame that arrives on any client of a TCP
// listener, on a thread of its own, until stopped.
class DrainPeer {
public:
    DrainPeer();
    ~DrainPeer();
    int port() const { return port_; }
    int connections() const { return connections_.load(); }
    int frames() const { return frames_.load(); }
    // Tags that were not well-formed, or counts that skipped on one connection.
    std::vector<std::string> faults() const;
    void stop();

private:
    void run();
    net::Fd listener_;
    int port_ = 0;
    int stop_pipe_[2] = {-1, -1};
    std::atomic<int> connections_{0}, frames_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> faults_;
    std::thread thread_;
};

class SenderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // [lanout~ args...]; destroyed at the end of the test unless destroy()ed.
    t_object *make(const std::vector<host::Atom> &args = {});
    void destroy(t_object *x);

    // Console lines seen so far (collected from the double as they come).
    const std::vector<Line> &console();
    std::vector<Line> take_console();
    // Waits for a line containing text, pumping polls and clocks.
    bool wait_line(const std::string &text, int timeout_ms = 5000);
    // The same without running clocks: for the moment between a worker's
    // report and the clock tick that announces it.
    bool wait_line_no_clocks(const std::string &text, int timeout_ms = 5000);

    std::vector<Out> take_outlets();
    // Pumps until `count` outlet messages have come (or the time is up) and
    // takes them all.
    std::vector<Out> wait_outlets(size_t count, int timeout_ms = 5000);

    // "connect localhost port" to a TCP listener: waits for the worker's
    // report and the announcement, and returns the accepted peer.
    net::Fd connect_tcp(t_object *x, int listen_fd, int port);

    // Runs the perform routine `blocks` times.
    void perform(t_object *x, int blocks);
    // Fills inlet c with value(t) for the instants of block b of a frame.
    template <typename F>
    void fill(t_object *x, int c, int n, int b, F value)
    {
        float *in = host::in(x, c);
        for (int j = 0; j < n; j++) in[j] = value(b * n + j);
    }

private:
    void collect();
    std::vector<Line> console_;
    std::vector<Out> outlets_;
    std::vector<t_object *> objects_;
};

}  // namespace txtest
