// lanin~: the DSP method and the perform routine, which plays one block
// of the frame at the head of the ring (lanin_playout.h).
#include <type_traits>

#include "lanin_tilde.h"
#include "pd_multichannel.h"

namespace lanaudio {

static_assert(sizeof(t_int) == sizeof(t_sample *), "outlet vectors are read in place from the words");
static_assert(std::is_same_v<t_sample, float>, "the block codecs give 32-bit samples");

t_int *lanin_tilde_perform(t_int *w)
{
    auto *x = reinterpret_cast<t_lanin_tilde *>(w[1]);
    const int n = static_cast<int>(w[2]);
    auto **outs = reinterpret_cast<t_sample **>(&w[3]);
    x->playout->perform(outs, n);
    if (x->playout->wants_setup()) clock_delay(x->setup_clock, 0);
    return w + x->channels + 3;
}

// The vector of channel c: its own outlet's, or with -m the c-th of the
// one outlet's.
static t_sample *lanin_channel_vector(const t_lanin_tilde *x, t_signal **sp, int c, int n)
{
    return x->multi_out ? sp[1]->s_vec + static_cast<size_t>(c) * n : sp[1 + c]->s_vec;
}

void lanin_tilde_dsp(t_lanin_tilde *x, t_signal **sp)
{
    const int n = sp[0]->s_n;
    // A multichannel host leaves the outlets without vectors until they
    // are given their channels, even when nothing is played into them.
    if (x->multichannel) {
        const int outlets = x->multi_out ? 1 : x->channels;
        for (int i = 0; i < outlets; i++)
            pd_signal_setmultiout(&sp[1 + i], x->multi_out ? x->channels : 1);
    }
    x->dsp_args[0] = reinterpret_cast<t_int>(x);
    x->dsp_args[1] = n;
    x->sample_rate = static_cast<int>(sp[0]->s_sr);
    x->playout->set_sample_rate(x->sample_rate);
    if (n <= 0 || FRAME_SAMPLES % n != 0) {
        pd_error(x, "lanin~: signal vector size too large (needs to be even divisor of %d)",
                 FRAME_SAMPLES);
        if (x->multichannel && n > 0)
            for (int c = 0; c < x->channels; c++) dsp_add_zero(lanin_channel_vector(x, sp, c, n), n);
        return;
    }
    // Frames shorter than this block are refused as they come.
    x->net->ring().set_block(n);
    for (int i = 0; i < x->channels; i++)
        x->dsp_args[2 + i] = reinterpret_cast<t_int>(lanin_channel_vector(x, sp, i, n));
    dsp_addv(lanin_tilde_perform, x->channels + 2, x->dsp_args);
}

}  // namespace lanaudio
