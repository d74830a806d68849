// The receivers' fixture when ports are short: a port taken between the
// pick and the bind costs another pick, and when none will do the test
// ends with a line that says so instead of going on with no object.
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

#include "ports.h"
#include "receiver_test.h"

namespace rxtest {
namespace {

using ReceiverFixture = ReceiverTest;

// What another program does to a port: listens on it, or binds it for UDP.
net::Fd hold(int port, bool udp)
{
    if (!udp) return net::tcp_listener_on(port);
    net::Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = net::loopback(port);
    return bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? std::move(fd) : net::Fd();
}

TEST_F(ReceiverFixture, APortTakenMeanwhileCostsAnotherPickAndNoneLeftEndsTheTestSayingSo)
{
    struct Case {
        const char *name;
        bool udp;
        int taken;  // how many picks another program takes before lanin~ binds
        bool made;
    };
    const Case cases[] = {
        {"tcp, one taken", false, 1, true},
        {"udp, four taken", true, 4, true},
        {"tcp, every pick taken", false, 1000, false},
        {"udp, every pick taken", true, 1000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<net::Fd> others;  // the other program's sockets
        std::vector<int> picked;
        net::ScopedPortProbe probe([&](int port) {
            if (!net::port_bindable(port)) return false;
            picked.push_back(port);
            if (static_cast<int>(others.size()) < c.taken) others.push_back(hold(port, c.udp));
            return true;
        });
        int port = 0;
        if (c.made) {
            t_object *obj = make(1, c.udp, &port);
            ASSERT_NE(obj, nullptr);
            ASSERT_EQ(picked.size(), static_cast<size_t>(c.taken + 1));
            EXPECT_EQ(port, picked.back()) << "on the first port nobody had taken";
            EXPECT_EQ(rec(obj)->port, port);
            destroy(obj);
        } else {
            try {
                make(1, c.udp, &port);
                ADD_FAILURE() << "make() came back without an object";
            } catch (const net::NoFreePort &e) {
                EXPECT_EQ(std::string(e.what()).rfind("no free port for lanin~: ports ", 0), 0u) << e.what();
                EXPECT_EQ(picked.size(), 5u) << "a bounded number of picks";
            }
            EXPECT_EQ(port, 0);
            EXPECT_TRUE(objects_.empty());
        }
        EXPECT_TRUE(host::take_console().empty());
    }
}

// The forced failure: no port to be had at all.
TEST_F(ReceiverFixture, NoPortAtAllEndsTheTestWithALineAndNoObject)
{
    net::ScopedPortProbe none([](int) { return false; });
    for (const float udp : {0.0f, 1.0f}) {
        try {
            make(2, udp);
            ADD_FAILURE() << "make() came back without a port";
        } catch (const net::NoFreePort &e) {
            EXPECT_EQ(std::string(e.what()).rfind("no free port for lanin~: no free port on 127.0.0.1: ", 0), 0u)
                << e.what();
        }
    }
    EXPECT_TRUE(objects_.empty());
    EXPECT_EQ(host::live_allocations(), 0u);
}

}  // namespace
}  // namespace rxtest
