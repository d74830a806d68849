/*
 * Turns an errno value into one console line: a short fixed table words a few codes, and the C
 * library's text covers the rest.
 */
#include "socket_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lanaudio {

namespace {

// strerror() shares one buffer between threads; glibc's GNU strerror_r and
// the XSI one differ in their result, so take either.
[[maybe_unused]] const char *error_text(const char *gnu_result, const char *) { return gnu_result; }
[[maybe_unused]] const char *error_text(int xsi_result, const char *buf) { return xsi_result == 0 ? buf : "Unknown error"; }

}  // namespace

int stream_sockerror_describe(sockerror_class_set who, const char *context, int err, char *line,
                              size_t size)
{
    const char *cls = who == sockerror_class_set::sender ? "lanout~" : "lanin~";
    // Written before any look at size, so size must be at least 1.
    line[0] = '\0';
    // A reset stays silent: the line is left empty.
    if (err == ECONNRESET) return 1;

    const char *what = nullptr;
    // For a sender, EMSGSIZE falls through to the system's text.
    if (who == sockerror_class_set::receiver && err == EMSGSIZE)
        what = "message too long";
    else if (err == ECONNABORTED)
        what = "software caused connection abort";
    else if (err == ENOBUFS)
        what = "no buffer space available";
    else if (err == ETIMEDOUT)
        what = "connection timed out";
    else if (err == ECONNREFUSED)
        what = "connection refused";

    if (what) {
        snprintf(line, size, "%s: %s: %s (%d)", cls, context, what, err);
    } else {
        char buf[256];
        // The GNU variant may return a static string and leave buf unfilled, so only the returned
        // pointer is printed.
        const char *text = error_text(strerror_r(err, buf, sizeof buf), buf);
        snprintf(line, size, "%s: %s: %s (%d)", cls, context, text, err);
    }
    // EAGAIN still gets its line, unlike ECONNRESET, though both return 1.
    return (err == EWOULDBLOCK || err == EAGAIN) ? 1 : 0;
}

}  // namespace lanaudio
