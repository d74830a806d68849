// End-to-end latency of a sender and a receiver in one host, in lockstep
// over real loopback sockets: every sample that enters lanout~ leaves
// lanin~ exactly a fixed number of samples later, buffer_frames frames when
// the sockets are polled between DSP ticks as the host does. The
// receiver's network thread reads its socket, so before each tick the test
// waits until the frame the sender just completed is in the ring, as it
// would be in a host whose ticks are far enough apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_double.h"
#include "lanin_tilde.h"
#include "lanout_tilde.h"
#include "loopback.h"

using namespace lanaudio;

namespace {

constexpr int N = 64;
constexpr int CHANNELS = 2;

// Sample t of channel c: distinct for minutes of audio and exact in float.
float signal(long t, int c) { return static_cast<float>(t + 1) / 65536.0f + static_cast<float>(c); }

struct Case {
    bool udp;
    int buffer_frames;
    bool poll_between;  // polls between the sender's and the receiver's perform
    long latency;
};

class Latency : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite()
    {
        host::Locked l;
        lanout_tilde_setup();
        lanin_tilde_setup();
    }
    void TearDown() override
    {
        for (t_object *o : objects_) host::destroy(o);
        host::take_console();
        host::take_outlets();
        host::check_clean();
    }
    t_object *make(const char *cls, const std::vector<host::Atom> &args)
    {
        t_object *o = host::create(cls, args);
        if (o) objects_.push_back(o);
        return o;
    }
    std::vector<t_object *> objects_;
};

TEST_P(Latency, EverySampleArrivesAFixedTimeLater)
{
    const Case c = GetParam();
    const int port = c.udp ? [] { int p = 0; net::udp_bound(&p); return p; }() : net::closed_port();
    t_object *rx = make("lanin~", {port, CHANNELS, c.udp ? 1 : 0});
    ASSERT_NE(rx, nullptr) << "no receiver on port " << port;
    t_object *tx = make("lanout~", {CHANNELS, c.udp ? 1 : 0});
    ASSERT_NE(tx, nullptr);
    auto *r = reinterpret_cast<t_lanin_tilde *>(rx);
    auto *s = reinterpret_cast<t_lanout_tilde *>(tx);
    host::send(tx, "connect", {"localhost", port});
    // The connection thread publishes the sender's state under the host lock.
    ASSERT_TRUE(host::pump_until(
        [&] {
            host::Locked l;
            return s->connected && (c.udp || r->client != 0);
        },
        5000))
        << "no connection";
    // After the client is in: accepting one resets the buffer to its default.
    host::send(rx, "buffer", {static_cast<float>(c.buffer_frames) / 16.0f});
    ASSERT_EQ(r->playout->buffer_frames(), c.buffer_frames);
    ASSERT_TRUE(host::dsp(tx, N, 48000));
    ASSERT_TRUE(host::dsp(rx, N, 48000));
    host::take_console();
    host::take_outlets();

    // Each frame the sender completes must be in the ring before the next
    // perform of the receiver that may play it (bounded, so that a lost
    // frame fails the test instead of hanging it). The receiver counts a
    // frame once it is committed to the ring.
    auto take_frames = [&] {
        return host::pump_until([&] { return r->playout->frames_received() == s->frame_count; },
                                5000);
    };
    const long blocks = (c.buffer_frames + 4) * (FRAME_SAMPLES / N);
    long first_out = -1, checked = 0;
    for (long b = 0; b < blocks; b++) {
        for (int k = 0; k < CHANNELS; k++) {
            float *in = host::in(tx, k);
            for (int j = 0; j < N; j++) in[j] = signal(b * N + j, k);
        }
        ASSERT_TRUE(host::perform(tx));
        if (c.poll_between) {
            ASSERT_TRUE(take_frames()) << "block " << b;
        }
        ASSERT_TRUE(host::perform(rx));
        if (!c.poll_between) {
            ASSERT_TRUE(take_frames()) << "block " << b;
        }

        for (int j = 0; j < N; j++) {
            const long t = b * N + j;
            const float got = host::out(rx, 0)[j];
            if (first_out < 0 && got == 0.0f) continue;
            if (first_out < 0) first_out = t;
            const long from = t - c.latency;
            ASSERT_GE(from, 0) << "sample at " << t << " came too early: " << got;
            for (int k = 0; k < CHANNELS; k++)
                ASSERT_EQ(host::out(rx, k)[j], signal(from, k))
                    << "output instant " << t << " channel " << k;
            checked++;
        }
    }
    EXPECT_EQ(first_out, c.latency) << "the first sample came out at another time";
    EXPECT_EQ(checked, blocks * N - c.latency);
    EXPECT_EQ(r->playout->underflows(), 0);
    EXPECT_EQ(r->playout->overflows(), 0);
}

std::vector<Case> cases()
{
    std::vector<Case> v;
    for (bool udp : {false, true})
        for (int b : {1, 3, 8}) {
            v.push_back({udp, b, false, static_cast<long>(b) * FRAME_SAMPLES});
            // Played in the very tick that completed it: one block less.
            v.push_back({udp, b, true, static_cast<long>(b) * FRAME_SAMPLES - N});
        }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Lockstep, Latency, ::testing::ValuesIn(cases()),
                         [](const auto &info) {
                             const Case &c = info.param;
                             return std::string(c.udp ? "udp" : "tcp") + "_buffer" +
                                    std::to_string(c.buffer_frames) +
                                    (c.poll_between ? "_polled_between" : "_polled_after_tick");
                         });

}  // namespace
