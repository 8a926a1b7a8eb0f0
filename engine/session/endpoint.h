// How a session reaches the other side of a transfer: a server that prepared the
// session (direct), a counterpart listening on a known UDP address, or a counterpart
// started over an SSH login.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "engine/net/sock_addr.h"
#include "engine/ssh/ssh_endpoint.h"
#include "proto/crypto.h"

namespace tarlume {

// The server prepared the session: the transfer worker builds these from a ticket.
struct DirectEndpoint {
  std::vector<uint32_t> lane_ids;  // one per prepared lane, in lane order
  SockAddr udp;
  std::optional<SockAddr> tcp;  // none: the server offers no TCP streams
  std::array<uint8_t, kSecretLen> secret{};
};

// A counterpart that already listens on a UDP address and names the lanes itself.
struct ListenerEndpoint {
  SockAddr udp;
  std::array<uint8_t, kSecretLen> secret{};
};

// The third kind, a counterpart started over SSH, is the SSH start's SshEndpoint.
using Endpoint = std::variant<DirectEndpoint, ListenerEndpoint, SshEndpoint>;

}  // namespace tarlume
