#include "engine/ssh/askpass.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "base/clock.h"
#include "base/json.h"
#include "base/path_text.h"
#include "base/stderr_write.h"
#include "base/thread.h"
#include "base/unicode_space.h"
#include "base/unique_fd.h"
#include "engine/net/tcp_connect.h"
#include "proto/crypto.h"
#include "proto/hex.h"

namespace tarlume {

namespace {

constexpr std::size_t kTokenBytes = 16;
constexpr std::size_t kTtyPiece = 256;
constexpr uint64_t kWakeConnectNs = 200000000;

bool ascii_contains(std::string_view haystack, std::string_view needle) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                     [&](char a, char b) { return lower(a) == b; }) != haystack.end();
}

// The bytes before the first carriage return or line feed, at most kCapacity of them.
std::span<const uint8_t> first_line(std::span<const uint8_t> bytes) {
  const auto end = std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b == '\r' || b == '\n'; });
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(end - bytes.begin()), SecretBuffer::kCapacity);
  return bytes.first(n);
}

void write_tty(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the question is still read; a terminal that takes no output has no say
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Puts the terminal's settings back when echo was turned off, on every way out.
struct TtySettingsGuard {
  int fd;
  termios saved;
  bool changed = false;
  ~TtySettingsGuard() {
    if (changed) (void)::tcsetattr(fd, TCSANOW, &saved);
  }
};

// Sends all of the answer and a newline; false when the client went away.
bool send_answer(int fd, const SecretBuffer& answer) {
  char newline = '\n';
  std::size_t sent = 0;
  const std::size_t total = answer.size() + 1;
  while (sent < total) {
    iovec iov[2];
    int count = 0;
    if (sent < answer.size()) {
      iov[count++] = {const_cast<uint8_t*>(answer.bytes().data()) + sent, answer.size() - sent};
      iov[count++] = {&newline, 1};
    } else {
      iov[count++] = {&newline, 1};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The token and prompt of one request.
struct AskpassRequest {
  std::string token;
  std::string prompt;
};

// Reads the two lines of a request within `limit_ns` in all and at most
// kAskpassRequestMax bytes. None for a read failure, a time-out or a line that is not
// UTF-8.
std::optional<AskpassRequest> read_request(int fd, uint64_t limit_ns) {
  std::string buf;
  buf.reserve(kAskpassRequestMax);
  char piece[kAskpassRequestMax];
  std::size_t newlines = 0;
  const uint64_t deadline = clock_now_ns() + limit_ns;
  while (buf.size() < kAskpassRequestMax && newlines < 2) {
    const uint64_t now = clock_now_ns();
    if (now >= deadline) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>((deadline - now + 999999) / 1000000));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    const ssize_t n = ::read(fd, piece, kAskpassRequestMax - buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    const std::string_view got(piece, static_cast<std::size_t>(n));
    newlines += static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n'));
    buf.append(got);
  }
  const std::string_view all(buf);
  const std::size_t token_end = all.find('\n');
  std::string_view token = token_end == std::string_view::npos ? all : all.substr(0, token_end + 1);
  const std::string_view rest = all.substr(token.size());
  const std::size_t prompt_end = rest.find('\n');
  std::string_view prompt = prompt_end == std::string_view::npos ? rest : rest.substr(0, prompt_end + 1);
  if (!json::valid_utf8(token) || !json::valid_utf8(prompt)) return std::nullopt;
  while (std::size_t n = trailing_unicode_space(token)) token.remove_suffix(n);
  while (!prompt.empty() && (prompt.back() == '\n' || prompt.back() == '\r')) prompt.remove_suffix(1);
  return AskpassRequest{std::string(token), std::string(prompt)};
}

std::optional<std::string> own_executable_path() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return path_text(exe);
}

}  // namespace

// What the listener and its serving thread share. The thread works on a plain
// reference: it holds no share of its own, so the last owner (never the thread itself)
// is the one that stops and joins it.
struct AskpassListener::Shared {
  Shared(PasswordSource s, AskpassOptions o, UniqueFd fd, SockAddr a)
      : options(std::move(o)), listen_fd(std::move(fd)), address(a), source(std::move(s)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() { close(); }

  void serve();
  void serve_connection(UniqueFd conn);
  Result<SecretBuffer> find_answer(const AskpassRequest& request);
  Result<SecretBuffer> ask(std::string_view prompt) {
    return options.ask_terminal ? options.ask_terminal(prompt) : prompt_on_tty(prompt);
  }
  void close();

  // Fixed once open.
  const AskpassOptions options;
  UniqueFd listen_fd;  // closed after the thread is joined
  const SockAddr address;

  std::atomic<bool> stop{false};  // set first by a close, before the wake-up

  // Guards the answers' state below; held while a terminal question is open.
  std::mutex mu;
  const PasswordSource source;
  std::map<std::string, SecretBuffer, std::less<>> secrets;  // typed answers by prompt
  // Times each prompt came with each token; only grows.
  std::map<std::pair<std::string, std::string>, uint32_t> attempts;
  std::set<std::string, std::less<>> tokens;

  // Guards the serving thread's owner: a close from the last owner and one from
  // askpass_close never run together, but the cost of being sure is one lock.
  std::mutex close_mu;
  std::optional<Thread<void>> thread;
};

void AskpassListener::Shared::serve() {
  for (;;) {
    const int c = ::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    UniqueFd conn(c);
    if (stop.load(std::memory_order_acquire)) return;
    if (!conn) continue;  // an interrupted or failed accept: accept again
    serve_connection(std::move(conn));
  }
}

void AskpassListener::Shared::serve_connection(UniqueFd conn) {
  const std::optional<AskpassRequest> request = read_request(conn.get(), options.request_limit_ns);
  if (!request) return;
  std::optional<Result<SecretBuffer>> answer;
  {
    const std::lock_guard lock(mu);
    if (!tokens.contains(request->token)) return;
    answer.emplace(find_answer(*request));
  }
  if (answer->ok()) {
    (void)send_answer(conn.get(), answer->value());
    return;  // the answer is wiped as it goes
  }
  (void)stderr_write("tarlume: " + answer->error().text() + "\n");
}

Result<SecretBuffer> AskpassListener::Shared::find_answer(const AskpassRequest& request) {
  const PromptKind kind = classify_prompt(request.prompt);
  if (kind == PromptKind::Confirmation || kind == PromptKind::Other) return ask(request.prompt);

  uint32_t& count = attempts[{request.token, request.prompt}];
  const uint32_t before = count;
  if (count < UINT32_MAX) ++count;

  if (kind == PromptKind::Passphrase || source.kind == PasswordSource::Kind::None) {
    if (before == 0) {
      const auto cached = secrets.find(request.prompt);
      if (cached != secrets.end()) return cached->second.copy();
    }
    TL_ASSIGN(SecretBuffer typed, ask(request.prompt));
    // No core dump or same-user debugger may read the secret from now on.
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    secrets.insert_or_assign(request.prompt, typed.copy());
    return typed;
  }

  // The answer given before came from the source and was not accepted: asking the
  // same source again would only give the server the same wrong password.
  if (before >= 1) return Error::msg("the SSH server refused " + describe_password_source(source));
  if (source.kind == PasswordSource::Kind::File) return read_password_file(source.value);
  const std::string& name = source.value;
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) {
    return Error::msg("environment variable not found").context("the environment variable " + name + " is not set");
  }
  const std::string_view text(value);
  if (!json::valid_utf8(text)) {
    return Error::msg("environment variable was not valid unicode")
        .context("the environment variable " + name + " is not set");
  }
  return SecretBuffer({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void AskpassListener::Shared::close() {
  const std::lock_guard closing(close_mu);
  if (!thread) return;
  stop.store(true, std::memory_order_release);
  {
    const std::lock_guard lock(mu);
    secrets.clear();
    tokens.clear();
  }
  (void)tcp_connect_within(address, kWakeConnectNs);
  // Should the wake-up connection not get through (a backlog full of other local
  // connections), shutting the listening socket down ends the accept all the same.
  (void)::shutdown(listen_fd.get(), SHUT_RDWR);
  (void)thread->join();
  thread.reset();
  listen_fd.reset();
}

PromptKind classify_prompt(std::string_view prompt) {
  if (ascii_contains(prompt, "yes/no")) return PromptKind::Confirmation;
  if (ascii_contains(prompt, "passphrase")) return PromptKind::Passphrase;
  if (ascii_contains(prompt, "password")) return PromptKind::Password;
  return PromptKind::Other;
}

Result<SecretBuffer> prompt_on_tty(std::string_view prompt) {
  const bool confirmation = classify_prompt(prompt) == PromptKind::Confirmation;
  const UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  TtySettingsGuard guard{tty.get(), {}};
  if (!tty || ::tcgetattr(tty.get(), &guard.saved) != 0) return Error::msg("no terminal for the SSH prompt");
  if (!confirmation) {
    termios quiet = guard.saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(tty.get(), TCSANOW, &quiet) != 0) return Error::msg("could not turn off terminal echo");
    guard.changed = true;
  }
  write_tty(tty.get(), prompt);

  WipedBytes typed;
  typed.reserve(SecretBuffer::kCapacity + 2 * kTtyPiece);
  uint8_t piece[kTtyPiece];
  bool line_ended = false;
  while (!line_ended) {
    const ssize_t n = ::read(tty.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      wipe_bytes(piece);
      return Error::msg("could not read the answer to the SSH prompt");
    }
    if (n == 0) break;
    const std::span<uint8_t> got(piece, static_cast<std::size_t>(n));
    line_ended = std::find(got.begin(), got.end(), '\n') != got.end();
    typed.insert(typed.end(), got.begin(), got.end());
    wipe_bytes(got);
    if (!line_ended && typed.size() > SecretBuffer::kCapacity) {
      return Error::msg("the answer to the SSH prompt is too long");
    }
  }
  if (!confirmation) write_tty(tty.get(), "\n");
  return SecretBuffer(first_line(typed));
}

Result<SecretBuffer> read_password_file(const std::string& path) {
  const auto cannot = [&](int err) {
    return Error::os(err).context("cannot read password file " + lossy_utf8(path));
  };
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return cannot(errno);
  WipedBytes bytes(SecretBuffer::kCapacity + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cannot(errno);
    if (n == 0) break;
    const auto piece = std::span<const uint8_t>(bytes).subspan(got, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
    if (std::any_of(piece.begin(), piece.end(), [](uint8_t b) { return b == '\r' || b == '\n'; })) break;
  }
  SecretBuffer answer(first_line(std::span<const uint8_t>(bytes).first(got)));
  if (answer.empty()) return Error::msg("the password file " + lossy_utf8(path) + " is empty");
  return answer;
}

std::string describe_password_source(const PasswordSource& source) {
  switch (source.kind) {
    case PasswordSource::Kind::Variable:
      return "the password in $" + source.value;
    case PasswordSource::Kind::File:
      return "the password in " + lossy_utf8(source.value);
    case PasswordSource::Kind::None:
      break;
  }
  return "the password";
}

AskpassListener::AskpassListener(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

AskpassListener& AskpassListener::operator=(AskpassListener&& other) noexcept {
  if (this != &other) {
    askpass_close(*this);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

AskpassListener::~AskpassListener() { askpass_close(*this); }

std::string AskpassListener::address() const { return shared_ ? shared_->address.text() : std::string(); }

Result<AskpassListener> askpass_open(const PasswordSource& source) { return askpass_open(source, {}); }

Result<AskpassListener> askpass_open(const PasswordSource& source, AskpassOptions options) {
  const auto failed = [](Error e) { return std::move(e).context("cannot open a local socket for the SSH password"); };
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return failed(Error::last_os());
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return failed(Error::last_os());
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(fd.get(), 128) != 0) {
    return failed(Error::last_os());
  }
  SockAddr bound;
  socklen_t len = SockAddr::capacity();
  if (::getsockname(fd.get(), bound.sa(), &len) != 0) return failed(Error::last_os());
  bound.set_len(len);

  auto shared = std::make_shared<AskpassListener::Shared>(source, std::move(options), std::move(fd), bound);
  Result<Thread<void>> started = spawn_thread("", [s = shared.get()] { s->serve(); });
  if (!started.ok()) return failed(std::move(started).error());
  shared->thread.emplace(std::move(started).value());
  return AskpassListener(std::move(shared));
}

AskpassVariables askpass_register(AskpassListener& listener) {
  const std::shared_ptr<AskpassListener::Shared> shared = listener.shared();
  if (!shared || shared->stop.load(std::memory_order_acquire)) return {};
  const std::optional<std::string> exe = own_executable_path();
  if (!exe) return {};
  uint8_t raw[kTokenBytes];
  random_bytes(raw);
  std::string token = hex_encode(raw);
  {
    const std::lock_guard lock(shared->mu);
    shared->tokens.insert(token);
  }
  return {
      {"TARLUME_SSH_ASKPASS", "1"},
      {"SSH_ASKPASS", *exe},
      {"SSH_ASKPASS_REQUIRE", "force"},
      {"TARLUME_ASKPASS_ADDR", shared->address.text()},
      {"TARLUME_ASKPASS_TOKEN", std::move(token)},
  };
}

void askpass_close(AskpassListener& listener) {
  if (!listener.shared_) return;
  listener.shared_->close();
  listener.shared_.reset();
}

}  // namespace tarlume
