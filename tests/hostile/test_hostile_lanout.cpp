// lanout~ when the receiving end misbehaves or goes away, on real
// loopback sockets: the object reports it, keeps its audio going, and takes
// up streaming again once a receiver is back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "sender_test.h"

namespace txtest {
namespace {

using HostileSender = SenderTest;


bool has_line(const std::vector<Line> &lines, const std::string &part)
{
    for (const Line &l : lines)
        if (l.text.find(part) != std::string::npos) return true;
    return false;
}

// A receiver that goes away mid-stream and comes back on the same port:
// the send fails and is reported, the connection outlet says 0, audio goes
// on, and a new request streams to the new receiver from a fresh count.
TEST_F(HostileSender, AReceiverRestartedOnTheSamePortIsStreamedToAgain)
{
    int port = 0;
    auto listener = std::make_unique<net::Fd>(net::tcp_listener(&port));
    t_object *x = make({2});
    ASSERT_TRUE(host::dsp(x, 64, 48000));
    net::Fd peer = connect_tcp(x, listener->get(), port);
    ASSERT_TRUE(peer);
    take_console();
    perform(x, 16 * 3);
    for (int i = 0; i < 3; i++) {
        net::ReceivedFrame f;
        ASSERT_TRUE(net::read_frame(peer.get(), &f, 2000));
    }

    // The receiving host dies: its sockets close under the sender.
    peer.reset();
    listener.reset();
    bool dropped = false;
    for (int frame = 0; frame < 50 && !dropped; frame++) {
        perform(x, 16);
        host::pump(10);  // the send thread's news comes back through a clock
        for (const Out &o : take_outlets()) dropped = dropped || o == conn(0);
    }
    ASSERT_TRUE(dropped) << "the sender never noticed the receiver had gone";
    const std::vector<Line> lines = take_console();
    EXPECT_TRUE(has_line(lines, "lanout~: send ")) << "no report of the failed send";
    perform(x, 16 * 2);  // audio goes on without a connection
    EXPECT_TRUE(take_console().empty());

    // The receiver is back on the same port.
    listener = std::make_unique<net::Fd>(net::tcp_listener_on(port));
    ASSERT_TRUE(*listener);
    net::Fd back = connect_tcp(x, listener->get(), port);
    ASSERT_TRUE(back);
    take_console();
    perform(x, 16 * 2);
    for (int32_t count = 1; count <= 2; count++) {
        net::ReceivedFrame f;
        ASSERT_TRUE(net::read_frame(back.get(), &f, 2000));
        EXPECT_EQ(f.tag.count, count);
        EXPECT_EQ(f.tag.framesize, 2 * 4096);
    }
    EXPECT_TRUE(take_console().empty());
}

// Over UDP the sender's datagrams to a port nobody has bound come back as
// ICMP "port unreachable", which Linux reports as ECONNREFUSED on the next
// send of the connected datagram socket. That is no failed connection: the
// refused frame is skipped, the refusal reported once until a send goes
// through again, and the stream goes on, so it may start before its
// receiver or outlive the receiver's restart.
TEST_F(HostileSender, UdpKeepsStreamingWhileNobodyListensYet)
{
    const int port = net::closed_port();
    t_object *x = make({2, 1});
    ASSERT_TRUE(host::dsp(x, 1024, 48000));
    host::send(x, "connect", {"localhost", port});
    ASSERT_TRUE(wait_line("lanout~: connected host"));
    EXPECT_EQ(wait_outlets(1), std::vector<Out>{conn(1)});
    take_console();
    for (int frame = 0; frame < 5; frame++) {
        perform(x, 1);
        host::pump(20);  // time for the ICMP reply
    }
    EXPECT_TRUE(take_outlets().empty()) << "the UDP connection was dropped";
    const std::vector<Line> lines = take_console();
    // Once, with the line after it that names the receiver.
    EXPECT_LE(lines.size(), 2u) << "the refusal is reported once";
    if (lines.size() == 2) {
        EXPECT_TRUE(lines[1].text.starts_with("lanout~: nothing takes the frames at localhost port ")) << lines[1].text;
    }

    // The receiver comes up: the frames that follow arrive.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    net::Fd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(bind(udp.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    perform(x, 1);
    std::vector<unsigned char> buf(70000);
    EXPECT_EQ(net::recv_datagram(udp.get(), buf.data(), buf.size(), 2000), 24);
}

}  // namespace
}  // namespace txtest
