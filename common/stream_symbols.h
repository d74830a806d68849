// Info symbols of the format codes, interned once when a plug-in is set up.
#pragma once

#include "pd_host.h"

namespace lanaudio {

void stream_intern_symbols();

// "_float_", "_8bit_", "_16bit_", "_mp3_", "_aac_", or "_unknown_" for any
// other code. stream_intern_symbols() must have run.
t_symbol *stream_format_symbol(int format);

}  // namespace lanaudio
