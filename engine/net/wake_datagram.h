// Sends the empty datagrams that end the socket waits of sleeping lanes.
#pragma once

#include <span>

#include "engine/net/sock_addr.h"

namespace tarlume {

// Sends one empty datagram to each address from a fresh socket (IPv4 or IPv6 after the
// first address), to end the waits of sleeping lanes.
// Fails: never; every failure is ignored. Thread: any.
void send_wake_datagrams(std::span<const SockAddr> addresses);

}  // namespace tarlume
