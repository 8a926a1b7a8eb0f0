/*
 * Assembles ssh's argument list and the environment changes that go with it. An endpoint's port,
 * key and extra options become arguments, joined by connection sharing when the caller leaves it
 * alone and a private folder can be had. askpass_environment puts the program name in front and
 * adds the listener's variables and the names to withhold. The caller then appends its own
 * arguments, so the options must be complete by that point.
 */
#include "engine/ssh/ssh_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "base/private_folder.h"

namespace tarlume {
namespace {

constexpr std::array<std::string_view, 3> kSharingKeys = {"ControlMaster", "ControlPath", "ControlPersist"};

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, so the result does not depend on the process's locale as tolower would.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

SshOptionEnv SshOptionEnv::current() { return SshOptionEnv{env_text("XDG_RUNTIME_DIR"), env_text("HOME")}; }

bool sets_connection_sharing(std::string_view option) {
  // Without a separator the search gives npos and the whole text is the key. "controlpath=/x"
  // gives "controlpath", which matches, while "ControlPathX=1" does not.
  const std::string_view key = option.substr(0, option.find_first_of("= \t"));
  for (const std::string_view k : kSharingKeys) {
    if (ascii_equal_ignoring_case(key, k)) return true;
  }
  return false;
}

std::optional<std::string> shared_connection_folder(const SshOptionEnv& env) {
  std::string base;
  // An empty XDG_RUNTIME_DIR counts as unset; used as it is, it would place the folder directly
  // under the root.
  if (env.xdg_runtime_dir && !env.xdg_runtime_dir->empty()) {
    base = *env.xdg_runtime_dir;
  } else if (env.home) {
    base = *env.home + "/.ssh";
  } else {
    return std::nullopt;
  }
  std::string folder = base + "/tarlume-cm";
  // Makes it, or accepts a real folder (not a link) of this user's.
  if (!make_private_folder(folder).ok()) return std::nullopt;
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link fails the folder test even when it points
  // to a good folder.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  // Anyone who may write the folder may swap a control socket under ssh's name.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
  // What gets here is owned by the effective user and writable by no one else: mode 0755 passes,
  // 0775 does not.
  return folder;
}

std::vector<std::string> ssh_options(const SshEndpoint& endpoint, const SshOptionEnv& env) {
  std::vector<std::string> out;
  if (endpoint.ssh_port) {
    out.emplace_back("-p");
    out.push_back(std::to_string(*endpoint.ssh_port));
  }
  if (endpoint.identity) {
    out.emplace_back("-i");
    out.push_back(*endpoint.identity);
  }
  bool own_sharing = false;
  // One sharing key among the extra options drops all three defaults, so the caller's setting is
  // never mixed with ours.
  for (const std::string& o : endpoint.extra_options) own_sharing = own_sharing || sets_connection_sharing(o);
  if (!own_sharing) {
    if (const std::optional<std::string> folder = shared_connection_folder(env)) {
      // ssh replaces %C with a hash of the connection's details, so different destinations get
      // different sockets in the one folder. ControlPersist keeps an idle master for 600 seconds.
      out.insert(out.end(), {"-o", "ControlMaster=auto", "-o", "ControlPath=" + *folder + "/%C", "-o",
                             "ControlPersist=600"});
    }
  }
  // ssh keeps the first value it gets for most options, so anything set above wins over a repeat
  // here. That is why the sharing defaults are left out, not overridden, when the caller has their
  // own.
  for (const std::string& o : endpoint.extra_options) {
    out.emplace_back("-o");
    out.push_back(o);
  }
  return out;
}

std::vector<std::string> ssh_options(const SshEndpoint& endpoint) {
  return ssh_options(endpoint, SshOptionEnv::current());
}

std::vector<std::string> withheld_variables(const SshEndpoint& endpoint) {
  // For other kinds the value does not name a variable to withhold, so the list stays empty.
  if (endpoint.password_source.kind != PasswordSource::Kind::Variable) return {};
  return {endpoint.password_source.value};
}

SshCommand askpass_environment(const SshEndpoint& endpoint, AskpassListener& listener) {
  SshCommand command;
  command.unset = withheld_variables(endpoint);
  command.argv.push_back(endpoint.ssh_program);
  // Held in a named vector because both ends of the range below must come from the same object;
  // two calls would give iterators of different vectors.
  std::vector<std::string> options = ssh_options(endpoint);
  command.argv.insert(command.argv.end(), std::make_move_iterator(options.begin()),
                      std::make_move_iterator(options.end()));
  // Each call registers with the listener anew, so a command built for one ssh run does not share
  // its variables with the next.
  command.env = askpass_register(listener);
  return command;
}

}  // namespace tarlume
