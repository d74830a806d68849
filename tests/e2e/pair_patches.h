// The Pd-to-Pd pair most connection tests use: a receiver [lanin~ PORT 2]
// whose connection outlet prints "r-conn: N" and whose messages come from
// [r r-in]; a sender [lanout~ 2] of two tones whose connection outlet
// prints "NAME-conn: N" and whose messages come from [r s-out].
#pragma once

#include <string>

#include "stream_demo.h"

namespace pair_patches {

inline void add_receiver(demo::PatchText &p, int port)
{
    const int in = p.obj("lanin~ " + std::to_string(port) + " 2");
    const int conn = p.obj("print r-conn");
    const int r = p.obj("r r-in");
    p.connect(in, 2, conn, 0);
    p.connect(r, 0, in, 0);
}

inline std::string sender(const std::string &name)
{
    demo::PatchText p;
    const int osc1 = p.obj("osc~ 440"), osc2 = p.obj("osc~ 660");
    const int out = p.obj("lanout~ 2");
    const int conn = p.obj("print " + name + "-conn");
    const int r = p.obj("r s-out");
    p.connect(osc1, 0, out, 0);
    p.connect(osc2, 0, out, 1);
    p.connect(out, 0, conn, 0);
    p.connect(r, 0, out, 0);
    return p.str();
}

}  // namespace pair_patches
