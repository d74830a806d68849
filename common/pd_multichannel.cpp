#include "pd_multichannel.h"

#include <dlfcn.h>

#include <cstring>

namespace lanaudio {

// Headers of 0.54 and newer know the multichannel parts of t_signal.
#define LANAUDIO_PD_HEADERS_MULTICHANNEL (PD_MAJOR_VERSION > 0 || PD_MINOR_VERSION >= 54)

namespace {

// Written at setup, on the host's thread. The function, once found, is
// kept: an object made on a multichannel host calls it for its life.
bool multichannel_on = false;
pd_setmultiout_fn multichannel_setmultiout = nullptr;

}  // namespace

bool pd_multichannel_decide(int major, int minor, pd_setmultiout_fn setmultiout)
{
#if LANAUDIO_PD_HEADERS_MULTICHANNEL
    return (major > 0 || minor >= 54) && setmultiout != nullptr;
#else
    (void)major;
    (void)minor;
    (void)setmultiout;
    return false;
#endif
}

void pd_multichannel_detect()
{
    int major = 0, minor = 0, bugfix = 0;
    sys_getversion(&major, &minor, &bugfix);
    // A function pointer from dlsym's object pointer: POSIX guarantees the
    // round trip; the copy avoids the cast the language leaves undefined.
    void *found = dlsym(RTLD_DEFAULT, "signal_setmultiout");
    pd_setmultiout_fn fn = nullptr;
    static_assert(sizeof fn == sizeof found);
    std::memcpy(&fn, &found, sizeof fn);
    multichannel_on = pd_multichannel_decide(major, minor, fn);
    if (multichannel_on) multichannel_setmultiout = fn;
}

bool pd_multichannel()
{
    return multichannel_on;
}

int pd_multichannel_class_flag()
{
#if LANAUDIO_PD_HEADERS_MULTICHANNEL
    return pd_multichannel() ? CLASS_MULTICHANNEL : 0;
#else
    return 0;
#endif
}

int pd_signal_channels(const t_signal *s)
{
#if LANAUDIO_PD_HEADERS_MULTICHANNEL
    return s->s_nchans;
#else
    (void)s;
    return 1;
#endif
}

void pd_signal_setmultiout(t_signal **sig, int nchans)
{
    if (multichannel_setmultiout) multichannel_setmultiout(sig, nchans);
}

}  // namespace lanaudio
