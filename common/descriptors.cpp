/*
 * Both functions are best effort: a failed call leaves the limit or the descriptor as it was.
 */
#include "descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

namespace lanaudio {

void lanaudio_raise_descriptor_limit()
{
    rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
}

int lanaudio_move_high(int fd)
{
    if (fd < 0 || fd >= FD_SETSIZE) return fd;
    // Fails while the soft limit is FD_SETSIZE or less, so raise it first.
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, FD_SETSIZE);
    if (high < 0) return fd;
    close(fd);
    return high;
}

}  // namespace lanaudio
