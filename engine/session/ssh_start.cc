/*
 * Starts the receiving or serving side on another machine through ssh and connects to it. A first
 * ssh run only proves the login; a second starts the remote program, gets the session secret on
 * its standard input and answers with one line giving its version and ports. The host lookup runs
 * on its own thread meanwhile and is joined once the reply has been accepted. Scope guards close
 * the askpass listener, let go of the lookup and kill the child on the early returns, so the order
 * in which they are declared matters.
 */
#include "engine/session/ssh_start.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/thread.h"
#include "base/trace.h"
#include "base/unicode_space.h"
#include "engine/session/askpass.h"
#include "engine/session/boot_reply.h"
#include "engine/session/ssh_command.h"
#include "engine/session/ssh_streams.h"
#include "engine/stream/stream_frame.h"
#include "engine/sys/child_process.h"
#include "proto/crypto.h"
#include "proto/hex.h"

namespace tarlume {
namespace {

// A reply is one short JSON line; a remote side that prints on without a newline gets
// no more room than this.
constexpr size_t kReplyLineMax = 65'536;
// How long a remote side that refused to start has to end on its own once its input
// closes, before it is killed.
constexpr uint64_t kRefusedExitWaitNs = 5'000'000'000;
constexpr auto kExitPoll = std::chrono::milliseconds(10);

// The wait status as the did-not-start text shows it.
std::string exit_text(const Result<int>& status) {
  if (!status.ok()) return "unknown";
  if (const std::optional<int> code = exit_code(*status)) return std::to_string(*code);
  return "killed by signal " + std::to_string(WTERMSIG(*status));
}

// A remote side whose start failed after it spoke: its input closes, which asks it to
// end; one that stays is killed. Either way it is reaped.
void end_remote(ChildProcess& child) {
  // The remote side sees end of file on its input. It is then polled every 10 ms for up to 5 s,
  // and a failing wait also ends the polling.
  child.stdin_fd.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kRefusedExitWaitNs);
  while (child.pid > 0 && std::chrono::steady_clock::now() < deadline) {
    Result<std::optional<int>> status = try_wait_child(child);
    if (!status.ok() || status->has_value()) return;
    std::this_thread::sleep_for(kExitPoll);
  }
  kill_and_reap(child);
}

// The listener lives for the start only, however it ends.
struct AskpassClose {
  AskpassListener& listener;
  ~AskpassClose() { askpass_close(listener); }
};

// Owns the remote side's child until the start hands it on: a start that fails
// leaves no child behind.
struct RemoteGuard {
  ChildProcess child;
  bool handed_on = false;
  // Also runs after failure paths that have already reaped the child themselves, so kill_and_reap
  // has to accept a child that is gone.
  ~RemoteGuard() {
    if (!handed_on) kill_and_reap(child);
  }
};

SshCommand login_command(const SshEndpoint& endpoint, AskpassListener& listener, const std::string& remote) {
  SshCommand command = askpass_environment(endpoint, listener);
  // The "--" ends ssh's own options, so the login is read as the destination; -T asks for no
  // terminal, which keeps the reply a plain byte stream.
  command.argv.insert(command.argv.end(), {"-T", "--", endpoint.login, remote});
  return command;
}

Status probe_login(const SshEndpoint& endpoint, AskpassListener& listener) {
  SshCommand command = login_command(endpoint, listener, "true");
  // This run inherits standard input, while the serving run has a pipe there for the secret. Its
  // output is discarded because only the exit code counts.
  ChildSpec spec{std::move(command.argv), std::move(command.env), ChildIo::Inherit, ChildIo::Discard, ChildIo::Inherit};
  Result<ChildProcess> child = spawn_child(spec);
  if (!child.ok()) return std::move(child).error().context("cannot run " + endpoint.ssh_program);
  const Result<int> status = wait_child(*child);
  // exit_code gives no value for a child killed by a signal, and an empty optional differs from 0,
  // so that counts as a failed login too.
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
  // Writing through a volatile pointer keeps the compiler from dropping stores to a string that is
  // about to be destroyed. It happens before the write's result is checked, so a failed write
  // clears the line as well.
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

// The order decides which message the user sees: the remote side's own error wins over a version
// mismatch, and a missing port is only reported when the versions agree.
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
    // A last line without a newline uses up the rest; otherwise the newline goes too, so each
    // round shortens the text and the loop ends.
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (!line.starts_with("hostname ")) continue;
    // Drops the 9 characters of "hostname ", so "hostname example" followed by a carriage return
    // gives "example". The first such line wins.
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
    std::vector<std::string> argv{endpoint.ssh_program};
    for (std::string& o : ssh_options(endpoint)) argv.push_back(std::move(o));
    // With -G, ssh prints the settings it would use, without connecting, so an alias from the
    // user's ssh configuration becomes the real host name. If the query fails or names no host,
    // endpoint.host stands.
    argv.insert(argv.end(), {"-G", "--", endpoint.login});
    const Result<CapturedRun> query = run_captured(std::move(argv));
    if (query.ok() && exit_code(query->status) == 0) {
      if (std::optional<std::string> named = host_from_query(query->out)) host = std::move(*named);
    }
  }
  // The port is 0 because the real ones are known only from the reply; boot_over_ssh fills them in
  // with with_port.
  return resolve_addrs(host, 0);
}

