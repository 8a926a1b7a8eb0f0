#include "engine/ssh/askpass.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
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
#include "engine/report/worker_words.h"
#include "proto/crypto.h"
#include "proto/hex.h"

namespace tarlume {

namespace {

constexpr std::size_t kTokenBytes = 16;
constexpr std::size_t kTtyPiece = 256;
constexpr std::string_view kSocketName = "socket";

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
// kAskpassRequestMax bytes. None for a read failure, a time-out, a line that is not
// UTF-8, or `stop_fd` becoming readable (the listener closing).
std::optional<AskpassRequest> read_request(int fd, int stop_fd, uint64_t limit_ns) {
  std::string buf;
  buf.reserve(kAskpassRequestMax);
  char piece[kAskpassRequestMax];
  std::size_t newlines = 0;
  const uint64_t deadline = clock_now_ns() + limit_ns;
  while (buf.size() < kAskpassRequestMax && newlines < 2) {
    const uint64_t now = clock_now_ns();
    if (now >= deadline) return std::nullopt;
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int r = ::poll(p, 2, static_cast<int>((deadline - now + 999999) / 1000000));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || p[1].revents != 0) return std::nullopt;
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

// Whether the process at the other end of `conn` runs as this user. Whoever passes the
// folder all the same (root, or a process handed a descriptor of it) is refused here.
bool peer_is_this_user(int conn) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer) return false;
  return peer.uid == ::geteuid();
}

// A fresh private folder for the socket: mkdtemp makes it with mode 0700. The first of
// the bases whose path leaves room for the socket's name in sun_path.
Result<std::string> make_socket_folder() {
  std::vector<std::string> bases;
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = ::getenv(name);
    if (v != nullptr && v[0] == '/') bases.emplace_back(v);
  }
  bases.emplace_back("/tmp");
  std::optional<Error> last;
  for (std::string base : bases) {
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string folder = base + "/tarlume-askpass-XXXXXX";
    if (!askpass_socket_address(folder + "/" + std::string(kSocketName))) continue;
    if (::mkdtemp(folder.data()) != nullptr) return folder;
    last = Error::last_os();
  }
  return last ? std::move(*last) : Error::os(ENAMETOOLONG);
}

std::optional<std::string> own_executable_path() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return path_text(exe);
}

}  // namespace

