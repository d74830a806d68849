#include "ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <utility>
#include <fstream>
#include <sstream>

namespace net {

namespace {

// How many blocks one take() may try before it gives up: enough to step
// over every block other tests hold on a busy machine, few enough that a
// probe refusing everything ends in a moment.
constexpr int BLOCKS_TRIED = 64;

bool can_bind(int type, int port)
{
    Fd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    sockaddr_in a = loopback(port);
    return bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

std::string describe(const std::vector<PortRange> &ranges)
{
    std::string s;
    for (const PortRange &r : ranges) {
        if (r.last < r.first) continue;
        if (!s.empty()) s += ", ";
        s += std::to_string(r.first);
        if (r.last != r.first) s += "-" + std::to_string(r.last);
    }
    return s.empty() ? "none" : s;
}

}  // namespace

std::vector<PortRange> kernel_ports()
{
    std::vector<PortRange> out;
    PortRange ephemeral{32768, 60999};
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 0, last = 0;
    if (range >> first >> last && first <= last) ephemeral = {first, last};
    out.push_back(ephemeral);
    // "48270-48279,50000": ranges and single ports, comma separated.
    std::ifstream reserved("/proc/sys/net/ipv4/ip_local_reserved_ports");
    std::string item;
    while (std::getline(reserved, item, ',')) {
        std::istringstream in(item);
        PortRange r;
        char dash = 0;
        if (!(in >> r.first)) continue;
        r.last = (in >> dash >> r.last && dash == '-') ? r.last : r.first;
        out.push_back(r);
    }
    return out;
}

bool port_bindable(int port)
{
    return can_bind(SOCK_STREAM, port) && can_bind(SOCK_DGRAM, port);
}

PortPool::PortPool(std::vector<PortRange> avoid, std::function<bool(int)> usable, std::string names)
    : avoid_(std::move(avoid)),
      usable_(std::move(usable)),
      names_(std::move(names)),
      // Processes started together start their searches apart.
      cursor_(static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr)))
{
}

bool PortPool::avoided(int first, int last) const
{
    for (const PortRange &r : avoid_)
        if (first <= r.last && r.first <= last) return true;
    return false;
}

bool PortPool::holds(int block_start) const
{
    for (const auto &[start, fd] : held_)
        if (start == block_start) return true;
    return false;
}

bool PortPool::reserve(int block_start)
{
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string name = names_ + std::to_string(block_start);
    // A leading NUL: the abstract namespace, no file, gone with the socket.
    if (name.size() + 1 > sizeof a.sun_path) return false;
    memcpy(a.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&a), len) != 0) return false;
    held_.push_back({block_start, std::move(fd)});
    block_used_ = false;
    next_ = block_start;
    end_ = block_start + BLOCK;
    return true;
}

int PortPool::take()
{
    constexpr int first_block = (LOWEST + BLOCK - 1) / BLOCK;
    constexpr int blocks = 65536 / BLOCK - first_block;
    int tried = 0, probed = 0, elsewhere = 0;
    for (;;) {
        while (next_ < end_) {
            const int port = next_++;
            probed++;
            if (usable_(port)) {
                block_used_ = true;
                return port;
            }
        }
        // A block that gave nothing is of no use held.
        if (!held_.empty() && !block_used_) held_.pop_back();
        bool reserved = false;
        for (int step = 0; step < blocks && tried < BLOCKS_TRIED && !reserved; step++) {
            const int start = (first_block + static_cast<int>(cursor_++ % blocks)) * BLOCK;
            if (avoided(start, start + BLOCK - 1) || holds(start)) continue;
            tried++;
            reserved = reserve(start);
            elsewhere += !reserved;
        }
        if (!reserved)
            throw NoFreePort("no free port on 127.0.0.1: " + std::to_string(probed) + " ports tried in " +
                             std::to_string(tried - elsewhere) + " blocks of " + std::to_string(BLOCK) +
                             ", " + std::to_string(elsewhere) + " more blocks held by other tests; ports " +
                             describe(avoid_) + " kept off");
    }
}

namespace {

std::mutex probe_mutex;
std::function<bool(int)> probe_override;

bool process_probe(int port)
{
    std::function<bool(int)> probe;
    {
        std::lock_guard<std::mutex> g(probe_mutex);
        probe = probe_override;
    }
    return probe ? probe(port) : port_bindable(port);
}

}  // namespace

int test_port()
{
    static std::mutex mutex;
    static PortPool pool(kernel_ports(), process_probe);
    std::lock_guard<std::mutex> g(mutex);
    return pool.take();
}

ScopedPortProbe::ScopedPortProbe(std::function<bool(int)> usable)
{
    std::lock_guard<std::mutex> g(probe_mutex);
    old_ = std::exchange(probe_override, std::move(usable));
}

ScopedPortProbe::~ScopedPortProbe()
{
    std::lock_guard<std::mutex> g(probe_mutex);
    probe_override = std::move(old_);
}

}  // namespace net
