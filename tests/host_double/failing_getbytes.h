// For test binaries linked with -Wl,--wrap=getbytes: set
// getbytes_calls_until_failure to n and the (n+1)th getbytes after that
// fails, as a host out of memory would. Include in one source file only.
#pragma once

#include <cstddef>

namespace {
int getbytes_calls_until_failure = -1;  // -1: never fail
}

extern "C" void *__real_getbytes(size_t nbytes);
extern "C" void *__wrap_getbytes(size_t nbytes)
{
    if (getbytes_calls_until_failure == 0) {
        getbytes_calls_until_failure = -1;
        return nullptr;
    }
    if (getbytes_calls_until_failure > 0) getbytes_calls_until_failure--;
    return __real_getbytes(nbytes);
}
