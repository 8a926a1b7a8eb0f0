// Asks the kernel about the path MTU towards a peer and sets whether a lane socket
// trusts the kernel's guess of it.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/net/lane_socket.h"
#include "engine/net/sock_addr.h"

namespace tarlume {

// The path MTU towards `peer` as the kernel knows it (IP_MTU or IPV6_MTU of a
// connected socket), none when it cannot be read or is not positive.
// Fails: never. Thread: any.
std::optional<int64_t> path_mtu_to(const SockAddr& peer);

// Sets the socket's path-MTU discovery mode: probe (don't fragment, ignore the
// kernel's guess) when true, want (the kernel's discovery applies) when false.
// Fails: never; the system's refusal is ignored. Thread: the socket's.
void set_pmtu_discovery(LaneSocket& socket, bool probe);

}  // namespace tarlume
