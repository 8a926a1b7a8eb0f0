#include "engine/ssh/askpass.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/ssh/secret_buffer.h"
#include "tests/engine/ssh/askpass_test_support.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/self_spawn.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

using test::FakeTerminal;
using test::ScopedEnv;
using test::ScratchDir;
using test::StderrCapture;

constexpr const char* kAskPasswordPrompt = "alice@build-1's password: ";
constexpr const char* kAskVariable = "TARLUME_TEST_ASKPASS_PASSWORD";

std::string secret_text(const SecretBuffer& s) { return std::string(s.text()); }

std::string fresh_token(AskpassListener& listener) {
  return test::askpass_variable(askpass_register(listener), "TARLUME_ASKPASS_TOKEN");
}

TEST(AskpassPromptTest, KindByTheFirstWordItContains) {
  struct Case {
    const char* prompt;
    PromptKind kind;
  };
  const Case cases[] = {
      {"Are you sure you want to continue connecting (yes/no/[fingerprint])? ", PromptKind::Confirmation},
      {"Password or passphrase? (YES/NO) ", PromptKind::Confirmation},
      {"Enter PASSPHRASE for key '/home/a/.ssh/id_ed25519': ", PromptKind::Passphrase},
      {"passphrase, not the password: ", PromptKind::Passphrase},
      {"alice@host's Password: ", PromptKind::Password},
      {"Verification code: ", PromptKind::Other},
      {"", PromptKind::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_prompt(c.prompt), c.kind) << c.prompt;
}

TEST(AskpassPromptTest, RefusalNamesWhereThePasswordCameFrom) {
  EXPECT_EQ(describe_password_source({PasswordSource::Kind::Variable, "SSHPASS"}), "the password in $SSHPASS");
  EXPECT_EQ(describe_password_source({PasswordSource::Kind::File, "/run/pw"}), "the password in /run/pw");
  EXPECT_EQ(describe_password_source({}), "the password");
}

TEST(SecretBufferTest, HoldsAtMostAPageAndIsEmptyOnceReleasedOrMoved) {
  const std::string big(5000, 'k');
  SecretBuffer cut({reinterpret_cast<const uint8_t*>(big.data()), big.size()});
  EXPECT_EQ(cut.size(), SecretBuffer::kCapacity);
  EXPECT_FALSE(cut.append(test::bytes_of("x")));

  SecretBuffer small;
  EXPECT_TRUE(small.append(test::bytes_of("abc")));
  EXPECT_TRUE(small.append(test::bytes_of("def")));
  SecretBuffer copy = small.copy();
  SecretBuffer moved = std::move(small);
  EXPECT_TRUE(small.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
  EXPECT_EQ(secret_text(moved), "abcdef");
  moved.release();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(secret_text(copy), "abcdef");
}

TEST(AskpassPasswordFileTest, FirstLineOfTheFile) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // none: no file
    std::optional<std::string> answer;    // none: fails with `failure`
    std::string failure;
  };
  const std::string long_line(5000, 'p');
  const Case cases[] = {
      {"plain", "hunter2\nsecond line\n", "hunter2", ""},
      {"crlf", "hunter2\r\nsecond\r\n", "hunter2", ""},
      {"no-newline", "hunter2", "hunter2", ""},
      {"long", long_line + "\n", long_line.substr(0, 4096), ""},
      {"empty", "", std::nullopt, "the password file {} is empty"},
      {"blank-first", "\nhunter2\n", std::nullopt, "the password file {} is empty"},
      {"missing", std::nullopt, std::nullopt, "cannot read password file {}: No such file or directory"},
  };
  for (const Case& c : cases) {
    const std::string path = (dir / c.name).string();
    if (c.contents) test::write_file(path, test::bytes_of(*c.contents));
    const Result<SecretBuffer> got = read_password_file(path);
    if (c.answer) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(secret_text(*got), *c.answer) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      std::string want = c.failure;
      want.replace(want.find("{}"), 2, path);
      EXPECT_EQ(got.error().text(), want) << c.name;
    }
  }
}

TEST(AskpassListenerTest, TypedAnswerIsReusedOncePerToken) {
  FakeTerminal terminal({"first", "second"});
  Result<AskpassListener> opened = askpass_open({}, terminal.options());
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  AskpassListener& listener = *opened;
  const std::string a = fresh_token(listener);
  const std::string b = fresh_token(listener);
  const std::string c = fresh_token(listener);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);

  EXPECT_EQ(test::ask_listener(listener, a, kAskPasswordPrompt), "first\n");
  // No core dump or debugger of the same user may read what was typed.
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  // Another child of the same start asking the same: the typed answer, nobody asked.
  EXPECT_EQ(test::ask_listener(listener, b, kAskPasswordPrompt), "first\n");
  EXPECT_EQ(terminal.asked().size(), 1u);
  // The same child asking again: the answer was wrong, so the user is asked again and
  // the new answer replaces the kept one.
  EXPECT_EQ(test::ask_listener(listener, a, kAskPasswordPrompt), "second\n");
  EXPECT_EQ(test::ask_listener(listener, c, kAskPasswordPrompt), "second\n");
  EXPECT_EQ(terminal.asked(), (std::vector<std::string>{kAskPasswordPrompt, kAskPasswordPrompt}));
}

