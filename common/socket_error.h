// Socket error reporting: names the last socket error on the console and
// tells the caller whether the failure is one to wait out (1) or not (0).
#pragma once

#include <cstddef>

enum class sockerror_class_set {
    sender,    // "lanout~: ..." lines
    receiver,  // "lanin~: ..." lines, with a line of its own for EMSGSIZE
};

// The line (if any) for error code err after the step named by context
// failed, written into line (empty when there is none), and the result.
// Keeps no state and reads no global error, so any thread may call it.
int stream_sockerror_describe(sockerror_class_set who, const char *context, int err, char *line,
                              size_t size);

// Read errno once, post the line with the host's post(), return the result.
// For the scheduler thread only (post() is not thread-safe).
int lanout_tilde_sockerror(const char *context);
int lanin_tilde_sockerror(const char *context);
