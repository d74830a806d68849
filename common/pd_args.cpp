#include "pd_args.h"

#include <cstdio>
#include <cstring>

namespace lanaudio {

const char *lanaudio_atom_text(const t_atom &a, char *buf, size_t size, bool quoted)
{
    if (a.a_type == A_FLOAT)
        snprintf(buf, size, "%g", static_cast<double>(a.a_w.w_float));
    else if (a.a_type == A_SYMBOL)
        snprintf(buf, size, quoted ? "'%s'" : "%s", a.a_w.w_symbol->s_name);
    else
        snprintf(buf, size, "?");
    return buf;
}

bool lanaudio_is_flag(const t_atom &a)
{
    return a.a_type == A_SYMBOL && a.a_w.w_symbol->s_name[0] == '-';
}

bool lanaudio_is_symbol(const t_atom &a, const char *name)
{
    return a.a_type == A_SYMBOL && strcmp(a.a_w.w_symbol->s_name, name) == 0;
}

}  // namespace lanaudio