TEST(AskpassListenerTest, PassphrasesConfirmationsAndOtherPromptsGoToTheTerminal) {
  const ScopedEnv password(kAskVariable, "from-the-variable");
  FakeTerminal terminal({"phrase", "yes", "yes", "123456"});
  Result<AskpassListener> opened =
      askpass_open({PasswordSource::Kind::Variable, kAskVariable}, terminal.options());
  ASSERT_TRUE(opened.ok());
  const std::string token = fresh_token(*opened);
  const std::string passphrase = "Enter passphrase for key '/root/.ssh/id_ed25519': ";
  const std::string confirm = "Are you sure you want to continue connecting (yes/no)? ";

  EXPECT_EQ(test::ask_listener(*opened, token, passphrase), "phrase\n");
  // Confirmations are neither kept nor counted: each is asked.
  EXPECT_EQ(test::ask_listener(*opened, token, confirm), "yes\n");
  EXPECT_EQ(test::ask_listener(*opened, token, confirm), "yes\n");
  EXPECT_EQ(test::ask_listener(*opened, token, "Verification code: "), "123456\n");
  EXPECT_EQ(terminal.asked(), (std::vector<std::string>{passphrase, confirm, confirm, "Verification code: "}));
}

TEST(AskpassListenerTest, PasswordFromTheSourceOncePerToken) {
  ScratchDir dir;
  const std::string file = (dir / "pw").string();
  struct Case {
    const char* name;
    PasswordSource::Kind kind;
    std::optional<std::string> value;  // the variable's value or the file's contents; none: unset / no file
    std::string reply;                 // "" for none
    std::string note;                  // on standard error for the first question
  };
  const std::string refused_var = std::string("tarlume: the SSH server refused the password in $") + kAskVariable + "\n";
  const std::string refused_file = "tarlume: the SSH server refused the password in " + file + "\n";
  const Case cases[] = {
      {"variable", PasswordSource::Kind::Variable, "hunter2", "hunter2\n", ""},
      {"empty variable", PasswordSource::Kind::Variable, "", "\n", ""},
      {"unset variable", PasswordSource::Kind::Variable, std::nullopt, "",
       std::string("tarlume: the environment variable ") + kAskVariable + " is not set: environment variable not found\n"},
      {"file", PasswordSource::Kind::File, "hunter2\nnext\n", "hunter2\n", ""},
      {"crlf file", PasswordSource::Kind::File, "hunter2\r\n", "hunter2\n", ""},
      {"long file line", PasswordSource::Kind::File, std::string(5000, 'f') + "\n", std::string(4096, 'f') + "\n", ""},
      {"empty file", PasswordSource::Kind::File, "", "", "tarlume: the password file " + file + " is empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool variable = c.kind == PasswordSource::Kind::Variable;
    const ScopedEnv env(kAskVariable, variable ? c.value : std::nullopt);
    std::filesystem::remove(file);
    if (!variable && c.value) test::write_file(file, test::bytes_of(*c.value));
    FakeTerminal terminal;
    Result<AskpassListener> opened = askpass_open({c.kind, variable ? kAskVariable : file}, terminal.options());
    ASSERT_TRUE(opened.ok());
    const std::string token = fresh_token(*opened);

    StderrCapture first_note;
    EXPECT_EQ(test::ask_listener(*opened, token, kAskPasswordPrompt), c.reply);
    EXPECT_EQ(first_note.text(), c.note);
    // The same child asking again means the server refused it: nothing is sent.
    StderrCapture second_note;
    EXPECT_EQ(test::ask_listener(*opened, token, kAskPasswordPrompt), "");
    EXPECT_EQ(second_note.text(), variable ? refused_var : refused_file);
    // Another child asks with a count of its own.
    if (!c.reply.empty()) {
      EXPECT_EQ(test::ask_listener(*opened, fresh_token(*opened), kAskPasswordPrompt), c.reply);
    }
    EXPECT_TRUE(terminal.asked().empty());
  }
}

TEST(AskpassListenerTest, TokenLineAndRequestLimits) {
  FakeTerminal terminal({"a1", "a2", "a3", "a4"});
  Result<AskpassListener> opened = askpass_open({}, terminal.options());
  ASSERT_TRUE(opened.ok());
  const std::string token = fresh_token(*opened);
  const std::string q = "Verification code: ";
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  // A request of exactly the byte limit whose prompt line the limit cuts.
  const std::string cut_prompt(kAskpassRequestMax - token.size() - 1, 'q');
  const Case cases[] = {
      {"plain", token + "\n" + q + "\n", "a1\n"},
      {"trailing blanks", token + " \t\r\n" + q + "\r\n", "a2\n"},
      {"leading blank", " " + token + "\n" + q + "\n", ""},
      {"unknown token", std::string(32, '0') + "\n" + q + "\n", ""},
      {"empty token", "\n" + q + "\n", ""},
      {"prompt not UTF-8", token + "\n" + "code \xff: \n", ""},
      {"token not UTF-8", token + "\xc3\n" + q + "\n", ""},
      {"cut by the limit", token + "\n" + cut_prompt, "a3\n"},
  };
  for (const Case& c : cases) {
    StderrCapture notes;
    EXPECT_EQ(test::exchange(opened->address(), c.request), c.reply) << c.name;
    EXPECT_EQ(notes.text(), "") << c.name;
  }
  EXPECT_EQ(terminal.asked(), (std::vector<std::string>{q, q, cut_prompt}));
}

TEST(AskpassListenerTest, TricklingClientIsCutOffAndTheNextOneIsAnswered) {
  FakeTerminal terminal({"next"});
  // A short limit keeps the test quick; the trickle below needs many times it.
  constexpr uint64_t kLimitNs = 300 * test::kMs;
  Result<AskpassListener> opened = askpass_open({}, terminal.options(kLimitNs));
  ASSERT_TRUE(opened.ok());
  const std::string request = fresh_token(*opened) + "\n" + kAskPasswordPrompt + "\n";
  const std::string next = fresh_token(*opened) + "\n" + "Verification code: " + "\n";

  const UniqueFd slow = test::connect_to(opened->address());
  ASSERT_TRUE(slow.valid());
  ASSERT_TRUE(test::send_all_bytes(slow.get(), request.substr(0, 1)));
  // Beside the slow connection, on a thread of its own.
  std::atomic<bool> next_done{false};
  std::string next_reply;
  std::thread next_client([&] {
    next_reply = test::exchange(opened->address(), next);
    next_done = true;
  });

  // One byte every 100 ms (the pace of the trickle, not an ordering), until the
  // listener closes the connection or the whole request has gone.
  std::string slow_reply;
  bool closed = false;
  for (size_t i = 1; i < request.size() && !closed; ++i) {
    pollfd p{slow.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      closed = true;
      break;
    }
    closed = !test::send_all_bytes(slow.get(), request.substr(i, 1));
  }
  slow_reply = test::read_to_end(slow.get());
  next_client.join();
  EXPECT_EQ(slow_reply, "");
  EXPECT_TRUE(next_done);
  EXPECT_EQ(next_reply, "next\n");
  EXPECT_EQ(terminal.asked(), std::vector<std::string>{"Verification code: "});
}

// Connections that send part of a request and then nothing keep a thread each, not the
// listener: with a limit far beyond the test's own, a full request is answered while
// they are still open, and the close ends them at once.
TEST(AskpassListenerTest, IdleConnectionsDoNotHoldTheOthers) {
  FakeTerminal terminal({"answered"});
  constexpr uint64_t kLimitNs = 3'600'000 * test::kMs;
  Result<AskpassListener> opened = askpass_open({}, terminal.options(kLimitNs));
  ASSERT_TRUE(opened.ok());
  const std::string token = fresh_token(*opened);
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(test::connect_to(opened->address()));
    ASSERT_TRUE(idle.back().valid());
    ASSERT_TRUE(test::send_all_bytes(idle.back().get(), token.substr(0, 5)));
  }
  EXPECT_EQ(test::ask_listener(*opened, token, "Verification code: "), "answered\n");
  for (const UniqueFd& c : idle) {
    pollfd p{c.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "an idle connection was cut off before its limit";
  }
  askpass_close(*opened);
  for (const UniqueFd& c : idle) EXPECT_EQ(test::read_to_end(c.get()), "");
}

// How a child that asks the listener as someone else ends.
enum class AskedAs : int {
  Answered = 0,
  Unanswered = 1,  // connected, then closed without a byte
  NoEntry = 2,     // the connect was refused with EACCES
  Broken = 3,
};

// Asks `request` from a child that first runs under `uid` (euid only when `keep_fs`,
// which keeps root's file-system identity so that the folder lets it through).
AskedAs ask_as(const std::string& address, const std::string& request, uid_t uid, bool keep_fs) {
  const std::optional<sockaddr_un> to = askpass_socket_address(address);
  if (!to) return AskedAs::Broken;
  const pid_t pid = ::fork();
  if (pid < 0) return AskedAs::Broken;
  if (pid == 0) {
    const bool dropped = keep_fs ? ::setresuid(0, uid, 0) == 0 && (::setfsuid(0), true)
                                 : ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
                                       ::setresuid(uid, uid, uid) == 0;
    if (!dropped || ::geteuid() != uid) ::_exit(static_cast<int>(AskedAs::Broken));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) != 0) {
      ::_exit(static_cast<int>(errno == EACCES ? AskedAs::NoEntry : AskedAs::Broken));
    }
    // A listener that refuses may close before the request is written: that is its
    // refusal too, not the end of the child.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ::_exit(static_cast<int>(errno == EPIPE || errno == ECONNRESET ? AskedAs::Unanswered : AskedAs::Broken));
    }
    char answer[64];
    const ssize_t n = ::read(fd, answer, sizeof answer);
    ::_exit(static_cast<int>(n > 0 ? AskedAs::Answered : AskedAs::Unanswered));
  }
  const int code = test::wait_exit_code(pid);
  return code >= 0 && code <= 3 ? static_cast<AskedAs>(code) : AskedAs::Broken;
}

