// Builds every ssh command line of an SSH start: the options that come before "-T" or
// "-G" (port, key, connection sharing, the caller's own options) and the askpass
// variables that let ssh's questions reach this program's listener.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ssh/askpass.h"
#include "engine/ssh/ssh_endpoint.h"

namespace tarlume {

// The environment that places the folder of shared connections; tests pass their own.
struct SshOptionEnv {
  std::optional<std::string> xdg_runtime_dir;
  std::optional<std::string> home;
  // XDG_RUNTIME_DIR and HOME of this process. Fails: never. Thread: any.
  static SshOptionEnv current();
};

// Whether an option text ("ControlPath=/x", "controlmaster no") sets connection sharing
// itself: its key, the text up to the first "=" or blank, is ControlMaster, ControlPath
// or ControlPersist in any ASCII case. Fails: never. Thread: any.
bool sets_connection_sharing(std::string_view option);

// The folder for shared connections: <base>/tarlume-cm, base XDG_RUNTIME_DIR when set
// and not empty, else HOME/.ssh; made as a private folder when missing. None (no
// sharing) without HOME, when it cannot be made, or when what is there is not a real
// folder of this user's that no one else may write: its control sockets would let
// whoever controls the folder ride on the master connection.
// Fails: never. Thread: any.
std::optional<std::string> shared_connection_folder(const SshOptionEnv& env);

// The arguments before "-T"/"-G": "-p" port, "-i" identity, then, unless an extra
// option sets sharing itself and a folder is there, "-o ControlMaster=auto",
// "-o ControlPath=<folder>/%C", "-o ControlPersist=600", then "-o" and each extra
// option in order.
// Fails: never. Thread: any.
std::vector<std::string> ssh_options(const SshEndpoint& endpoint, const SshOptionEnv& env);
std::vector<std::string> ssh_options(const SshEndpoint& endpoint);

// One ssh command: the program and its options, to which the caller appends the rest,
// the variables added to its environment and those left out of it.
struct SshCommand {
  std::vector<std::string> argv;
  AskpassVariables env;
  std::vector<std::string> unset;
};

// The variables no ssh child (nor the askpass client ssh runs) may see: the one that
// holds the password, when the endpoint's password comes from a variable. This
// process reads it; a child that needs the password asks the listener.
// Fails: never. Thread: any.
std::vector<std::string> withheld_variables(const SshEndpoint& endpoint);

// The ssh program with ssh_options and the askpass variables of a fresh token (none
// when this program's own path cannot be found: ssh then asks on its own), the
// withheld variables left out.
// Fails: never. Thread: the session's; waits while the listener has a question open.
SshCommand askpass_environment(const SshEndpoint& endpoint, AskpassListener& listener);

}  // namespace tarlume
