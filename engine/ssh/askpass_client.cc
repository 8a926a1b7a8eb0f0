/*
 * Client end of the askpass exchange, run by ssh as its askpass program. The main function takes
 * the socket path and token from the environment and the prompt from its first argument, sends
 * token and prompt as two lines over the Unix socket, and collects the answer up to its newline.
 * The answer goes to standard output, where ssh reads it, while errors go to standard error and
 * give exit status 1.
 */
#include "engine/ssh/askpass_client.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "base/path_text.h"
#include "base/stderr_write.h"
#include "base/unique_fd.h"
#include "engine/report/worker_words.h"
#include "engine/ssh/askpass.h"

namespace tarlume {

namespace {

constexpr std::size_t kReadPiece = 256;

// MSG_NOSIGNAL turns a closed peer into an EPIPE error, so the process reports it instead of dying
// of SIGPIPE.
Status send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::msg("the askpass listener went away");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool write_all_fd(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// One line of text for the request.
std::string prompt_line(std::string_view prompt) {
  // The listener drops a request that is not UTF-8 and ends the prompt at its first newline, so
  // "a\nb" is sent as "a b".
  std::string line = lossy_utf8(prompt);
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return line;
}

}  // namespace

// Only the variable's presence counts; its value is not looked at.
bool askpass_client_requested() { return ::getenv("TARLUME_SSH_ASKPASS") != nullptr; }

Result<SecretBuffer> askpass_client_ask(std::string_view address, std::string_view token,
                                        std::string_view prompt) {
  const std::optional<sockaddr_un> to = askpass_socket_address(address);
  // The address helper accepts relative paths, so the leading slash is checked here.
  if (!to || !address.starts_with('/')) return Error::msg("bad askpass address " + lossy_utf8(address));
  const UniqueFd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!conn) return Error::last_os().context("cannot connect to the askpass listener " + lossy_utf8(address));
  int r = 0;
  do {
    r = ::connect(conn.get(), reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Error::last_os().context("cannot connect to the askpass listener " + lossy_utf8(address));
  const std::string request = lossy_utf8(token) + "\n" + prompt_line(prompt) + "\n";
  TL_TRY(send_all(conn.get(), request));

  SecretBuffer answer;
  uint8_t piece[kReadPiece];
  for (;;) {
    const ssize_t n = ::read(conn.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because the wipe could change errno.
      const int err = errno;
      wipe_bytes(piece);
      return Error::os(err).context("could not read the answer");
    }
    // The listener closes without a byte when it refuses the token or finds no answer. A partial
    // line before the close is discarded too.
    if (n == 0) return Error::msg("no answer");
    const std::span<const uint8_t> got(piece, static_cast<std::size_t>(n));
    const auto newline = std::find(got.begin(), got.end(), '\n');
    // Without a newline the whole piece is appended and reading goes on: a 300-byte answer needs
    // at least two reads.
    const bool fitted = answer.append({got.begin(), newline});
    wipe_bytes(piece);
    if (!fitted) return Error::msg("the answer is too long");
    if (newline != got.end()) return answer;
  }
}

int askpass_client_main(int argc, char** argv) {
  const char* address = ::getenv("TARLUME_ASKPASS_ADDR");
  const char* token = ::getenv("TARLUME_ASKPASS_TOKEN");
  // Without an argument the prompt is empty, which the listener puts to the terminal.
  const std::string_view prompt = argc >= 2 ? std::string_view(argv[1]) : std::string_view();
  Result<SecretBuffer> answer = address != nullptr && token != nullptr
                                    ? askpass_client_ask(address, token, prompt)
                                    : Result<SecretBuffer>(Error::msg("no askpass listener given"));
  if (!answer.ok()) {
    (void)stderr_write(std::string(kNoteLinePrefix) + "no answer to the SSH prompt: " + answer.error().text() + "\n");
    return 1;
  }
  static constexpr uint8_t kNewline[1] = {'\n'};
  const bool written = write_all_fd(STDOUT_FILENO, answer->bytes()) && write_all_fd(STDOUT_FILENO, kNewline);
  answer->release();
  return written ? 0 : 1;
}

}  // namespace tarlume