// What the listener and its serving threads share. The threads work on a plain
// reference: they hold no share of their own, so the last owner (never a serving
// thread) is the one that stops and joins them.
struct AskpassListener::Shared {
  Shared(PasswordSource s, AskpassOptions o, UniqueFd fd, UniqueFd wake, std::string f, std::string p)
      : options(std::move(o)),
        listen_fd(std::move(fd)),
        stop_fd(std::move(wake)),
        folder(std::move(f)),
        path(std::move(p)),
        source(std::move(s)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() { close(); }

  void serve();
  void serve_connection(UniqueFd conn);
  // Joins the connection threads that have ended; under conn_mu.
  void reap_finished();
  Result<SecretBuffer> find_answer(const AskpassRequest& request);
  Result<SecretBuffer> ask(std::string_view prompt) {
    return options.ask_terminal ? options.ask_terminal(prompt) : prompt_on_tty(prompt);
  }
  void close();

  // Fixed once open.
  const AskpassOptions options;
  UniqueFd listen_fd;  // closed after the threads are joined
  // An eventfd, readable once a close began: every wait of a serving thread has it.
  const UniqueFd stop_fd;
  const std::string folder;
  const std::string path;

  std::atomic<bool> stop{false};  // set first by a close, before the wake-up

  // Guards the answers' state below; held while a terminal question is open.
  std::mutex mu;
  const PasswordSource source;
  std::map<std::string, SecretBuffer, std::less<>> secrets;  // typed answers by prompt
  // Times each prompt came with each token; only grows.
  std::map<std::pair<std::string, std::string>, uint32_t> attempts;
  std::set<std::string, std::less<>> tokens;

  // The connection threads: their owner is the accept thread until a close, which takes
  // them over once that thread is joined.
  std::mutex conn_mu;
  std::condition_variable conn_cv;  // a connection thread ended, or a close began
  std::vector<Thread<void>> connections;
  std::size_t serving = 0;  // connection threads still running, 0..kAskpassConnectionsMax

  // Guards the serving thread's owner: a close from the last owner and one from
  // askpass_close never run together, but the cost of being sure is one lock.
  std::mutex close_mu;
  std::optional<Thread<void>> thread;
  bool closed = false;  // under close_mu
};

void AskpassListener::Shared::reap_finished() {
  for (auto it = connections.begin(); it != connections.end();) {
    if (it->finished()) {
      (void)it->join();
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

void AskpassListener::Shared::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (stop.load(std::memory_order_acquire)) return;
    if (r <= 0 || (p[0].revents & POLLIN) == 0) continue;
    UniqueFd conn(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn || !peer_is_this_user(conn.get())) continue;  // closed without a byte

    std::unique_lock lock(conn_mu);
    reap_finished();
    conn_cv.wait(lock, [&] { return serving < kAskpassConnectionsMax || stop.load(std::memory_order_acquire); });
    if (stop.load(std::memory_order_acquire)) return;
    Result<Thread<void>> started = spawn_thread("tl-askpass", [this, c = std::move(conn)]() mutable {
      serve_connection(std::move(c));
      const std::lock_guard ended(conn_mu);
      --serving;
      conn_cv.notify_all();
    });
    // Without a thread the connection (moved into the failed start) closes unanswered.
    if (!started.ok()) continue;
    ++serving;
    connections.push_back(std::move(started).value());
  }
}

void AskpassListener::Shared::serve_connection(UniqueFd conn) {
  const std::optional<AskpassRequest> request = read_request(conn.get(), stop_fd.get(), options.request_limit_ns);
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
  (void)stderr_write(std::string(kNoteLinePrefix) + answer->error().text() + "\n");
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
  if (closed) return;
  closed = true;
  stop.store(true, std::memory_order_release);
  const uint64_t one = 1;
  (void)::write(stop_fd.get(), &one, sizeof one);
  {
    const std::lock_guard lock(mu);
    secrets.clear();
    tokens.clear();
  }
  {
    const std::lock_guard lock(conn_mu);
    conn_cv.notify_all();
  }
  if (thread) (void)thread->join();
  thread.reset();
  std::vector<Thread<void>> left;
  {
    const std::lock_guard lock(conn_mu);
    left = std::move(connections);
  }
  for (Thread<void>& t : left) (void)t.join();
  listen_fd.reset();
  (void)::unlink(path.c_str());
  (void)::rmdir(folder.c_str());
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

std::string AskpassListener::address() const { return shared_ ? shared_->path : std::string(); }

Result<AskpassListener> askpass_open(const PasswordSource& source) { return askpass_open(source, {}); }

Result<AskpassListener> askpass_open(const PasswordSource& source, AskpassOptions options) {
  const auto failed = [](Error e) { return std::move(e).context("cannot open a local socket for the SSH password"); };
  Result<std::string> made = make_socket_folder();
  if (!made.ok()) return failed(std::move(made).error());
  const std::string folder = std::move(made).value();
  const std::string path = folder + "/" + std::string(kSocketName);
  // Removes the folder again on every way out before the listener owns it.
  struct FolderGuard {
    const std::string& folder;
    const std::string& path;
    bool kept = false;
    ~FolderGuard() {
      if (kept) return;
      (void)::unlink(path.c_str());
      (void)::rmdir(folder.c_str());
    }
  } guard{folder, path};

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed(Error::last_os());
  const std::optional<sockaddr_un> local = askpass_socket_address(path);
  if (!local) return failed(Error::os(ENAMETOOLONG));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*local), sizeof *local) != 0 ||
      ::listen(fd.get(), 128) != 0) {
    return failed(Error::last_os());
  }
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return failed(Error::last_os());

  auto shared = std::make_shared<AskpassListener::Shared>(source, std::move(options), std::move(fd), std::move(stop),
                                                          folder, path);
  guard.kept = true;  // the listener's close removes them from now on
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
      {"TARLUME_ASKPASS_ADDR", shared->path},
      {"TARLUME_ASKPASS_TOKEN", std::move(token)},
  };
}

void askpass_close(AskpassListener& listener) {
  if (!listener.shared_) return;
  listener.shared_->close();
  listener.shared_.reset();
}

}  // namespace tarlume
