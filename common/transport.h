// How a stream travels: one TCP connection, or UDP datagrams (a frame's
// tag as one, its data as the next). Fixed for an object's life.
#pragma once

#include <cstdint>

namespace lanaudio {

enum class Transport : uint8_t { tcp, udp };

}  // namespace lanaudio
