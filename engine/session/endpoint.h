// How a session reaches the other side of a transfer: a server that prepared the
// session (direct), a counterpart listening on a known UDP address, or a counterpart
// started over an SSH login.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/net/sock_addr.h"
#include "engine/session/askpass.h"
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

// A counterpart started over SSH (the login, and where the data goes when not to the
// host SSH resolves). The start itself lives with the SSH code.
struct SshEndpoint {
  PasswordSource password_source;  // where a login password comes from besides the terminal
  std::string ssh_program = "ssh";
  std::vector<std::string> extra_options;
  std::string remote_path = "tarlume";
  std::optional<std::string> identity;
  std::optional<std::string> data_host;
  std::optional<uint16_t> ssh_port;
  uint16_t remote_port = 0;
  std::string login;
  std::string host;
};

using Endpoint = std::variant<DirectEndpoint, ListenerEndpoint, SshEndpoint>;

}  // namespace tarlume
