// Ports for tests to listen on, picked so that tests running side by side,
// in this process or others, are never handed the same one, and nothing
// else takes one between the pick and the bind.
//
// A port the kernel picks (bind to port 0) comes from its ephemeral range,
// the same range every outgoing connection takes its local port from; a
// test that closes such a port to let a receiver bind it races with every
// connect on the machine, and in a narrow range (a namespace's 1,000
// ports) both the race and running out are common. So the ports here come
// from outside that range, and each is held for this process by a lock on
// its byte of one shared file (an open file description's lock: every
// pool's own, let go when the pool or the process ends, however it ends).
// A pool holds one descriptor however many ports it hands out, opened
// before main, so that tests counting descriptors do not see it come.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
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
    static constexpr int LOWEST = 10000;  // below: where services and defaults (8000) live
    // How many ports one take() may try before it gives up: far more than a
    // busy machine makes unusable in a row, few enough that a probe refusing
    // everything ends in a moment.
    static constexpr int PORTS_TRIED = 1024;
    // avoid: ranges no port is taken from; usable: asked of each port
    // before it is handed out; lock_file: shared by the pools that must
    // not meet (without it, ports are not kept from other processes).
    PortPool(std::vector<PortRange> avoid, std::function<bool(int)> usable,
             const std::string &lock_file = "/tmp/lanaudio-test-ports.lock");
    // A port that no pool with the same lock file has handed out while this
    // one lives, outside `avoid`, that `usable` accepted just now.
    // Throws NoFreePort when none can be had.
    int take();
    // How many ports this pool has handed out (and holds).
    size_t held() const { return count_; }

private:
    bool avoided(int port) const;
    bool lock(int port, bool hold);
    std::vector<PortRange> avoid_;
    std::function<bool(int)> usable_;
    Fd lock_;
    std::vector<bool> mine_;  // by port: handed out by this pool
    size_t count_ = 0;
    unsigned cursor_;         // the next port to try (a start apart per process)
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