void read_reply_line(UniqueFd out, const Sender<Result<std::string>>& line) {
  std::string got;
  std::optional<Error> failure;
  std::array<char, 512> buf{};
  while (got.size() < kReplyLineMax) {
    // The read never asks for more than the room left: with 65,300 bytes held, it asks for at most
    // 236.
    const ssize_t n = ::read(out.get(), buf.data(), std::min(buf.size(), kReplyLineMax - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = Error::last_os().context("reading the remote side's reply");
      break;
    }
    // End of output is not a failure: what came so far is delivered, even if empty, and the caller
    // judges it.
    if (n == 0) break;
    const std::string_view piece(buf.data(), static_cast<size_t>(n));
    const size_t newline = piece.find('\n');
    // Keeps the newline and drops whatever followed it in the same read.
    got.append(piece.substr(0, newline == std::string_view::npos ? piece.size() : newline + 1));
    if (newline != std::string_view::npos) break;
  }
  out.reset();
  if (!failure && !json::valid_utf8(got)) failure = Error::msg("stream did not contain valid UTF-8");
  (void)line.send(failure ? Result<std::string>(std::move(*failure)) : Result<std::string>(std::move(got)));
}

Result<BootResult> boot_over_ssh(const SshEndpoint& endpoint, const BootRequest& request,
                                 const SshStartLimits& limits) {
  TL_ASSIGN(AskpassListener listener, askpass_open(endpoint.password_source));
  const AskpassClose close_listener{listener};
  // ssh would read it as an option.
  if (endpoint.login.starts_with("-")) return Error::msg("bad host '" + endpoint.login + "'");
  TL_TRY(probe_login(endpoint, listener));

  // The lambda copies the endpoint, since the thread may outlive this call when a later step
  // fails.
  TL_ASSIGN(Thread<SockAddr> resolver, spawn_thread("", [endpoint] { return resolve_ssh_host(endpoint); }));
  // Past this point a failure leaves the lookup to end alone, in the registry's care.
  struct LeaveResolver {
    Thread<SockAddr>& thread;
    ~LeaveResolver() { release_thread(std::move(thread)); }
  } leave_resolver{resolver};

  // Declared after the listener's and the lookup's guards, so on a failure it is destroyed before
  // them and the child is killed while the listener is still open.
  RemoteGuard remote;
  {
    SshCommand command = login_command(endpoint, listener, serve_command(endpoint.remote_path, request));
    ChildSpec spec{std::move(command.argv), std::move(command.env), ChildIo::Pipe, ChildIo::Pipe, ChildIo::Inherit};
    Result<ChildProcess> child = spawn_child(spec);
    if (!child.ok()) return std::move(child).error().context("cannot run " + endpoint.ssh_program);
    remote.child = std::move(child).value();
  }
  ChildProcess& child = remote.child;

  std::array<uint8_t, kSecretLen> secret{};
  random_bytes(secret);
  // The secret goes over the pipe and not into the remote command, because command lines can be
  // seen in process listings.
  TL_TRY(send_secret_line(child, secret));

  // One slot is enough for the reader's single message, so its send need not wait for a receiver.
  auto [line_tx, line_rx] = bounded_channel<Result<std::string>>(1);
  Result<Thread<void>> reader =
      spawn_thread("", [out = std::move(child.stdout_fd), tx = std::move(line_tx)]() mutable {
        read_reply_line(std::move(out), tx);
      });
  if (!reader.ok()) return std::move(reader).error().context("starting the reply reader");
  RecvResult<Result<std::string>> got = line_rx.recv_for(std::chrono::nanoseconds(limits.reply_limit_ns));
  if (!got.ok()) {
    // Killing the child ends its output, and with it the reader, joined below.
    kill_and_reap(child);
    return Error::msg("no answer from " + endpoint.login + " over SSH in " +
                      std::to_string(limits.reply_limit_ns / 1'000'000'000) + " s");
  }
  (void)reader->join();
  // A failed read and a blank line are treated alike, as a remote side that did not start. The
  // view points into got, which has to stay alive while line is used.
  const std::string_view line = got.value->ok() ? trim_unicode_space(**got.value) : std::string_view();
  if (line.empty()) {
    // Closing the input first lets a remote side that still reads from it end; otherwise the wait
    // could last forever.
    child.stdin_fd.reset();
    const Result<int> status = wait_child(child);
    return Error::msg("the remote side did not start (ssh exit " + exit_text(status) + "). Is tarlume installed on " +
                      endpoint.login + "? Use --remote-path if it is not on the PATH");
  }
  Result<BootReply> reply = BootReply::read(line);
  if (!reply.ok()) {
    end_remote(child);
    return std::move(reply).error().context("unexpected reply from the remote side: " + std::string(line));
  }
  if (debug_enabled()) debug_line("ssh: remote side booted");
  if (std::optional<ReplyRefusal> refused = judge_reply(*reply, endpoint.login)) {
    if (refused->kill_at_once) {
      kill_and_reap(child);
    } else {
      end_remote(child);
    }
    return std::move(refused->error);
  }

  // Joined only now, so a refusal by the remote side is reported without waiting for a slow
  // lookup.
  Result<SockAddr> address = resolver.join();
  if (!address.ok()) {
    if (address.error().holds<ThreadPanic>()) return Error::msg("address lookup failed");
    return std::move(address).error();
  }
  const SockAddr udp = address->with_port(*reply->port);
  std::optional<SockAddr> tcp;
  if (reply->tcp_port) tcp = address->with_port(*reply->tcp_port);
  // The route points at the listener, which is still open here because its guard runs only when
  // this function returns.
  const SshRoute route{endpoint, endpoint.login, &listener, reply->tcp_port};
  TL_ASSIGN(Connection connection,
            connect_transport(udp, tcp, secret, request.xfer, reply->conn_ids, ListenerCopyRequest{}, &route));
  // Set only once the connection stands, so a failed connect still kills the child, and before the
  // child is moved out, so the guard leaves it to the caller.
  remote.handed_on = true;
  return BootResult{std::move(connection), std::move(child)};
}

}  // namespace tarlume
