// Multichannel signals (Pd 0.54 and newer: one connection carries many
// channels) found out at run time, so that one binary serves hosts with
// and without them. The host loads a plug-in with every symbol resolved at
// once, so nothing newer than 0.53 may be linked: signal_setmultiout is
// looked up by name and called through its pointer. On a host without
// multichannel signals nothing here reads s_nchans, and the classes are
// declared as they always were.
#pragma once

#include "pd_host.h"

namespace lanaudio {

using pd_setmultiout_fn = void (*)(t_signal **sig, int nchans);

// Whether a host of this version, whose signal_setmultiout is `setmultiout`
// (null when it has none), has multichannel signals. Always false when
// built against headers older than 0.54 (they have no s_nchans).
bool pd_multichannel_decide(int major, int minor, pd_setmultiout_fn setmultiout);

// Asks the host: its version and its signal_setmultiout. At each class's
// setup; asking again (the tests' host double changes its version) makes
// the objects created from then on follow the new answer.
void pd_multichannel_detect();
bool pd_multichannel();  // the last answer, false before any

// class_new's flag: CLASS_MULTICHANNEL on a multichannel host, else 0.
int pd_multichannel_class_flag();

// The channels of an input signal (s_nchans). Only for the signals of an
// object created while pd_multichannel() held: other hosts have no such
// field.
int pd_signal_channels(const t_signal *s);
// Gives an output of an object on a multichannel host `nchans` channels
// (its vector then holds nchans vectors of s_n samples, one after the
// other); does nothing on other hosts.
void pd_signal_setmultiout(t_signal **sig, int nchans);

}  // namespace lanaudio
