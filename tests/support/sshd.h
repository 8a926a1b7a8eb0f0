// A private sshd on loopback for the tests of the SSH start: its own host key, an
// authorized_keys file with two user keys (one behind a passphrase, one without), all
// made at run time in a scratch folder, and the ssh options that reach it. The commands
// it runs skip the user's ~/.bashrc.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/thread.h"
#include "engine/sys/child_process.h"
#include "tests/support/scratch.h"

namespace tarlume::test {

// What sshd runs as and where it listens: root on 127.0.0.1, which the tests are.
inline constexpr const char* kSshdProgram = "/usr/sbin/sshd";

class LocalSshd {
 public:
  // Makes the keys and the configuration and starts sshd -D -e on a free port, waiting
  // for its "Server listening" line. Fails with why it cannot run here (no sshd or
  // ssh-keygen, a key that cannot be made, an sshd that ends first); the tests skip
  // with it.
  static Result<std::unique_ptr<LocalSshd>> start();
  ~LocalSshd();
  LocalSshd(const LocalSshd&) = delete;
  LocalSshd& operator=(const LocalSshd&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return sshd_.pid; }
  // The user running the tests (root here) at 127.0.0.1.
  std::string login() const;
  const fs::path& folder() const { return dir_.path(); }
  // The key that asks for `passphrase()`, and the one that asks nothing.
  std::string locked_key() const { return (dir_ / "user_key").string(); }
  std::string plain_key() const { return (dir_ / "plain_key").string(); }
  static constexpr const char* passphrase() { return "correct horse battery"; }

  // The options that reach this sshd and no other: a known-hosts file of the test's
  // own that trusts its host key (or, untrusted, an empty one: ssh asks yes/no), no
  // agent, no other key, no user configuration's hosts. Connection sharing is not set.
  std::vector<std::string> extra_options(bool trusted = true) const { return options_for(folder(), trusted); }
  // The same for the sshd whose folder is `dir` (a child of the test's that has only
  // the folder's name).
  static std::vector<std::string> options_for(const fs::path& dir, bool trusted);

  // Everything sshd wrote on its standard error so far.
  std::string log() const;

 private:
  struct Drain;  // sshd's standard error, read by a thread of the fixture's

  LocalSshd() = default;
  Status launch();
  void stop();

  ScratchDir dir_;
  uint16_t port_ = 0;
  ChildProcess sshd_;
  std::shared_ptr<Drain> state_;
  std::optional<Thread<void>> drain_;
};

}  // namespace tarlume::test
