/*
 * Decides by a non-blocking file lock which process is the primary, and carries every other
 * start's arguments to it over a Unix socket. take_single_instance alternates between trying the
 * lock and trying the socket until one of them settles the start or the deadline passes. The
 * winner's listener goes through an environment variable to InstanceServer, whose thread reads,
 * decodes and handles one connection at a time. Both ends share the framing, the peer check and
 * the deadline-bound read and write helpers. The mutex guards the handler, the stop flag and the
 * drop count between that thread and its callers.
 */
#include "desktop/link/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/json_fields.h"
#include "base/path_text.h"
#include "base/private_folder.h"
#include "desktop/store/config_base.h"

namespace tarlume {

namespace {

using Clock = std::chrono::steady_clock;

// The one byte that counts as an answer; hand_over takes any other value as NoAnswer.
constexpr uint8_t kAnswered = 1;
// How often a start looks again at a lock held by a primary that does not listen yet.
constexpr uint64_t kRetryPauseNs = 10'000'000;

// Points at a launch instead of holding one, so encoding and decoding share the single field list
// below. The launch must outlive the record.
struct LaunchRecord {
  SecondLaunch* launch;
};

void json_fields(json::Fields& f, LaunchRecord& r) {
  f.name("SecondLaunch");
  f.required("argv", r.launch->argv);
  f.required("cwd", r.launch->cwd);
  f.optional("startupId", r.launch->startup_id);
}

Error os_error(std::string_view what) { return Error::os(errno).context(std::string(what)); }

// Clamped at 0 because poll takes a negative time-out as "wait for ever". Parts of a millisecond
// are cut: 0.7 ms left gives 0, which makes poll look once and return.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out again on each turn, so interrupting signals cannot stretch the
    // wait past the deadline.
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    // Also true when poll reports only an error or a hang-up; the recv or send that follows then
    // finds out which.
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Reads exactly `size` bytes before `deadline`; false when the peer stops short.
bool read_exact(int fd, uint8_t* out, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!wait_for(fd, POLLIN, deadline)) return false;
    // Never blocks, even if the readiness poll saw is gone by now; EAGAIN leads back to wait_for,
    // which keeps the deadline in force.
    const ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // 0 is the peer's end of stream, so a request cut short fails here without waiting for the
    // deadline.
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const uint8_t* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would by default end the process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool peer_is_this_user(int conn) {
  ucred peer{};
  socklen_t len = sizeof peer;
  // The kernel supplies these credentials, so they do not depend on anything the peer sends.
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer) return false;
  return peer.uid == ::geteuid();
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // A length equal to the array's is refused too, since the copy below includes the terminating
  // null: with Linux's 108 bytes the longest path is 107.
  if (text.size() >= sizeof addr.sun_path) return Error::msg(path_text(path) + ": the path is too long for a socket");
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// The folder as the guard needs it: the user's own, granting nothing to anyone else.
Status check_folder(const InstanceOptions& options) {
  const std::string where = path_text(options.folder);
  if (!options.private_folder) return {};
  if (Status made = make_private_folder(options.folder); !made.ok()) return std::move(made).context(where);
  struct stat st {};
  // lstat looks at the name itself: a symbolic link shows its own mode, 0777 on Linux, and so
  // fails the test below.
  if (::lstat(options.folder.c_str(), &st) != 0) return os_error(where);
  // Any group or other bit refuses the folder: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and
  // fails.
  if ((st.st_mode & 077) != 0) return Error::msg(where + ": the folder is open to other users");
  return {};
}

// Call only with the lock held: the unlink would otherwise take away the socket of a live primary.
// The unlink must come before bind, which fails on a name that already exists.
Result<PrimaryInstance> listen_here(const InstanceOptions& options, UniqueFd lock) {
  const std::filesystem::path path = options.folder / kInstanceSocketName;
  TL_ASSIGN(const sockaddr_un addr, socket_address(path));
  // Whatever is there belongs to a primary that is gone: the lock was free.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(path_text(path));
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return os_error("socket");
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return os_error(path_text(path));
  }
  // Connecting to a Unix socket needs write permission on its file, which the umask may have
  // withheld from other users.
  if (!options.private_folder) (void)::chmod(path.c_str(), 0666);
  // Until this call succeeds a connect is refused, which a waiting start sees as "not there yet"
  // and tries again.
  if (::listen(listener.get(), 64) != 0) return os_error(path_text(path));
  return PrimaryInstance{std::move(lock), std::move(listener)};
}

// Connects to the primary's socket; none when nobody listens there (yet).
std::optional<UniqueFd> connect_primary(const sockaddr_un& addr) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  return fd;
}

