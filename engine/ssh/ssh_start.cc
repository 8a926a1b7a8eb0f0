#include "engine/ssh/ssh_start.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/thread.h"
#include "base/trace.h"
#include "base/unicode_space.h"
#include "engine/ssh/boot_reply.h"
#include "engine/ssh/ssh_command.h"
#include "engine/stream/stream_frame.h"
#include "engine/sys/child_process.h"
#include "proto/hex.h"

namespace tarlume {
namespace {

// A reply is one short JSON line; a remote side that prints on without a newline gets
// no more room than this.
constexpr size_t kReplyLineMax = 65'536;
// How long a remote side that refused to start has to end on its own once its input
// closes, before it is killed.
constexpr uint64_t kRefusedExitWaitNs = 5'000'000'000;
// How often the wait for the reply looks for it: fine, since every start waits on
// average half of it before anything else can go.
constexpr uint64_t kReplyPollNs = 1'000'000;

// The wait status as the did-not-start text shows it.
std::string exit_text(const Result<int>& status) {
  if (!status.ok()) return "unknown";
  if (const std::optional<int> code = exit_code(*status)) return std::to_string(*code);
  return "killed by signal " + std::to_string(WTERMSIG(*status));
}

// A remote side whose start failed after it spoke: its input closes, which asks it to
// end; one that stays is killed. Either way it is reaped (a failed wait leaves that to
// the start's guard).
void end_remote(RemoteChild& child, const WaitClock& clock) {
  child.stdin_fd.reset();
  (void)wait_remote_within(child, kRefusedExitWaitNs, clock);
}

// The reply line, or none when `limit_ns` passed on `clock` first (or the reader ended
// without a word).
std::optional<Result<std::string>> wait_reply_line(const Receiver<Result<std::string>>& line, uint64_t limit_ns,
                                                   const WaitClock& clock) {
  const uint64_t deadline = clock.now_ns() + limit_ns;
  for (;;) {
    RecvResult<Result<std::string>> got = line.try_recv();
    if (got.ok()) return std::move(got.value);
    if (got.status == RecvStatus::Closed || clock.now_ns() >= deadline) return std::nullopt;
    clock.sleep_ns(kReplyPollNs);
  }
}

SshCommand login_command(const SshEndpoint& endpoint, AskpassListener& listener, const std::string& remote) {
  SshCommand command = askpass_environment(endpoint, listener);
  command.argv.insert(command.argv.end(), {"-T", "--", endpoint.login, remote});
  return command;
}

Status probe_login(const SshEndpoint& endpoint, AskpassListener& listener) {
  SshCommand command = login_command(endpoint, listener, "true");
  ChildSpec spec{std::move(command.argv), std::move(command.env), std::move(command.unset), ChildIo::Inherit,
                 ChildIo::Discard, ChildIo::Inherit};
  Result<ChildProcess> child = spawn_child(spec);
  if (!child.ok()) return std::move(child).error().context("cannot run " + endpoint.ssh_program);
  const Result<int> status = wait_child(*child);
  if (!status.ok() || exit_code(*status) != 0) return Error::msg("ssh login to " + endpoint.login + " failed");
  return {};
}

Status send_secret_line(const ChildProcess& child, std::span<const uint8_t, kSecretLen> secret) {
  std::string line = hex_encode(secret);
  line.push_back('\n');
  const Status written =
      stream_write_all(child.stdin_fd.get(), {reinterpret_cast<const uint8_t*>(line.data()), line.size()});
  // The hex digits are the secret itself.
  volatile char* wipe = line.data();
  for (size_t i = 0; i < line.size(); ++i) wipe[i] = 0;
  if (!written.ok()) return written.error().context("sending the session secret to the remote side");
  return {};
}

// The checks of a reply that read, in their order; the version's refusal also ends the
// child at once (the Kill flag).
struct ReplyRefusal {
  Error error;
  bool kill_at_once = false;
};

std::optional<ReplyRefusal> judge_reply(const BootReply& reply, const std::string& login) {
  if (reply.error) return ReplyRefusal{Error::msg("remote side: " + *reply.error)};
  if (reply.version != kOwnVersion) {
    return ReplyRefusal{Error::msg("tarlume " + reply.version + " on " + login + " does not match tarlume " +
                                   std::string(kOwnVersion) + " here; install the same version on both sides"),
                        true};
  }
  if (!reply.port) return ReplyRefusal{Error::msg("remote side gave no port")};
  return std::nullopt;
}

}  // namespace

std::optional<std::string> host_from_query(std::string_view output) {
  while (!output.empty()) {
    const size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (!line.starts_with("hostname ")) continue;
    line.remove_prefix(9);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(trim_unicode_space(line));
  }
  return std::nullopt;
}

Result<SockAddr> resolve_ssh_host(const SshEndpoint& endpoint) {
  std::string host = endpoint.host;
  if (endpoint.data_host) {
    host = *endpoint.data_host;
  } else {
    ChildSpec spec;
    spec.argv = {endpoint.ssh_program};
    for (std::string& o : ssh_options(endpoint)) spec.argv.push_back(std::move(o));
    spec.argv.insert(spec.argv.end(), {"-G", "--", endpoint.login});
    spec.unset = withheld_variables(endpoint);
    const Result<CapturedRun> query = run_captured(std::move(spec));
    if (query.ok() && exit_code(query->status) == 0) {
      if (std::optional<std::string> named = host_from_query(query->out)) host = std::move(*named);
    }
  }
  return resolve_addrs(host, 0);
}

void read_reply_line(UniqueFd out, const Sender<Result<std::string>>& line) {
  std::string got;
  std::optional<Error> failure;
  std::array<char, 512> buf{};
  while (got.size() < kReplyLineMax) {
    const ssize_t n = ::read(out.get(), buf.data(), std::min(buf.size(), kReplyLineMax - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = Error::last_os().context("reading the remote side's reply");
      break;
    }
    if (n == 0) break;
    const std::string_view piece(buf.data(), static_cast<size_t>(n));
    const size_t newline = piece.find('\n');
    got.append(piece.substr(0, newline == std::string_view::npos ? piece.size() : newline + 1));
    if (newline != std::string_view::npos) break;
  }
  out.reset();
  if (!failure && !json::valid_utf8(got)) failure = Error::msg("stream did not contain valid UTF-8");
  (void)line.send(failure ? Result<std::string>(std::move(*failure)) : Result<std::string>(std::move(got)));
}

Result<SshBoot> boot_over_ssh(const SshEndpoint& endpoint, const BootRequest& request, const SshStartLimits& limits) {
  SshBoot boot;
  TL_ASSIGN(boot.askpass, askpass_open(endpoint.password_source));
  // ssh would read it as an option.
  if (endpoint.login.starts_with("-")) return Error::msg("bad host '" + endpoint.login + "'");
  TL_TRY(probe_login(endpoint, boot.askpass));

  TL_ASSIGN(Thread<SockAddr> resolver, spawn_thread("", [endpoint] { return resolve_ssh_host(endpoint); }));
  // Past this point a failure leaves the lookup to end alone, in the registry's care.
  struct LeaveResolver {
    Thread<SockAddr>& thread;
    ~LeaveResolver() { release_thread(std::move(thread)); }
  } leave_resolver{resolver};

  {
    SshCommand command = login_command(endpoint, boot.askpass, serve_command(endpoint.remote_path, request));
    ChildSpec spec{std::move(command.argv), std::move(command.env), std::move(command.unset), ChildIo::Pipe,
                   ChildIo::Pipe, ChildIo::Inherit};
    Result<ChildProcess> child = spawn_child(spec);
    if (!child.ok()) return std::move(child).error().context("cannot run " + endpoint.ssh_program);
    boot.child = RemoteChildGuard(std::move(child).value());
  }
  RemoteChild& child = *boot.child.get();

  random_bytes(boot.secret);
  TL_TRY(send_secret_line(child, boot.secret));

  auto [line_tx, line_rx] = bounded_channel<Result<std::string>>(1);
  Result<Thread<void>> reader =
      spawn_thread("", [out = std::move(child.stdout_fd), tx = std::move(line_tx)]() mutable {
        read_reply_line(std::move(out), tx);
      });
  if (!reader.ok()) return std::move(reader).error().context("starting the reply reader");
  const std::optional<Result<std::string>> got = wait_reply_line(line_rx, limits.reply_limit_ns, limits.clock);
  if (!got) {
    // Killing the child ends its output, and with it the reader, joined below.
    kill_and_reap(child);
    return Error::msg("no answer from " + endpoint.login + " over SSH in " +
                      std::to_string(limits.reply_limit_ns / 1'000'000'000) + " s");
  }
  (void)reader->join();
  const std::string_view line = got->ok() ? trim_unicode_space(**got) : std::string_view();
  if (line.empty()) {
    child.stdin_fd.reset();
    const Result<int> status = wait_child(child);
    return Error::msg("the remote side did not start (ssh exit " + exit_text(status) + "). Is tarlume installed on " +
                      endpoint.login + "? Use --remote-path if it is not on the PATH");
  }
  Result<BootReply> reply = BootReply::read(line);
  if (!reply.ok()) {
    end_remote(child, limits.clock);
    return std::move(reply).error().context("unexpected reply from the remote side: " + std::string(line));
  }
  if (debug_enabled()) debug_line("ssh: remote side booted");
  if (std::optional<ReplyRefusal> refused = judge_reply(*reply, endpoint.login)) {
    if (refused->kill_at_once) {
      kill_and_reap(child);
    } else {
      end_remote(child, limits.clock);
    }
    return std::move(refused->error);
  }

  Result<SockAddr> address = resolver.join();
  if (!address.ok()) {
    if (address.error().holds<ThreadPanic>()) return Error::msg("address lookup failed");
    return std::move(address).error();
  }
  boot.udp = address->with_port(*reply->port);
  if (reply->tcp_port) boot.tcp = address->with_port(*reply->tcp_port);
  boot.conn_ids = std::move(reply->conn_ids);
  boot.endpoint = endpoint;
  boot.tcp_port = reply->tcp_port;
  return boot;
}

}  // namespace tarlume