TEST(AskpassListenerTest, OnlyThisUserIsAnswered) {
  if (const auto why = test::without_root("to ask as another user")) GTEST_SKIP() << *why;
  FakeTerminal terminal({"for root"});
  Result<AskpassListener> opened = askpass_open({}, terminal.options());
  ASSERT_TRUE(opened.ok());
  const std::string path = opened->address();
  // A socket alone in a folder that only this user may enter.
  struct stat folder {};
  ASSERT_EQ(::lstat(std::filesystem::path(path).parent_path().c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(folder.st_uid, ::geteuid());

  const std::string request = fresh_token(*opened) + "\nVerification code: \n";
  const struct {
    const char* name;
    uid_t uid;
    bool keep_fs;
    AskedAs want;
  } rows[] = {
      // Through the folder (root's file-system identity), but the peer's uid is not ours.
      {"another uid at the socket", 65534, true, AskedAs::Unanswered},
      {"another user", 65534, false, AskedAs::NoEntry},
      {"this user", 0, false, AskedAs::Answered},
  };
  for (const auto& r : rows) EXPECT_EQ(ask_as(path, request, r.uid, r.keep_fs), r.want) << r.name;
  EXPECT_EQ(terminal.asked(), std::vector<std::string>{"Verification code: "});
}

TEST(AskpassListenerTest, CloseEndsTheThreadAndLaterConnectionsGoUnanswered) {
  const size_t threads_before = test::thread_names().size();
  FakeTerminal terminal({"typed", "never"});
  std::string address;
  {
    Result<AskpassListener> opened = askpass_open({}, terminal.options());
    ASSERT_TRUE(opened.ok());
    AskpassListener listener = std::move(opened).value();
    const std::string token = fresh_token(listener);
    address = listener.address();
    EXPECT_TRUE(address.starts_with("/")) << address;
    EXPECT_EQ(test::ask_listener(listener, token, kAskPasswordPrompt), "typed\n");

    askpass_close(listener);
    askpass_close(listener);
    EXPECT_EQ(listener.address(), "");
    EXPECT_TRUE(askpass_register(listener).empty());
    EXPECT_TRUE(test::wait_until([&] { return test::thread_names().size() == threads_before; }));
    // The socket and its folder are gone with it.
    EXPECT_FALSE(test::connect_to(address).valid());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(address).parent_path()));
  }
  EXPECT_EQ(terminal.asked().size(), 1u);

  // Dropping an open listener closes it as well.
  {
    Result<AskpassListener> opened = askpass_open({}, terminal.options());
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(test::thread_names().size(), threads_before + 1);
  }
  EXPECT_TRUE(test::wait_until([&] { return test::thread_names().size() == threads_before; }));
}

TEST(AskpassListenerTest, VariablesForOneChild) {
  Result<AskpassListener> opened = askpass_open({});
  ASSERT_TRUE(opened.ok());
  const AskpassVariables vars = askpass_register(*opened);
  ASSERT_EQ(vars.size(), 5u);
  const char* names[] = {"TARLUME_SSH_ASKPASS", "SSH_ASKPASS", "SSH_ASKPASS_REQUIRE", "TARLUME_ASKPASS_ADDR",
                         "TARLUME_ASKPASS_TOKEN"};
  for (size_t i = 0; i < vars.size(); ++i) EXPECT_EQ(vars[i].first, names[i]);
  EXPECT_EQ(vars[0].second, "1");
  EXPECT_EQ(vars[1].second, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(vars[2].second, "force");
  EXPECT_EQ(vars[3].second, opened->address());
  EXPECT_EQ(vars[4].second.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(vars[4].second.size(), 32u);
}

}  // namespace
}  // namespace tarlume
