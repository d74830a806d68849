// Ports for tests to listen on, picked so that tests running side by side,
// in this process or others, are never handed the same one, and nothing
// else takes one between the pick and the bind.
//
// A port the kernel picks (bind to port 0) comes from its ephemeral range,
// the same range every outgoing connection takes its local port from; a
// test that closes such a port to let a receiver bind it races with every
// connect on the machine, and in a narrow range (a namespace's 1,000
// ports) both the race and running out are common. So the ports here come
// from outside that range, in blocks of BLOCK, each block held for this
// process by an abstract Unix socket named after it: the kernel lets one
// socket hold a name (per network namespace, as ports are) and frees it
// when the process ends, however it ends.
#pragma once

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "loopback.h"

namespace net {

struct PortRange {
    int first = 0;
    int last = -1;  // empty when last < first
    bool holds(int port) const { return port >= first && port <= last; }
};

// The ports a test keeps off: the kernel's range for the ports it picks
// itself (ip_local_port_range; Linux's default when it cannot be read) and
// the ports kept for others (ip_local_reserved_ports).
std::vector<PortRange> kernel_ports();

// Whether TCP and UDP sockets could both bind 127.0.0.1:port now, without
// address reuse (so a port with connections lingering in TIME_WAIT is not).
bool port_bindable(int port);

// What a test gets when no port can be had: its text says so and why.
struct NoFreePort : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class PortPool {
public:
    static constexpr int BLOCK = 16;
    static constexpr int LOWEST = 10000;  // below: where services and defaults (8000) live
    // avoid: ranges no port is taken from; usable: asked of each port
    // before it is handed out; names: the prefix of the reservations' names.
    PortPool(std::vector<PortRange> avoid, std::function<bool(int)> usable,
             std::string names = "lanaudio-test-ports-");
    // A port that no pool with the same names has handed out while this
    // one lives, outside `avoid`, that `usable` accepted just now.
    // Throws NoFreePort when none can be had.
    int take();
    // How many blocks this pool holds.
    size_t blocks() const { return held_.size(); }

private:
    bool reserve(int block_start);
    bool holds(int block_start) const;
    bool avoided(int first, int last) const;
    std::vector<PortRange> avoid_;
    std::function<bool(int)> usable_;
    std::string names_;
    std::vector<std::pair<int, Fd>> held_;  // each block's first port, its reservation
    int next_ = 0;             // the next port of the newest block to hand out
    int end_ = 0;              // one past that block
    bool block_used_ = false;  // whether that block has handed out a port
    unsigned cursor_;          // the next block to try (a start apart per process)
};

// A port from this process's pool (kernel_ports avoided, port_bindable
// asked): a receiver can bind it, and no other test can be
// given it while this process runs. Throws NoFreePort when none can be had.
int test_port();

// For the length of its life, this process's pool asks `usable` about each
// port instead of port_bindable: a test of what happens when no port can
// be had gives one that refuses every port.
class ScopedPortProbe {
public:
    explicit ScopedPortProbe(std::function<bool(int)> usable);
    ~ScopedPortProbe();
    ScopedPortProbe(const ScopedPortProbe &) = delete;
    ScopedPortProbe &operator=(const ScopedPortProbe &) = delete;

private:
    std::function<bool(int)> old_;
};

}  // namespace net
