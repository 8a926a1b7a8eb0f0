// prompt_on_tty on a real terminal: a child whose controlling terminal is a
// pseudo-terminal of the test's, which types into its master side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "engine/ssh/askpass.h"
#include "tests/engine/ssh/askpass_test_support.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/self_spawn.h"

namespace tarlume {
namespace {

// Written by the child to its terminal once prompt_on_tty has returned, so that the
// test knows where the question's output ends.
constexpr const char* kTtyDone = "<asked>";

bool write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The child's half: makes the terminal named by TARLUME_TEST_PTY its controlling
// terminal, asks TARLUME_TEST_PROMPT on it and writes "answer:" and the answer, or
// "error:" and the failure, into the file TARLUME_TEST_REPORT.
TEST(AskpassTtyTest, DISABLED_AskOnTheTerminal) {
  const char* pty = ::getenv("TARLUME_TEST_PTY");
  const char* prompt = ::getenv("TARLUME_TEST_PROMPT");
  const char* report = ::getenv("TARLUME_TEST_REPORT");
  ASSERT_TRUE(pty != nullptr && prompt != nullptr && report != nullptr);
  ASSERT_GE(::setsid(), 0);
  const UniqueFd tty(::open(pty, O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(tty.valid());
  ASSERT_EQ(::ioctl(tty.get(), TIOCSCTTY, 0), 0);
  const Result<SecretBuffer> answer = prompt_on_tty(prompt);
  EXPECT_TRUE(write_fd(tty.get(), kTtyDone));
  const std::string text = answer.ok() ? "answer:" + std::string(answer->text()) : "error:" + answer.error().text();
  test::write_file(report, test::bytes_of(text));
}

// Reads the master side until `until` has appeared; everything read.
std::string read_master_until(int master, std::string_view until) {
  std::string out;
  while (out.find(until) == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, test::kAskpassWaitMs) <= 0) {
      ADD_FAILURE() << "the terminal showed no \"" << until << "\"; it showed \"" << out << "\"";
      return out;
    }
    char buf[1024];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool master_echo(int master) {
  termios t{};
  EXPECT_EQ(::tcgetattr(master, &t), 0);
  return (t.c_lflag & ECHO) != 0;
}

TEST(AskpassTtyTest, AsksOnTheControllingTerminal) {
  // ^D hands over what is typed so far without a line end.
  std::string long_answer;
  for (int i = 0; i < 4; ++i) long_answer += std::string(1000, 'x') + "\x04";
  long_answer += std::string(97, 'x') + "\x04";
  struct Case {
    const char* name;
    std::string prompt;
    std::string typed;
    bool echo_while_asked;
    std::string shown;   // what the terminal shows from the prompt to the end
    std::string report;  // the child's
  };
  const Case cases[] = {
      // The hidden answer is followed by the newline the terminal did not echo.
      {"password", "alice@host's password: ", "s3cret pw\n", false, "alice@host's password: \r\n",
       "answer:s3cret pw"},
      // The echoed newline ends a confirmation; none is added.
      {"confirmation", "Continue connecting (yes/no)? ", "yes\n", true, "Continue connecting (yes/no)? yes\r\n",
       "answer:yes"},
      {"other", "Verification code: ", "123456\n", false, "Verification code: \r\n", "answer:123456"},
      {"too long", "passphrase: ", long_answer, false, "passphrase: ", "error:the answer to the SSH prompt is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    const UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master.valid());
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    const std::string pty = ::ptsname(master.get());
    const std::string report = (dir / "report").string();
    const bool echo_before = master_echo(master.get());

    test::SelfSpawnOptions o;
    o.test = "AskpassTtyTest.DISABLED_AskOnTheTerminal";
    o.env = {"TARLUME_TEST_PTY=" + pty, "TARLUME_TEST_PROMPT=" + c.prompt, "TARLUME_TEST_REPORT=" + report};
    const pid_t child = test::spawn_self(o);
    ASSERT_GT(child, 0);

    std::string shown = read_master_until(master.get(), c.prompt);
    EXPECT_EQ(master_echo(master.get()), c.echo_while_asked);
    ASSERT_TRUE(write_fd(master.get(), c.typed));
    shown += read_master_until(master.get(), kTtyDone);
    // The settings the question found are back.
    EXPECT_EQ(master_echo(master.get()), echo_before);

    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    shown.resize(shown.find(kTtyDone));
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(test::read_text(report).value_or("no report"), c.report);
  }
}

}  // namespace
}  // namespace tarlume