// How a hand-over went; none: the primary closed the connection before the answer
// limit without answering, as one that is quitting does, so the lock is tried again.
std::optional<HandOver> hand_over(int conn, const std::string& request, Clock::time_point deadline) {
  // Arguments go only to a primary of this user.
  if (!peer_is_this_user(conn)) return HandOver::NoAnswer;
  // The cast loses nothing, as the caller has already held the request to kLaunchRequestMax. The
  // high byte goes first: 300 bytes are sent as 0, 0, 1, 44.
  const auto size = static_cast<uint32_t>(request.size());
  const uint8_t header[4] = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                             static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  uint8_t answer = 0;
  // The three steps share one deadline, so a slow write leaves less time for the answer.
  const bool exchanged = write_all(conn, header, sizeof header, deadline) &&
                         write_all(conn, reinterpret_cast<const uint8_t*>(request.data()), request.size(), deadline) &&
                         read_exact(conn, &answer, 1, deadline);
  if (exchanged) return answer == kAnswered ? HandOver::Answered : HandOver::NoAnswer;
  // A failure with time left means the connection broke rather than timed out, so the caller may
  // go back to the lock.
  if (Clock::now() < deadline) return std::nullopt;
  return HandOver::NoAnswer;
}

}  // namespace

std::string encode_second_launch(const SecondLaunch& launch) {
  // The texts are converted in a copy because arguments and paths may be any bytes on Linux, while
  // JSON text must be Unicode; the caller's launch stays as it was.
  SecondLaunch copy = launch;
  for (std::string& arg : copy.argv) arg = lossy_utf8(arg);
  copy.cwd = lossy_utf8(copy.cwd);
  if (copy.startup_id) copy.startup_id = lossy_utf8(*copy.startup_id);
  LaunchRecord record{&copy};
  return json::to_text(record);
}

Result<SecondLaunch> decode_second_launch(std::string_view json) {
  // The record reader also takes an array of the values; a request is an object only.
  json::Parser probe(json);
  // The probe only checks how the text opens; json::read below starts again from the beginning
  // with the full text.
  TL_TRY(probe.begin_map("struct SecondLaunch"));
  SecondLaunch launch;
  LaunchRecord record{&launch};
  TL_TRY(json::read(json, record));
  return launch;
}

SecondLaunch this_launch(int argc, char** argv) {
  SecondLaunch launch;
  for (int i = 0; i < argc; ++i) launch.argv.emplace_back(argv[i]);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (!ec) launch.cwd = cwd.native();
  // A variable that is set but empty counts as unset, so startup_id never holds an empty text from
  // here.
  if (const char* id = std::getenv("DESKTOP_STARTUP_ID"); id != nullptr && *id != '\0') launch.startup_id = id;
  return launch;
}

std::filesystem::path instance_folder(std::string_view app_id) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / std::string(app_id);
  // Not the shared temporary folder: another user could plant a folder or a link at any
  // name there first and keep every start from taking the guard.
  if (const std::optional<std::filesystem::path> home = home_folder()) return *home / ".cache" / std::string(app_id);
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  // The user id in the name keeps different users' folders apart in a place they share.
  return temp / (std::string(app_id) + "-" + std::to_string(::geteuid()));
}

Result<std::variant<PrimaryInstance, HandOver>> take_single_instance(const InstanceOptions& options,
                                                                      const SecondLaunch& launch) {
  TL_TRY(check_folder(options));
  const std::filesystem::path lock_path = options.folder / kInstanceLockName;
  // Nothing here deletes the lock file, and nothing should: a start that made a new file under the
  // same name could lock it while the old one is still held, giving two primaries.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return os_error(path_text(lock_path));
  if (!options.private_folder) (void)::fchmod(lock.get(), 0666);
  TL_ASSIGN(const sockaddr_un addr, socket_address(options.folder / kInstanceSocketName));

  const std::string request = encode_second_launch(launch);
  // Set once for all the turns below, so retries do not extend the limit.
  const Clock::time_point deadline = Clock::now() + options.answer_limit;
  for (;;) {
    // The lock is tried before the socket on every turn, so a start takes over as soon as a
    // primary that died or quit has let go.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      TL_ASSIGN(PrimaryInstance primary, listen_here(options, std::move(lock)));
      return std::variant<PrimaryInstance, HandOver>(std::move(primary));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return os_error(path_text(lock_path));
    if (std::optional<UniqueFd> conn = connect_primary(addr)) {
      // Tested only once a primary is reachable: a start that becomes the primary itself sends
      // nothing, so its arguments may be of any length.
      if (request.size() > kLaunchRequestMax) return std::variant<PrimaryInstance, HandOver>(HandOver::TooLong);
      if (const std::optional<HandOver> handed = hand_over(conn->get(), request, deadline)) {
        return std::variant<PrimaryInstance, HandOver>(*handed);
      }
    }
    // Tested after the attempts, so even a limit of 0 gets one try at the lock and the socket.
    if (Clock::now() >= deadline) return std::variant<PrimaryInstance, HandOver>(HandOver::NoAnswer);
    WaitClock::system().sleep_ns(kRetryPauseNs);
  }
}

