// lanin~'s news while the scheduler is held up: clients that come and go
// faster than the news queue holds leave the connection outlet telling the
// truth, and kick and the next client's end working.
#include <chrono>
#include <cstdio>
#include <thread>

#include "receiver_test.h"

namespace rxtest {
namespace {

using LaninNews = ReceiverTest;

// Waits without pumping (the scheduler is busy) until the network thread's
// latest state satisfies pred.
template <class Pred>
bool state_until(t_lanin_tilde *x, Pred pred, int timeout_ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred(x->net->link().latest())) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The connection outlet's values (outlet `conn`) in order; other outlets
// are left out.
std::vector<float> conn_values(const std::vector<Out> &outs, int conn)
{
    std::vector<float> v;
    for (const Out &o : outs)
        if (o.outlet == conn && o.selector == "float" && !o.atoms.empty()) v.push_back(o.atoms[0].f);
    return v;
}

// 400 clients connect and close while nothing is pumped, far more news
// than the queue holds, then one that stays. Once the scheduler runs
// again, the outlet says 1, 0, 1, 0, ... and ends on 1, and the clients'
// news is not reported as lost lines; kick drops that client, and
// the next one's end is told.
TEST_F(LaninNews, ClientsBeyondWhatTheQueueHoldsLeaveTheOutletTellingTheTruth)
{
    int port = 0;
    t_object *obj = make(2, false, &port);
    ASSERT_NE(obj, nullptr);
    t_lanin_tilde *x = rec(obj);
    const int conn = 2;  // after the two signal outlets
    constexpr uint32_t cycles = 400;
    // Each one taken and gone before the next, so that each is news.
    for (uint32_t i = 1; i <= cycles; i++) {
        net::Fd c = net::tcp_connect(port);
        ASSERT_TRUE(c);
        ASSERT_TRUE(state_until(x, [&](const LinkSnapshot &s) { return s.client == i && s.open; }))
            << "client " << i;
        c.reset();
        ASSERT_TRUE(state_until(x, [&](const LinkSnapshot &s) { return !s.open; })) << "client " << i;
    }
    net::Fd sender = net::tcp_connect(port);
    ASSERT_TRUE(state_until(x, [&](const LinkSnapshot &s) { return s.client == cycles + 1 && s.open; }));

    ASSERT_TRUE(pump_until([&] { return x->client == cycles + 1; }))
        << "the client told: " << x->client;
    host::pump(50);
    const std::vector<float> told = conn_values(take_outlets(), conn);
    ASSERT_FALSE(told.empty());
    for (size_t i = 0; i < told.size(); i++) EXPECT_EQ(told[i], i % 2 == 0 ? 1 : 0) << "value " << i;
    EXPECT_EQ(told.back(), 1);
    EXPECT_LT(told.size(), 2 * cycles) << "the queue was meant to overflow";
    EXPECT_EQ(std::string(x->remote_addr->s_name), "127.0.0.1");
    // The limiter lets a few lines a second through ("EOF on socket"), of
    // which one may find the queue full; the clients' news is no line.
    for (const Line &l : host::take_console()) {
        unsigned lost = 0;
        if (sscanf(l.text.c_str(), "lanin~: %u console lines were lost", &lost) == 1) {
            EXPECT_LE(lost, 10u) << l.text;
        }
    }

    host::send(obj, "kick");
    EXPECT_EQ(host::take_console(), (std::vector<Line>{P("lanin~: kicked client!")}));
    EXPECT_EQ(conn_values(take_outlets(), conn), (std::vector<float>{0}));
    EXPECT_TRUE(net::wait_closed(sender.get(), 3000));

    host::take_console();
    net::Fd next = net::tcp_connect(port);
    ASSERT_TRUE(pump_until([&] { return x->client == cycles + 2; }));
    next.reset();
    ASSERT_TRUE(pump_until([&] { return x->client == 0; }));
    host::pump(50);
    EXPECT_EQ(conn_values(take_outlets(), conn), (std::vector<float>{1, 0}));
}

}  // namespace
}  // namespace rxtest
