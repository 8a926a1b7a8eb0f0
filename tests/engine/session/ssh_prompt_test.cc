// ssh's questions during an SSH start, answered at the terminal: the session runs in a
// child whose controlling terminal is a pseudo-terminal of the test's, and the test
// types into its master side. Without connection sharing every ssh child of the start
// (the probe, the remote side, each stream) logs in by itself, yet the user answers
// once: the key's passphrase is kept for the start, and a host key once accepted is
// known to the later children.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "engine/session/receive_session.h"
#include "engine/session/session_report.h"
#include "tests/engine/session/session_test_support.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/self_spawn.h"
#include "tests/support/sshd.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_paths.h"

namespace tarlume {
namespace ssh_prompt {
namespace {

namespace fs = std::filesystem;

// Only a guard against a child that hangs: nothing here is timed.
constexpr auto kGuard = std::chrono::seconds(240);

std::string env_or_empty(const char* name) {
  const char* v = ::getenv(name);
  return v == nullptr ? "" : v;
}

// The child's half: takes the terminal named by TARLUME_TEST_PTY as its controlling
// terminal and receives TARLUME_TEST_FILE over two ssh streams from the sshd whose folder
// and port the environment names, with the key and host-key trust it names; writes "ok"
// or the failure into TARLUME_TEST_REPORT.
TEST(SshPromptChild, DISABLED_ReceiveOverSsh) {
  ASSERT_GE(::setsid(), 0);
  const UniqueFd tty(::open(env_or_empty("TARLUME_TEST_PTY").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(tty.valid());
  ASSERT_EQ(::ioctl(tty.get(), TIOCSCTTY, 0), 0);
  const fs::path dir = env_or_empty("TARLUME_TEST_SSH_DIR");
  SshEndpoint e;
  e.extra_options = test::LocalSshd::options_for(dir, env_or_empty("TARLUME_TEST_SSH_TRUSTED") == "1");
  e.extra_options.emplace_back("ControlMaster=no");
  e.identity = (dir / env_or_empty("TARLUME_TEST_SSH_KEY")).string();
  e.ssh_port = static_cast<uint16_t>(std::stoi(env_or_empty("TARLUME_TEST_SSH_PORT")));
  e.login = env_or_empty("TARLUME_TEST_SSH_LOGIN");
  e.host = "127.0.0.1";
  e.remote_path = test::program_path("tarlume-test-peer");
  const fs::path file = env_or_empty("TARLUME_TEST_FILE");
  TransferSettings s = test::loopback_settings({.transport = "ssh", .fixed_rate = 200e6});
  SessionReport report;
  const Status got = run_receive_session(Endpoint{e}, {file.string()},
                                         ReceiveDest{ReceiveDest::Named{file.parent_path().string(), "got.bin"}}, s,
                                         report);
  std::string text = got.ok() ? "ok " + report.route : got.error().text();
  test::write_file(env_or_empty("TARLUME_TEST_REPORT"), test::bytes_of(text));
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Typed {
  std::string report;
  std::string terminal;  // everything the child's terminal showed
};

// Runs the child on a fresh pseudo-terminal, answering each question as it appears.
Typed run_on_terminal(const test::LocalSshd& sshd, const std::string& key, bool trusted, const fs::path& file) {
  Typed out;
  const UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid() || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return out;
  }
  const fs::path report = file.parent_path() / "report.txt";
  test::SelfSpawnOptions o;
  o.test = "SshPromptChild.DISABLED_ReceiveOverSsh";
  o.env = {std::string("TARLUME_TEST_PTY=") + ::ptsname(master.get()),
           "TARLUME_TEST_SSH_DIR=" + sshd.folder().string(),
           "TARLUME_TEST_SSH_PORT=" + std::to_string(sshd.port()),
           "TARLUME_TEST_SSH_LOGIN=" + sshd.login(),
           "TARLUME_TEST_SSH_KEY=" + key,
           std::string("TARLUME_TEST_SSH_TRUSTED=") + (trusted ? "1" : "0"),
           "TARLUME_TEST_FILE=" + file.string(),
           "TARLUME_TEST_REPORT=" + report.string()};
  o.in = test::kDevNullFd;
  const pid_t child = test::spawn_self(o);
  if (child <= 0) {
    ADD_FAILURE() << "the child did not start";
    return out;
  }
  size_t answered_passphrase = 0;
  size_t answered_host = 0;
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[1024];
    const ssize_t n = ::read(master.get(), buf, sizeof buf);
    if (n <= 0) break;  // EIO: the child's side of the terminal has closed
    out.terminal.append(buf, static_cast<size_t>(n));
    const size_t passphrases = count_of(out.terminal, "Enter passphrase for key");
    const size_t hosts = count_of(out.terminal, "(yes/no");
    for (; answered_passphrase < passphrases; ++answered_passphrase) {
      const std::string typed = std::string(test::LocalSshd::passphrase()) + "\n";
      EXPECT_EQ(::write(master.get(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    }
    for (; answered_host < hosts; ++answered_host) {
      EXPECT_EQ(::write(master.get(), "yes\n", 4), 4);
    }
  }
  if (std::chrono::steady_clock::now() >= deadline) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  out.report = test::read_text(report).value_or("(no report)");
  return out;
}

class SshPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<test::LocalSshd>> started = test::LocalSshd::start();
    if (!started.ok()) GTEST_SKIP() << "no local sshd: " << started.error().text();
    sshd_ = std::move(started).value();
    ASSERT_TRUE(test::write_random_file(file_, test::MiB + 5, 77));
  }
  test::ScratchStateHome state_;
  test::ScratchDir dir_;
  fs::path file_ = dir_ / "source.bin";
  std::unique_ptr<test::LocalSshd> sshd_;
};

TEST_F(SshPromptTest, ThePassphraseIsTypedOnceForEverySshOfTheStart) {
  const Typed t = run_on_terminal(*sshd_, "user_key", true, file_);
  EXPECT_EQ(t.report, "ok SSH x2");
  EXPECT_EQ(count_of(t.terminal, "Enter passphrase for key"), 1u) << t.terminal;
  EXPECT_EQ(t.terminal.find(test::LocalSshd::passphrase()), std::string::npos) << "the passphrase was echoed";
  EXPECT_EQ(test::b3sum_file(dir_ / "got.bin"), test::b3sum_file(file_));
}

TEST_F(SshPromptTest, AnUnknownHostKeyIsAcceptedAtTheTerminal) {
  const Typed t = run_on_terminal(*sshd_, "plain_key", false, file_);
  EXPECT_EQ(t.report, "ok SSH x2");
  EXPECT_EQ(count_of(t.terminal, "(yes/no"), 1u) << t.terminal;
  EXPECT_EQ(test::b3sum_file(dir_ / "got.bin"), test::b3sum_file(file_));
}

}  // namespace
}  // namespace ssh_prompt
}  // namespace tarlume
