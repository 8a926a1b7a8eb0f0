/*
 * Runs a private sshd for a test. start makes the keys and files, then calls launch, which writes
 * the configuration, spawns the daemon and hands its standard error to a thread. That thread
 * appends to a shared text, where launch looks for the listening line and log reads later. A mutex
 * guards the text, and a shared pointer keeps it alive for both sides. stop kills the process
 * before it joins the thread.
 */
#include "tests/support/sshd.h"

#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "tests/support/loopback_port.h"

namespace tarlume::test {
namespace {

// How long sshd has to say it listens: key loading on a loaded machine, not more.
constexpr auto kListenWait = std::chrono::seconds(60);
// Bounds each sleep in poll, so the thread sees the stop flag within about this time even when no
// output comes.
constexpr int kDrainPollMs = 100;

// An empty passphrase leaves the key unencrypted. The private key goes to `file` and the public
// one beside it with ".pub" added, where start reads it.
Status keygen(const fs::path& file, const std::string& passphrase) {
  TL_ASSIGN(CapturedRun run,
            run_captured({"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", "tarlume-test", "-f", file.string()}));
  if (exit_code(run.status) != 0) return Error::msg("ssh-keygen failed: " + run.err);
  return {};
}

// A file that cannot be opened reads as empty text, with no error.
std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// What the drain thread and the fixture share.
struct LocalSshd::Drain {
  // Guards text and ended; stop is atomic because the thread reads it without the lock.
  std::mutex mu;
  std::condition_variable grew;
  std::string text;
  // Set at end of file or on a read error, so an sshd that exits early wakes launch at once
  // instead of after the full wait.
  bool ended = false;
  std::atomic<bool> stop{false};
};

Result<std::unique_ptr<LocalSshd>> LocalSshd::start() {
  if (::access(kSshdProgram, X_OK) != 0) return Error::msg(std::string("no ") + kSshdProgram);
  std::unique_ptr<LocalSshd> d(new LocalSshd());
  const fs::path& dir = d->dir_.path();
  TL_TRY(keygen(dir / "host_key", "").context("making the host key"));
  TL_TRY(keygen(dir / "user_key", passphrase()).context("making the user key"));
  TL_TRY(keygen(dir / "plain_key", "").context("making the plain key"));
  {
    std::ofstream keys(dir / "authorized_keys");
    keys << read_text(dir / "user_key.pub") << read_text(dir / "plain_key.pub");
  }
  // sshd's privilege separation works in this folder and will not start without it.
  std::error_code ec;
  fs::create_directories("/run/sshd", ec);
  ::chmod("/run/sshd", 0755);
  // A port taken between the probe and sshd's bind makes sshd end: try another.
  Status started = Error::msg("sshd did not start");
  // Each attempt picks a port and rewrites the configuration; the last failure is the one
  // reported.
  for (int attempt = 0; attempt < 3 && !started.ok(); ++attempt) started = d->launch();
  TL_TRY(std::move(started));
  {
    // Written after the launch because the port is settled only then. ssh looks up a host on a
    // port other than 22 as "[host]:port".
    std::ofstream known(dir / "known_hosts");
    known << "[127.0.0.1]:" << d->port_ << " " << read_text(dir / "host_key.pub");
    std::ofstream empty(dir / "known_hosts_empty");
  }
  return d;
}

Status LocalSshd::launch() {
  TL_ASSIGN(port_, free_loopback_port());
  const fs::path& dir = dir_.path();
  const fs::path config = dir / "sshd_config";
  {
    std::ofstream c(config);
    c << "Port " << port_ << "\n"
      << "ListenAddress 127.0.0.1\n"
      << "HostKey " << (dir / "host_key").string() << "\n"
      << "PidFile " << (dir / "sshd.pid").string() << "\n"
      << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
      << "StrictModes no\n"
      << "PermitRootLogin yes\n"
      << "UsePAM no\n"
      << "PubkeyAuthentication yes\n"
      << "PasswordAuthentication no\n"
      << "KbdInteractiveAuthentication no\n"
      // Many ssh children of one test connect at once.
      << "MaxStartups 200\n"
      << "MaxSessions 200\n"
      // bash reads ~/.bashrc for a command sshd runs only at shell level 1: whatever the
      // user's rc does (print, start tools, wait on their locks) stays out of every
      // remote command and out of the reply line the start reads.
      << "SetEnv SHLVL=1\n"
      << "LogLevel INFO\n";
  }
  ChildSpec spec;
  // -D keeps sshd in the foreground, so the spawned pid is the daemon itself; -e sends its log to
  // the pipe.
  spec.argv = {kSshdProgram, "-D", "-e", "-f", config.string()};
  spec.in = ChildIo::Discard;
  spec.out = ChildIo::Discard;
  spec.err = ChildIo::Pipe;
  TL_ASSIGN(sshd_, spawn_child(spec));

  // A new state for each launch, so that an earlier attempt's text cannot satisfy the wait below.
  auto state = std::make_shared<Drain>();
  state_ = state;
  TL_ASSIGN(Thread<void> drain,
            spawn_thread("tl-sshd-log", [state, fd = std::move(sshd_.stderr_fd)] {
              char buf[4096];
              while (!state->stop.load()) {
                pollfd p{fd.get(), POLLIN, 0};
                // A timeout and a poll error both lead back to the stop check.
                if (::poll(&p, 1, kDrainPollMs) <= 0) continue;
                const ssize_t n = ::read(fd.get(), buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                std::lock_guard lock(state->mu);
                if (n <= 0) {
                  state->ended = true;
                  state->grew.notify_all();
                  return;
                }
                state->text.append(buf, static_cast<size_t>(n));
                state->grew.notify_all();
              }
            }));
  drain_.emplace(std::move(drain));
  std::unique_lock lock(state->mu);
  // The wait releases the lock so the thread can append. The whole text is searched, since one
  // read may end in the middle of the line.
  const bool listening = state->grew.wait_for(lock, kListenWait, [&] {
    return state->ended || state->text.find("Server listening") != std::string::npos;
  });
  if (listening && !state->ended) return {};
  const std::string why = state->text;
  // The thread needs this mutex to record its end, and stop joins the thread: holding the lock
  // here could deadlock.
  lock.unlock();
  stop();
  return Error::msg("sshd did not start: " + why);
}

// Killing sshd first normally brings end of file; the flag covers a process that still holds the
// pipe open. state_ stays set, so log still works afterwards.
void LocalSshd::stop() {
  kill_and_reap(sshd_);
  if (state_) state_->stop.store(true);
  if (drain_) (void)drain_->join();
  drain_.reset();
}

LocalSshd::~LocalSshd() { stop(); }

// With "yes" ssh refuses a host key it does not know; with "ask" and the empty file it prompts.
std::vector<std::string> LocalSshd::options_for(const fs::path& dir, bool trusted) {
  return {
      "UserKnownHostsFile=" + (dir / (trusted ? "known_hosts" : "known_hosts_empty")).string(),
      "GlobalKnownHostsFile=/dev/null",
      std::string("StrictHostKeyChecking=") + (trusted ? "yes" : "ask"),
      "UpdateHostKeys=no",
      "CheckHostIP=no",
      "IdentitiesOnly=yes",
      "IdentityAgent=none",
      "PasswordAuthentication=no",
      "KbdInteractiveAuthentication=no",
      "LogLevel=ERROR",
  };
}

std::string LocalSshd::login() const {
  const passwd* user = ::getpwuid(::geteuid());
  return std::string(user != nullptr ? user->pw_name : "root") + "@127.0.0.1";
}

std::string LocalSshd::log() const {
  if (!state_) return "";
  std::lock_guard lock(state_->mu);
  return state_->text;
}

}  // namespace tarlume::test
