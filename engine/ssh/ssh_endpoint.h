// A counterpart started over SSH: the login, how ssh is run, where the remote program
// lies and where the data goes when not to the host SSH resolves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/ssh/askpass.h"

namespace tarlume {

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

}  // namespace tarlume
