// Fuzz target: one lanout~ object per input driven by random messages and
// arguments with perform blocks in between. Connect requests go only to
// 127.0.0.1 (by number or as localhost) on a port where nobody listens, or
// to UDP on such a port, or to a name the resolver library refuses without
// asking anyone, so no traffic leaves the machine. After every step the record must be consistent; at the end,
// once every connection worker has finished, the host double must have seen
// no misuse and no leak.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_checks.h"
#include "fuzz_input.h"
#include "fuzz_lanout_checks.h"
#include "host_double.h"
#include "lanout_tilde.h"
#include "loopback.h"

using namespace lanaudio;

namespace {

using namespace fuzzin;

int g_closed_port = 0;

[[noreturn]] void fail(const char *what, const std::string &detail = "")
{
    fuzz_fail("fuzz_lanout", what, detail);
}

int threads()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

void check_record(t_lanout_tilde *x)
{
    host::Locked l;
    if (const char *fault = lanout_frame_fault(x)) fail(fault);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    {
        host::Locked l;
        lanout_tilde_setup();
    }
    g_closed_port = net::closed_port();
    // The first object starts the waker that all send threads share and
    // that lives as long as the process: it is part of the baseline.
    host::destroy(host::create("lanout~"));
    while (SendChannel::alive() > 0) host::pump(1);
    host::take_console();
    host::take_outlets();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const int baseline_threads = threads();
    Reader in(data, size);
    const uint8_t config = in.byte();
    const int inlets = 1 + (config >> 1) % 32;
    const bool udp = config & 1;
    t_object *obj = host::create("lanout~", {inlets, udp ? 1 : 0});
    if (!obj) fail("no object");
    auto *x = reinterpret_cast<t_lanout_tilde *>(obj);
    {
        // Requests that use the stored port ("host", a float) must not
        // reach whoever listens on the default port here.
        host::Locked l;
        x->port = g_closed_port;
    }
    int n = RX_BLOCK_SIZES[(config >> 6) % 4];
    host::dsp(obj, n, 48000);
    int signal = 1;
    fuzz_fill_inlets(obj, inlets, n, signal);

    int ops = 0;
    while (!in.done() && ops++ < 2048) {
        const uint8_t op = in.byte() & 15;
        switch (op) {
        case TX_PERFORM: {
            const int blocks = 1 + in.byte() % 32;
            for (int b = 0; b < blocks; b++) host::perform(obj);
            break;
        }
        case TX_FRAME:
            for (int b = 0; b < x->blocks_per_frame; b++) host::perform(obj);
            break;
        case TX_CONNECT: {
            const uint8_t b = in.byte();
            // A fraction of a port is truncated away.
            host::send(obj, "connect", {TX_HOSTS[b % 4], g_closed_port + (b & 4 ? 0.5f : 0.0f)});
            break;
        }
        case TX_FLOAT: {
            const uint8_t b = in.byte();
            host::send_float(obj, b == 0 ? 0.0f : static_cast<float>(b) / 3.0f);
            break;
        }
        case TX_DISCONNECT: host::send(obj, "disconnect"); break;
        case TX_HOST: host::send(obj, "host", {TX_HOSTS[in.byte() % 4]}); break;
        case TX_CHANNELS:
            host::send(obj, "channels", {static_cast<float>(in.byte()) / 4.0f - 8.0f});
            break;
        case TX_FORMAT: host::send(obj, "format", {TX_FORMATS[in.byte() % 8]}); break;
        case TX_BANG: host::send_bang(obj); break;
        case TX_DSP:
            n = RX_BLOCK_SIZES[in.byte() % 13];
            host::dsp(obj, n, 44100);
            fuzz_fill_inlets(obj, inlets, n, signal);
            break;
        case TX_SIGNAL:
            signal = in.byte() % 4;
            fuzz_fill_inlets(obj, inlets, n, signal);
            break;
        default: host::pump(in.byte() % 8); break;
        }
        check_record(x);
        host::take_outlets();
        if (ops % 64 == 0) host::take_console();
    }

    host::destroy(obj);
    // Workers still running finish on their own; wait for them so that the
    // next input starts clean and their memory is accounted for.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (threads() > baseline_threads) {
        if (std::chrono::steady_clock::now() > end) fail("connection workers or send threads never finish");
        host::pump(1);
    }
    host::pump(0);
    fuzz_expect_host_clean("fuzz_lanout");
    return 0;
}
