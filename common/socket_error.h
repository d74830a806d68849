// Socket error reporting: the console line that names a socket error, and
// whether the failure is one to wait out (1) or not (0).
#pragma once

#include <cstddef>

namespace lanaudio {

enum class sockerror_class_set {
    sender,    // "lanout~: ..." lines
    receiver,  // "lanin~: ..." lines, with a line of its own for EMSGSIZE
};

// The line (if any) for error code err after the step named by context
// failed, written into line (empty when there is none), and the result.
// Keeps no state and reads no global error, so any thread may call it.
int stream_sockerror_describe(sockerror_class_set who, const char *context, int err, char *line,
                              size_t size);

}  // namespace lanaudio
