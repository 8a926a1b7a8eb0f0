// Display names of routes, and the warning about UDP socket buffers too small for
// high rates.
#pragma once

#include <string>
#include <string_view>

#include "engine/net/lane_socket.h"

namespace tarlume {

// "Tarlume (UDP)" for "udp...", "HTTPS..." for "https...", "Tarlume protocol (<t>)"
// for "ssh...", "Tarlume (TCP)<rest>" for "TCP<rest>", else "Tarlume (TCP)". The text
// is trimmed first. Fails: never. Thread: any.
std::string protocol_name(std::string_view route);

// The warning text for these buffer sizes, or empty when both are at least 8 MiB (a
// size of 0, unreadable, counts as small).
// Fails: never. Thread: any.
std::string small_socket_buffers_text(int64_t sndbuf, int64_t rcvbuf);

// Writes small_socket_buffers_text of lane 0's socket to standard error unless quiet.
// Fails: never (a refused write is dropped). Thread: any.
void warn_small_socket_buffers(const LaneSocket& socket, bool quiet);

}  // namespace tarlume
