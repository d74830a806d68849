// Shared fixture of the lanin~ unit tests: the class set up once, receivers
// on ports the system just handed out, loopback clients, and views of what
// came out of the host double.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "host_double.h"
#include "host_views.h"
#include "lanin_tilde.h"
#include "loopback.h"

using namespace lanaudio;

namespace rxtest {

using host::E;
using host::Line;
using host::Out;
using host::P;

// Runs lanin_tilde_setup once for the test binary and returns what it posted.
const std::vector<Line> &setup_lines();

inline t_lanin_tilde *rec(t_object *obj) { return reinterpret_cast<t_lanin_tilde *>(obj); }
// Frames completed since the stream began, was lost or was reset, as
// "print" reports them. The network thread counts them, so a test pumps
// until the figure it waits for is there.
inline int frames_received(t_object *obj) { return rec(obj)->playout->frames_received(); }

std::vector<Out> take_outlets();

// Whether a socket of `type` (SOCK_STREAM, SOCK_DGRAM) can be bound to
// 127.0.0.1:port without address reuse, i.e. nobody holds the port.
bool port_free(int port, int type);
// Waits (pumping) until the receivers' network threads number `count`,
// at most timeout_ms; they end on their own soon after their objects go.
bool threads_back_to(int count, int timeout_ms = 5000);

// The tag bytes followed by raw data bytes.
std::vector<unsigned char> raw_frame(const t_streamtag &tag, const std::vector<unsigned char> &data);
// Bytes 0, 1, 2, ... (mod 251, so no run repeats the tag layout) from seed.
std::vector<unsigned char> pattern(size_t n, int seed);
// Distinct, exactly representable float samples: (t * channels + c + 1) / 64 + base.
std::vector<float> ramp(int channels, float base);

class ReceiverTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // [lanin~ FLAGS... PORT channels udp] on a port from net::test_port,
    // another one if a program outside the tests took it meanwhile. The
    // console is taken (into *console if given). Never null: when no port
    // will do it throws (net::NoFreePort, "no free port for lanin~: ..."),
    // which ends the test as a failure with that line.
    t_object *make_with(std::vector<host::Atom> flags, float channels, float udp, int *port = nullptr,
                        std::vector<Line> *console = nullptr);
    t_object *make(float channels, float udp, int *port = nullptr, std::vector<Line> *console = nullptr)
    {
        return make_with({}, channels, udp, port, console);
    }
    // Destroys an object made by make() before the end of the test.
    void destroy(t_object *obj);

    // A TCP client that the receiver has accepted (its 1 taken off the outlet).
    net::Fd connect_client(t_object *obj, int port);
    // Sends bytes and pumps until pred holds (at most 3 s).
    static bool send_until(int fd, const std::vector<unsigned char> &bytes,
                           const std::function<bool()> &pred);
    // Sends one whole frame (TCP: tag and data; UDP: two datagrams) and
    // pumps until the receiver has completed it.
    static bool feed(t_object *obj, int fd, const std::vector<unsigned char> &frame);
    static bool pump_until(const std::function<bool()> &pred, int timeout_ms = 3000)
    {
        return host::pump_until(pred, timeout_ms);
    }

    std::vector<t_object *> objects_;
    int threads_at_start_ = 0;  // LaninNet::alive() when the test began
};

}  // namespace rxtest
