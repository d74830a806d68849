/*
 * Interns the info symbols once into file-local pointers, which the lookup then returns without
 * calling gensym() again. Until stream_intern_symbols() has run, those pointers are null, and so
 * is the result for any format code.
 */
#include "stream_symbols.h"

#include "stream_format.h"

namespace lanaudio {

namespace {
t_symbol *sym_float, *sym_16bit, *sym_8bit, *sym_mp3, *sym_aac, *sym_unknown;
}

void stream_intern_symbols()
{
    sym_float = gensym("_float_");
    sym_16bit = gensym("_16bit_");
    sym_8bit = gensym("_8bit_");
    sym_mp3 = gensym("_mp3_");
    sym_aac = gensym("_aac_");
    sym_unknown = gensym("_unknown_");
}

t_symbol *stream_format_symbol(int format)
{
    switch (format) {
    case STREAM_FLOAT: return sym_float;
    case STREAM_8BIT: return sym_8bit;
    case STREAM_16BIT: return sym_16bit;
    case STREAM_MP3: return sym_mp3;
    case STREAM_AAC: return sym_aac;
    default: return sym_unknown;
    }
}

}  // namespace lanaudio
