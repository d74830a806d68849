#include "perform_fixture.h"

#include <cmath>
#include <mutex>
#include <random>

#include "loopback.h"

namespace bench {

void setup_classes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        host::Locked l;
        lanout_tilde_setup();
        lanin_tilde_setup();
    });
    host::take_console();
}

namespace {

std::vector<t_int> chain_entry(t_perfroutine f, const t_int *args, int count)
{
    std::vector<t_int> w{reinterpret_cast<t_int>(f)};
    w.insert(w.end(), args, args + count);
    return w;
}

float test_sample(std::mt19937 &rng)
{
    std::uniform_real_distribution<float> d(-1.1f, 1.1f);
    return d(rng);
}

}  // namespace

Performer make_sender(int channels, int format, int n)
{
    setup_classes();
    Performer p;
    p.obj = host::create("lanout~", {channels});
    const char *name = format == STREAM_16BIT ? "16bit" : format == STREAM_8BIT ? "8bit" : "float";
    host::send(p.obj, "format", {name});
    host::dsp(p.obj, n, 48000);
    std::mt19937 rng(channels * 131 + format * 7 + n);
    for (int c = 0; c < channels; c++) {
        float *in = host::in(p.obj, c);
        for (int j = 0; j < n; j++) in[j] = test_sample(rng);
    }
    auto *x = reinterpret_cast<t_lanout_tilde *>(p.obj);
    p.words = chain_entry(lanout_tilde_perform, x->dsp_args, channels + 2);
    for (int b = 0; b < FRAME_SAMPLES / n; b++) p.run();  // the format takes over
    host::take_console();
    return p;
}

Performer make_receiver(int channels, int format, int n)
{
    setup_classes();
    Performer p;
    p.obj = host::create("lanin~", {net::closed_port(), channels});
    host::dsp(p.obj, n, 48000);
    auto *x = reinterpret_cast<t_lanin_tilde *>(p.obj);
    std::mt19937 rng(channels * 17 + format + n);
    const int bytes = stream_sample_bytes(format);
    for (t_rxframe &slot : x->ring) {
        slot.tag = net::make_tag(format, channels, 1, FRAME_SAMPLES * channels * bytes);
        for (int i = 0; i < FRAME_SAMPLES * channels; i++)
            stream_encode_sample(format, test_sample(rng), slot.data + i * bytes);
    }
    x->frames_received = 1 << 30;
    keep_full(p.obj);
    p.words = chain_entry(lanin_tilde_perform, x->dsp_args, channels + 2);
    host::take_console();
    return p;
}

void destroy(Performer &p)
{
    host::destroy(p.obj);
    p.obj = nullptr;
    host::take_console();
    host::take_outlets();
}

}  // namespace bench
