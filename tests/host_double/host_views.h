// Views of what came out of the host double that read well in test
// expectations and failure messages.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "host_double.h"

namespace host {

inline void PrintTo(const ConsoleLine &l, std::ostream *os)
{
    *os << (l.kind == ConsoleLine::error ? "error: " : "post: ") << l.text;
}

inline void PrintTo(const Atom &a, std::ostream *os)
{
    if (a.is_symbol)
        *os << "'" << a.s << "'";
    else
        *os << a.f;
}

using Line = ConsoleLine;
inline Line P(std::string text) { return {Line::post, std::move(text), nullptr}; }
inline Line E(std::string text) { return {Line::error, std::move(text), nullptr}; }

// One message out of an outlet: (outlet index, selector, atoms).
struct Out {
    int outlet;
    std::string selector;
    std::vector<Atom> atoms;
    bool operator==(const Out &o) const
    {
        return outlet == o.outlet && selector == o.selector && atoms == o.atoms;
    }
};

inline void PrintTo(const Out &o, std::ostream *os)
{
    *os << "[" << o.outlet << "] " << o.selector;
    for (const Atom &a : o.atoms) {
        *os << " ";
        PrintTo(a, os);
    }
}

}  // namespace host
