// Warns when lane 0's UDP socket buffers are too small for high rates, and says how to
// raise the limits.
#pragma once

#include <cstdint>
#include <string>

#include "engine/net/lane_socket.h"

namespace tarlume {

// The warning text for these buffer sizes, or empty when both are at least 8 MiB (a
// size of 0, unreadable, counts as small).
// Fails: never. Thread: any.
std::string small_socket_buffers_text(int64_t sndbuf, int64_t rcvbuf);

// Writes small_socket_buffers_text of lane 0's socket to standard error unless quiet.
// Fails: never (a refused write is dropped). Thread: any.
void warn_small_socket_buffers(const LaneSocket& socket, bool quiet);

}  // namespace tarlume
