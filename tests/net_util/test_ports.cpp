// The ports tests listen on: kept out of the kernel's own range, never
// handed to two tests at once, and a plain failure when none can be had.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "loopback.h"
#include "pd_process.h"
#include "ports.h"

namespace {

// gtest's own check that a text holds another, with both in the message.
testing::AssertionResult holds(const std::string &text, const std::string &part)
{
    if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "\"" << text << "\" lacks \"" << part << "\"";
}

bool kept_off(int port)
{
    for (const net::PortRange &r : net::kernel_ports())
        if (r.holds(port)) return true;
    return false;
}

int open_descriptors()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (const dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// A lock file of their own, so that these pools and this process's
// test_port (or another run of this test) never meet.
class OwnLockFile {
public:
    ~OwnLockFile() { unlink(path.c_str()); }
    const std::string path = "/tmp/lanaudio-test-ports-selftest-" + std::to_string(getpid()) + ".lock";
};

// Every way a test gets a port: none comes from the kernel's range, where
// any connect on the machine may take it as its local port between the
// pick and the bind, and no two are the same.
TEST(TestPorts, EveryPickerGivesPortsOutsideTheKernelsRangeAndNeverOneTwice)
{
    struct Picker {
        const char *name;
        std::function<int()> pick;
    };
    // Sockets that stay open, as a test's listeners would.
    std::vector<net::Fd> open;
    const Picker pickers[] = {
        {"net::closed_port", [] { return net::closed_port(); }},
        {"net::test_port", [] { return net::test_port(); }},
        {"net::tcp_listener", [&] {
             int p = 0;
             open.push_back(net::tcp_listener(&p));
             return open.back() ? p : -1;
         }},
        {"net::udp_bound", [&] {
             int p = 0;
             open.push_back(net::udp_bound(&p));
             return open.back() ? p : -1;
         }},
        {"pdtest::free_port", [] { return pdtest::free_port(); }},
        {"pdtest::free_ports", [] { return pdtest::free_ports(3).back(); }},
    };
    std::set<int> seen;
    // The pool's descriptor was there before main: tests that count their
    // descriptors see none come with the ports.
    const int fds = open_descriptors();
    for (int i = 0; i < 100; i++) seen.insert(net::closed_port());
    EXPECT_EQ(open_descriptors(), fds);
    for (const Picker &p : pickers) {
        SCOPED_TRACE(p.name);
        for (int i = 0; i < 40; i++) {
            const int port = p.pick();
            ASSERT_GT(port, 0);
            EXPECT_FALSE(kept_off(port)) << port << " is in the kernel's own range or reserved";
            EXPECT_TRUE(seen.insert(port).second) << port << " handed out twice";
        }
    }
}

// Two pools stand for two test processes: a port is one pool's alone,
// ports the probe refuses are skipped, a pool with none left says so, and
// what a pool held is free again once it is gone.
TEST(TestPorts, PoolsShareNoPortSkipRefusedOnesAndSayWhenNoneIsLeft)
{
    OwnLockFile file;
    // Only 20000-20031 may be used, and of them the probe takes the even.
    const std::vector<net::PortRange> avoid = {{0, 19999}, {20032, 65535}};
    const auto even = [](int port) { return port % 2 == 0; };
    net::PortPool a(avoid, even, file.path);
    auto b = std::make_unique<net::PortPool>(avoid, even, file.path);
    std::set<int> from_a, from_b;
    for (int i = 0; i < 8; i++) {
        from_a.insert(a.take());
        from_b.insert(b->take());
    }
    EXPECT_EQ(from_a.size(), 8u);
    EXPECT_EQ(from_b.size(), 8u);
    std::set<int> all = from_a;
    all.insert(from_b.begin(), from_b.end());
    EXPECT_EQ(all.size(), 16u) << "the two pools handed out the same port";
    for (int p : all) {
        EXPECT_EQ(p % 2, 0) << p << " was refused";
        EXPECT_TRUE(p >= 20000 && p <= 20031) << p;
    }

    try {
        a.take();
        FAIL() << "a port was handed out with every one used or held";
    } catch (const net::NoFreePort &e) {
        EXPECT_TRUE(holds(e.what(), "no free port on 127.0.0.1: 16 ports tried, 8 more held by other tests"));
        EXPECT_TRUE(holds(e.what(), "ports 0-19999, 20032-65535 kept off"));
    }
    EXPECT_EQ(a.held(), 8u);
    b.reset();  // as a test process ends
    const int freed = a.take();
    EXPECT_TRUE(from_b.count(freed)) << freed << ": one b held is a's now";
}

// The forced failure: a probe that refuses every port. The pool gives up
// within a bound, holds nothing, and the harness reports it instead of
// starting a Pd that nothing can reach.
TEST(TestPorts, NoPortToBeHadIsAFailureThatSaysSo)
{
    OwnLockFile file;
    const auto start = std::chrono::steady_clock::now();
    net::PortPool pool(net::kernel_ports(), [](int) { return false; }, file.path);
    EXPECT_THROW(pool.take(), net::NoFreePort);
    EXPECT_EQ(pool.held(), 0u);
    // Ports refused are not kept from others.
    net::PortPool other(net::kernel_ports(), [](int) { return true; }, file.path);
    EXPECT_NO_THROW(other.take());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    net::ScopedPortProbe none([](int) { return false; });
    EXPECT_THROW(net::closed_port(), net::NoFreePort);
    int port = -1;
    EXPECT_THROW(net::tcp_listener(&port), net::NoFreePort);
    EXPECT_EQ(port, -1) << "no port is claimed";
    EXPECT_THROW(pdtest::free_port(), net::NoFreePort);

    pdtest::PdProcess pd({});
    EXPECT_FALSE(pd.start());
    EXPECT_LE(pd.pid(), 0) << "no pd was started";
    EXPECT_TRUE(holds(pd.console(), "harness: no port for the control patch: no free port on 127.0.0.1"));
}

}  // namespace
