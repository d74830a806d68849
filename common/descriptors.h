// The host polls its own descriptors with select(), which cannot take one
// numbered FD_SETSIZE (1024) or above. The plug-ins' sockets are never in
// that poll (their threads use poll()), so they move above that line,
// leaving the numbers below it to the host's own objects however many
// streams run; and the limit of open descriptors is raised to what the
// system allows, which is often four figures above the usual soft 1024.
#pragma once

namespace lanaudio {

// At setup, once: the soft limit of open descriptors up to the hard one.
void lanaudio_raise_descriptor_limit();
// A descriptor of ours moved to FD_SETSIZE or above (close-on-exec), or
// left where it is when that cannot be had. Any thread may call it.
int lanaudio_move_high(int fd);

}  // namespace lanaudio
