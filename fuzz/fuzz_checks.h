// How the fuzz targets report a finding, and what every input must leave
// behind in the host double once its object is gone.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_double.h"

[[noreturn]] inline void fuzz_fail(const char *target, const char *what, const std::string &detail)
{
    fprintf(stderr, "%s: %s %s\n", target, what, detail.c_str());
    abort();
}

// No misuse, nothing allocated, registered or scheduled.
inline void fuzz_expect_host_clean(const char *target)
{
    host::take_console();
    host::take_outlets();
    const std::vector<std::string> misuse = host::take_violations();
    if (!misuse.empty()) fuzz_fail(target, "host misuse:", misuse.front());
    if (host::live_allocations() != 0) fuzz_fail(target, "getbytes blocks never freed", "");
    if (host::registered_pollfds() != 0) fuzz_fail(target, "descriptors left registered", "");
    if (host::pending_clocks() != 0) fuzz_fail(target, "clocks left set", "");
}
