// Name lookups against a DNS server that never answers, in a real Pd: a
// flood of "connect" to new names and of "allow NAME" leaves a thread or
// two and their sockets, not one of each per request. The server is a
// silent datagram socket on 127.0.0.1:53 of a network namespace of the
// test's own, with a resolv.conf bound over the system's in a mount
// namespace of its own (root only: skipped elsewhere).
#include <gtest/gtest.h>

#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "loopback.h"
#include "pd_process.h"
#include "stream_demo.h"

using namespace std::chrono_literals;

namespace {

int entries(const std::string &dir)
{
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// This process (and the Pds it starts) in namespaces of its own, where
// every name lookup goes to a server that never answers; "" or what failed.
std::string enter_silent_dns(const pdtest::TempDir &dir, net::Fd *server)
{
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return std::string("unshare: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + strerror(errno);
    net::Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    if (!s || ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return "no loopback";
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) return std::string("loopback up: ") + strerror(errno);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return std::string("bind 127.0.0.1:53: ") + strerror(errno);
    *server = std::move(s);  // bound, never read: it answers nothing
    dir.write("resolv.conf", "nameserver 127.0.0.1\n");
    if (mount(dir.file("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return std::string("bind-mount resolv.conf: ") + strerror(errno);
    return "";
}

TEST(Lookups, RequestsToNamesThatNeverResolveCostNoThreadOrSocketEach)
{
    pdtest::TempDir dir;
    net::Fd server;
    const std::string why = enter_silent_dns(dir, &server);
    if (!why.empty()) GTEST_SKIP() << "no private network and mount namespace here (" << why << ")";

    const int port = pdtest::free_port();
    demo::PatchText p;
    const int rs = p.obj("r snd");
    const int out = p.obj("lanout~ 1");
    const int rr = p.obj("r rcv");
    const int in = p.obj("lanin~ " + std::to_string(port) + " 1");
    p.connect(rs, 0, out, 0);
    p.connect(rr, 0, in, 0);
    dir.write("flood.pd", p.str());
    pdtest::PdProcess pd(pdtest::PdOptions{
        .search_paths = {PLUGIN_DIR}, .patches = {dir.file("flood.pd")}, .extra_args = {"-r", "48000"}});
    ASSERT_TRUE(pd.start()) << pd.console();
    const std::string task = "/proc/" + std::to_string(pd.pid()) + "/task";
    const std::string fd = "/proc/" + std::to_string(pd.pid()) + "/fd";
    std::this_thread::sleep_for(200ms);
    const int threads_before = entries(task), fds_before = entries(fd);

    std::string flood;
    for (int i = 0; i < 300; i++) {
        const std::string name = "h" + std::to_string(i) + ".hang.test";
        flood += "snd connect " + name + " 9000; rcv allow " + name + ";";
    }
    ASSERT_TRUE(pd.send(flood));
    ASSERT_TRUE(pd.wait_for_count("lanin~: only these hosts may send: h", 300, 20s)) << pd.console();
    std::this_thread::sleep_for(500ms);  // for threads that would be started late
    const int threads = entries(task), fds = entries(fd);
    RecordProperty("threads", threads - threads_before);
    RecordProperty("descriptors", fds - fds_before);
    EXPECT_LE(threads - threads_before, 4) << "lookup threads (2 an object at most)";
    EXPECT_LE(fds - fds_before, 8) << "descriptors held in lookups";
    // A name in /etc/hosts still comes through, once a lookup ends.
    pd.send("rcv allow 127.0.0.1;");
    EXPECT_TRUE(pd.wait_for("lanin~: only these hosts may send: 127.0.0.1", 10s)) << pd.console();
    EXPECT_EQ(pd.count("cannot resolve"), 0u) << "lines of lookups given up";
    pd.stop();
}

}  // namespace