Status pass_instance_listener(UniqueFd listener) {
  // Only the descriptor's number is passed. It is released after this succeeds, so on failure the
  // listener still belongs to this function.
  if (::setenv(kInstanceListenerVariable, std::to_string(listener.get()).c_str(), 1) != 0) {
    return os_error(kInstanceListenerVariable);
  }
  (void)listener.release();
  return {};
}

std::optional<UniqueFd> take_instance_listener() {
  const char* text = std::getenv(kInstanceListenerVariable);
  if (text == nullptr) return std::nullopt;
  char* end = nullptr;
  const long fd = std::strtol(text, &end, 10);
  // Takes a whole decimal number only: "7" passes, "" and "7x" do not. The upper bound also keeps
  // the casts to int below exact.
  const bool number = *text != '\0' && *end == '\0' && fd >= 0 && fd < (1L << 20);
  ::unsetenv(kInstanceListenerVariable);
  if (!number) return std::nullopt;
  int domain = 0, listening = 0;
  socklen_t len = sizeof domain;
  // The descriptor is tested before a UniqueFd owns it, so a number that names something else is
  // left open and untouched.
  if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) {
    return std::nullopt;
  }
  len = sizeof listening;
  if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) {
    return std::nullopt;
  }
  return UniqueFd(static_cast<int>(fd));
}

InstanceServer::InstanceServer(UniqueFd listener, UniqueFd wake_read, UniqueFd wake_write,
                               std::chrono::milliseconds read_limit)
    : listener_(std::move(listener)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)),
      read_limit_(read_limit) {}

Result<std::unique_ptr<InstanceServer>> InstanceServer::start(UniqueFd listener, std::chrono::milliseconds read_limit) {
  int pipe_fds[2];
  // Non-blocking, so the destructor's write to the pipe cannot hang.
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return os_error("pipe");
  std::unique_ptr<InstanceServer> server(
      new InstanceServer(std::move(listener), UniqueFd(pipe_fds[0]), UniqueFd(pipe_fds[1]), read_limit));
  // The thread keeps a plain pointer to the server, which stays valid because the destructor joins
  // before any member goes away.
  TL_ASSIGN(Thread<void> thread, spawn_thread("tarlume-launch", [s = server.get()] { s->run(); }));
  server->thread_ = std::move(thread);
  return server;
}

// The thread can be waiting in two places, so it is woken in two ways: the condition variable ends
// the wait for a handler, the pipe byte ends poll. A handler already running is finished before
// the join returns.
InstanceServer::~InstanceServer() {
  {
    const std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  const uint8_t byte = 0;
  (void)!::write(wake_write_.get(), &byte, 1);
  // Empty when start could not spawn the thread and the half-made server is destroyed.
  if (thread_) (void)thread_->join();
}

void InstanceServer::set_handler(Handler handler) {
  {
    const std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  cv_.notify_all();
}

uint64_t InstanceServer::dropped() const {
  const std::lock_guard lock(mu_);
  return dropped_;
}

void InstanceServer::run() {
  for (;;) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so stopping wins over connections still queued. The byte is
    // never read, so the pipe stays readable.
    if (p[1].revents != 0) return;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    serve(std::move(conn));
    const std::lock_guard lock(mu_);
    if (stop_) return;
  }
}

// Each early return closes the connection unanswered, which the other side sees as a failed read.
void InstanceServer::serve(UniqueFd conn) {
  const auto drop = [this] {
    const std::lock_guard lock(mu_);
    ++dropped_;
  };
  if (!peer_is_this_user(conn.get())) return drop();
  const Clock::time_point deadline = Clock::now() + read_limit_;
  uint8_t header[4];
  if (!read_exact(conn.get(), header, sizeof header, deadline)) return drop();
  const uint32_t size = uint32_t{header[0]} << 24 | uint32_t{header[1]} << 16 | uint32_t{header[2]} << 8 | header[3];
  // Checked before the buffer is made, so a header alone cannot cause an allocation above the
  // limit.
  if (size > kLaunchRequestMax) return drop();
  std::string json(size, '\0');
  if (!read_exact(conn.get(), reinterpret_cast<uint8_t*>(json.data()), size, deadline)) return drop();
  Result<SecondLaunch> launch = decode_second_launch(json);
  if (!launch.ok()) return drop();

  Handler handler;
  {
    std::unique_lock lock(mu_);
    // Waiting here holds up the accept loop as well; later connections stay queued in the
    // listener, which keeps launches in order.
    cv_.wait(lock, [this] { return stop_ || handler_ != nullptr; });
    // A stop is not counted as a drop; the waiting start sees the close and tries the lock again.
    if (stop_) return;
    // Copied so that the call below runs without the lock; the handler may then call set_handler
    // or dropped without deadlock.
    handler = handler_;
  }
  handler(*launch);
  // The answer gets a fresh time limit, because the wait and the handler may have used up the one
  // for reading.
  const uint8_t answer = kAnswered;
  (void)write_all(conn.get(), &answer, 1, Clock::now() + read_limit_);
}

}  // namespace tarlume
