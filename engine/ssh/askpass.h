// The askpass listener of one SSH start: ssh children get this program as SSH_ASKPASS
// with a token of their own, and the client they run carries each question (password,
// passphrase, host-key yes/no, anything else) to this listener, which answers it from a
// cached answer, the terminal, a password variable or a password file. Secrets stay in
// SecretBuffers (locked, zeroed before release).
//
// Only this user reaches it: a Unix socket in a folder of mode 0700 made for it alone,
// and each connection's peer uid (SO_PEERCRED) checked against ours.
//
//   socket --> [accept thread] --uid checked--> [tl-askpass] per connection, at most
//   kAskpassConnectionsMax at once: reads the request within its limit, then answers
//   under the state's lock (one terminal question at a time)
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "engine/ssh/secret_buffer.h"

namespace tarlume {

// Where a password prompt's answer comes from when not typed at the terminal.
struct PasswordSource {
  enum class Kind { None, Variable, File };
  Kind kind = Kind::None;
  std::string value;  // the variable's name, or the file's path
};

// The five variables an ssh child needs, in order: TARLUME_SSH_ASKPASS, SSH_ASKPASS,
// SSH_ASKPASS_REQUIRE, TARLUME_ASKPASS_ADDR (the listener's socket path),
// TARLUME_ASKPASS_TOKEN.
using AskpassVariables = std::vector<std::pair<std::string, std::string>>;

// How long one connection has to deliver its token and prompt lines, in all: a client
// that trickles bytes is cut off then, so it does not keep its thread.
inline constexpr uint64_t kAskpassRequestLimitNs = 5000000000;
// Connections served at once; a further one waits in the backlog until a thread is
// free. Each reads its own request, so a slow one never holds the others.
inline constexpr std::size_t kAskpassConnectionsMax = 32;
// Most bytes read of one request; a line cut by the limit is used as it is.
inline constexpr std::size_t kAskpassRequestMax = 2048;

// What a prompt asks for, by the first of "yes/no", "passphrase" and "password" it
// contains (ASCII case ignored).
enum class PromptKind { Confirmation, Passphrase, Password, Other };

// Fails: never. Thread: any.
PromptKind classify_prompt(std::string_view prompt);

// Asks the prompt on the controlling terminal ("/dev/tty"), with echo off unless it is
// a confirmation, and answers the typed line without its line break (at most 4096
// bytes). A newline follows the hidden answer; none follows a confirmation, whose
// newline was echoed. The terminal's settings are restored whatever happens.
// Fails: "no terminal for the SSH prompt", "could not turn off terminal echo", "the
// answer to the SSH prompt is too long" (4097 bytes without a newline), "could not
// read the answer to the SSH prompt". Thread: any; blocks until the user answers.
Result<SecretBuffer> prompt_on_tty(std::string_view prompt);

// The first line of the file (the bytes before the first carriage return or line
// feed, at most 4096). Reading stops at that line's end or after 4097 bytes: nothing
// beyond the answer is kept in memory, however large the file.
// Fails: "cannot read password file <path>" over the system error, "the password file
// <path> is empty". Thread: any.
Result<SecretBuffer> read_password_file(const std::string& path);

// "the password in $NAME", "the password in <path>", or "the password".
// Fails: never. Thread: any.
std::string describe_password_source(const PasswordSource& source);

// What a listener takes besides its password source: the tests lower the request
// limit and answer in place of the terminal.
struct AskpassOptions {
  uint64_t request_limit_ns = kAskpassRequestLimitNs;
  // Asks one prompt; empty: prompt_on_tty.
  std::function<Result<SecretBuffer>(std::string_view prompt)> ask_terminal;
};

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

  // The path of the listener's socket; empty once closed.
  std::string address() const;
  std::shared_ptr<Shared> shared() const { return shared_; }

 private:
  friend void askpass_close(AskpassListener& listener);

  std::shared_ptr<Shared> shared_;
};

// Opens the listener (a Unix socket in a fresh folder of mode 0700 made with mkdtemp
// under $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp) with an empty token set and starts
// its serving thread.
// Fails: "cannot open a local socket for the SSH password" over the system error.
// Thread: the session's.
Result<AskpassListener> askpass_open(const PasswordSource& source);
// The same with options of the caller's.
Result<AskpassListener> askpass_open(const PasswordSource& source, AskpassOptions options);

// Registers a fresh token and returns the variables for one ssh child; empty (nothing
// registered) when this program's own executable path cannot be found, or the listener
// is closed. Waits while the listener has a terminal question open.
// Fails: never. Thread: the session's.
AskpassVariables askpass_register(AskpassListener& listener);

// Stops the serving threads and joins them, wipes the answers and tokens, and removes
// the socket and its folder, so later connections go unanswered. Waits for a terminal
// question being answered; a request being read ends at once. Idempotent.
// Fails: never. Thread: the session's.
void askpass_close(AskpassListener& listener);

// The Unix socket address of a listener's path; none for an empty path or one longer
// than sun_path holds. Inline: the client links it without the listener's code.
// Fails: never. Thread: any.
inline std::optional<sockaddr_un> askpass_socket_address(std::string_view path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

}  // namespace tarlume
