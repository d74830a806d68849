// What both objects make of the atoms of their creation arguments and
// messages.
#pragma once

#include <cstddef>

#include "pd_host.h"

namespace lanaudio {

// An atom as the console shows it: a number as %g, a symbol as its name
// (in quotes with `quoted`, where a word stands for a number), anything
// else as "?". Returns buf.
const char *lanaudio_atom_text(const t_atom &a, char *buf, size_t size, bool quoted = false);

// A symbol that starts with '-': a flag, before the positional arguments.
bool lanaudio_is_flag(const t_atom &a);

// The symbol `name`.
bool lanaudio_is_symbol(const t_atom &a, const char *name);

}  // namespace lanaudio
