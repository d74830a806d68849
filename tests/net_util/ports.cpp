/*
 * Hands out loopback ports so that tests running at once, in one process or several, do not get
 * the same one. test_port asks the process-wide pool, which skips the kernel's own ranges, claims
 * a candidate through a byte lock in a shared file, and only then probes whether it can be bound.
 * A port given out stays claimed for the life of the pool.
 */
#include "ports.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

namespace net {

namespace {

// The probe socket closes on return, leaving the port free for the caller to bind.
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

// The ephemeral range is avoided because the kernel gives those ports to outgoing connections at
// any moment. The initial values stand in when the range cannot be read.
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
        // "48270-48279" gives both ends; "50000" has no dash, so last becomes first.
        r.last = (in >> dash >> r.last && dash == '-') ? r.last : r.first;
        out.push_back(r);
    }
    return out;
}

// Both protocols must be free, since the same pool serves TCP listeners and UDP sockets.
bool port_bindable(int port)
{
    return can_bind(SOCK_STREAM, port) && can_bind(SOCK_DGRAM, port);
}

PortPool::PortPool(std::vector<PortRange> avoid, std::function<bool(int)> usable, const std::string &lock_file)
    : avoid_(std::move(avoid)),
      usable_(std::move(usable)),
      lock_(open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)),
      mine_(65536, false),
      // Processes started together start their searches apart.
      cursor_(static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr)))
{
    // Any user's tests share the file (the umask would narrow it).
    if (lock_) fchmod(lock_.get(), 0666);
}

bool PortPool::avoided(int port) const
{
    for (const PortRange &r : avoid_)
        if (r.holds(port)) return true;
    return false;
}

// Takes (or lets go of) the lock on the port's byte; false when another
// pool holds it.
bool PortPool::lock(int port, bool hold)
{
    // Without a lock file the pool still works, but only mine_ and the probe keep ports apart.
    if (!lock_) return true;
    // The braces matter: open file description locks require l_pid to be 0.
    struct flock l {};
    l.l_type = hold ? F_WRLCK : F_UNLCK;
    l.l_whence = SEEK_SET;
    l.l_start = port;
    l.l_len = 1;
    // This lock belongs to the open file, not the process, so two pools in one process also
    // exclude each other. It does not wait, and the kernel drops it when the file is closed, even
    // after a crash.
    return fcntl(lock_.get(), F_OFD_SETLK, &l) == 0;
}

int PortPool::take()
{
    constexpr int span = 65536 - LOWEST;
    int tried = 0, elsewhere = 0;
    // One pass over every port at most.
    for (int step = 0; step < span && tried < PORTS_TRIED; step++) {
        const int port = LOWEST + static_cast<int>(cursor_++ % span);
        // mine_ has to be checked here, because the kernel would grant this pool a lock it already
        // holds.
        if (mine_[static_cast<size_t>(port)] || avoided(port)) continue;
        // Locking before probing keeps two pools from finding the same port free at once. Ports
        // locked elsewhere do not use up PORTS_TRIED.
        if (!lock(port, true)) {
            elsewhere++;
            continue;
        }
        tried++;
        if (usable_(port)) {
            mine_[static_cast<size_t>(port)] = true;
            count_++;
            return port;
        }
        lock(port, false);
    }
    throw NoFreePort("no free port on 127.0.0.1: " + std::to_string(tried) + " ports tried, " +
                     std::to_string(elsewhere) + " more held by other tests; ports " + describe(avoid_) +
                     " kept off");
}

namespace {

std::mutex probe_mutex;
std::function<bool(int)> probe_override;

bool process_probe(int port)
{
    // Copied under the mutex and called outside it, so a slow probe does not block a
    // ScopedPortProbe.
    std::function<bool(int)> probe;
    {
        std::lock_guard<std::mutex> g(probe_mutex);
        probe = probe_override;
    }
    return probe ? probe(port) : port_bindable(port);
}

std::mutex pool_mutex;
PortPool &process_pool()
{
    // The pool gets process_probe rather than port_bindable, so an override set later still
    // reaches it.
    static PortPool pool(kernel_ports(), process_probe);
    return pool;
}
// Its descriptor is open before main.
[[maybe_unused]] const PortPool &opened_early = process_pool();

}  // namespace

int test_port()
{
    std::lock_guard<std::mutex> g(pool_mutex);
    return process_pool().take();
}

// The previous probe is kept in old_, so nested scopes work if they end in reverse order.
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
