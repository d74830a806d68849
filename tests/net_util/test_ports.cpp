// The ports tests listen on: kept out of the kernel's own range, never
// handed to two tests at once, and a plain failure when none can be had.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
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

// Reservations of their own, so that these pools and this process's
// test_port (or another run of this test) never meet.
std::string names()
{
    return "lanaudio-test-ports-selftest-" + std::to_string(getpid()) + "-";
}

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

// Two pools stand for two test processes: each block of ports is one
// pool's alone, ports the probe refuses are skipped, and a pool whose
// blocks are used up and whose only other block is held says so.
TEST(TestPorts, PoolsShareNoBlockSkipRefusedPortsAndSayWhenNoneIsLeft)
{
    // Only the two blocks 20000-20015 and 20016-20031 may be used.
    const std::vector<net::PortRange> avoid = {{0, 19999}, {20032, 65535}};
    const auto even = [](int port) { return port % 2 == 0; };
    net::PortPool a(avoid, even, names());
    auto b = std::make_unique<net::PortPool>(avoid, even, names());
    std::set<int> from_a, from_b;
    for (int i = 0; i < 8; i++) {
        from_a.insert(a.take());
        from_b.insert(b->take());
    }
    ASSERT_EQ(from_a.size(), 8u);
    ASSERT_EQ(from_b.size(), 8u);
    for (const std::set<int> *s : {&from_a, &from_b}) {
        EXPECT_TRUE(*s->begin() / 16 == *s->rbegin() / 16) << "one block each";
        for (int p : *s) {
            EXPECT_EQ(p % 2, 0) << p << " was refused";
            EXPECT_TRUE(p >= 20000 && p <= 20031) << p;
        }
    }
    EXPECT_NE(*from_a.begin() / 16, *from_b.begin() / 16) << "the two pools share a block";

    try {
        a.take();
        FAIL() << "a port was handed out with every block used or held";
    } catch (const net::NoFreePort &e) {
        EXPECT_TRUE(holds(e.what(), "no free port on 127.0.0.1"));
        EXPECT_TRUE(holds(e.what(), "1 more blocks held by other tests"));
        EXPECT_TRUE(holds(e.what(), "0-19999, 20032-65535 kept off"));
    }
    b.reset();  // as a test process ends
    const int freed = a.take();
    EXPECT_TRUE(from_b.count(freed)) << freed << ": the block b held is a's now";
}

// The forced failure: a probe that refuses every port. The pool gives up
// within a bound, holds nothing, and the harness reports it instead of
// starting a Pd that nothing can reach.
TEST(TestPorts, NoPortToBeHadIsAFailureThatSaysSo)
{
    const auto start = std::chrono::steady_clock::now();
    net::PortPool pool(net::kernel_ports(), [](int) { return false; }, names());
    EXPECT_THROW(pool.take(), net::NoFreePort);
    EXPECT_EQ(pool.blocks(), 0u) << "blocks that gave nothing are let go";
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
