// The askpass listener of one SSH start: ssh children get this program as SSH_ASKPASS
// with a token of their own, and the client they run carries each question (password,
// passphrase, host-key yes/no, anything else) to this listener on 127.0.0.1, which
// answers it from a cached answer, the terminal, a password variable or a password file.
// Secrets stay in SecretBuffers (locked, zeroed before release).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarlume {

// Where a password prompt's answer comes from when not typed at the terminal.
struct PasswordSource {
  enum class Kind { None, Variable, File };
  Kind kind = Kind::None;
  std::string value;  // the variable's name, or the file's path
};

// The five variables an ssh child needs, in order: TARLUME_SSH_ASKPASS, SSH_ASKPASS,
// SSH_ASKPASS_REQUIRE, TARLUME_ASKPASS_ADDR, TARLUME_ASKPASS_TOKEN.
using AskpassVariables = std::vector<std::pair<std::string, std::string>>;

// One open listener and its serving thread. Closing (askpass_close, or destruction)
// stops and joins the thread and wipes every secret it holds.
class AskpassListener {
 public:
  struct Shared;  // the state, the stop flag and the socket the thread shares

  AskpassListener() = default;
  explicit AskpassListener(std::shared_ptr<Shared> shared);
  AskpassListener(AskpassListener&&) noexcept = default;
  AskpassListener& operator=(AskpassListener&&) noexcept;
  AskpassListener(const AskpassListener&) = delete;
  AskpassListener& operator=(const AskpassListener&) = delete;
  ~AskpassListener();

  // "127.0.0.1:<port>"; empty once closed.
  std::string address() const;
  std::shared_ptr<Shared> shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// Opens the listener (IPv4 TCP on 127.0.0.1, a port the system chooses) with an empty
// token set and starts its serving thread.
// Fails: "cannot open a local socket for the SSH password" over the system error.
// Thread: the session's.
Result<AskpassListener> askpass_open(const PasswordSource& source);

// Registers a fresh token and returns the variables for one ssh child; empty (nothing
// registered) when this program's own executable path cannot be found. Waits while the
// listener has a terminal question open.
// Fails: never. Thread: the session's.
AskpassVariables askpass_register(AskpassListener& listener);

// Stops the serving thread and wipes the answers and tokens; later connections are
// closed unanswered. Idempotent.
// Fails: never. Thread: the session's.
void askpass_close(AskpassListener& listener);

}  // namespace tarlume
