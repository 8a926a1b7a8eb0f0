// Links and second launches with real processes under Xvfb, each in a home of its own:
// the scheme's registration with the desktop (left alone when a start finds it as it
// would leave it), links opened through the desktop and by a second launch, one primary
// of two starts, the primary's replacement after a kill, a client of another user,
// broken requests, a stopped primary, a launch during a held set-up, and the Exec line
// of a program path with blanks, a quote and a "$".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/sys/child_process.h"
#include "engine/ticket/ticket.h"
#include "tests/desktop/window/window_fixture.h"
#include "tests/support/scratch.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

using test::Display;
using test::ScratchDir;
using test::WindowApp;

constexpr const char* kNoAnswer = "tarlume-desktop: the running Tarlume Desktop did not answer\n";

// A download link of a server no test reaches (the router's version check asks only
// through a client the test build does not make), one file per name: links of the
// same file would replace each other's offer.
std::string transfer_link(const std::string& secret) {
  Ticket t;
  t.v = 1;
  t.h = "files.example.com";
  t.p = 7400;
  t.i = {1};
  t.s = secret;
  t.d = "download";
  t.n = "in/report-" + secret + ".pdf";
  t.b = 4096;
  return "tarlume://ticket/" + canonical_ticket_text(t);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class LinkLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display_.name().empty()) GTEST_SKIP() << "Xvfb could not start";
  }
  std::vector<std::pair<std::string, std::string>> env(std::vector<std::pair<std::string, std::string>> more = {}) {
    std::vector<std::pair<std::string, std::string>> all = std::move(more);
    for (auto& e : test::window_env(display_.name(), home_)) all.push_back(std::move(e));
    all.emplace_back("TARLUME_TEST_REPORT", report().string());
    // A hand-over may wait for a primary still starting on a loaded machine.
    all.emplace_back("TARLUME_TEST_ANSWER_MS", "120000");
    return all;
  }
  std::filesystem::path report() const { return home_.path() / "report"; }
  std::filesystem::path socket() const { return home_.path() / "com.tarlume.desktop" / "instance.sock"; }

  // A start of the program that is to hand over and end: its exit code and error text.
  std::pair<std::optional<int>, std::string> launch(const std::vector<std::string>& args,
                                                    std::vector<std::pair<std::string, std::string>> more = {}) {
    ChildSpec spec;
    spec.argv = {test::program_path("tarlume-desktop-test")};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = env(std::move(more));
    spec.unset = {"WAYLAND_DISPLAY"};
    Result<CapturedRun> run = run_captured(std::move(spec));
    EXPECT_TRUE(run.ok());
    if (!run.ok()) return {std::nullopt, ""};
    last_out_ = run->out;
    return {exit_code(run->status), run->err};
  }
  std::string last_out_;  // the standard output of the last launch()
  // Runs `argv` with the test's environment and its outputs dropped (a program it
  // starts may keep them open); its exit code.
  std::optional<int> run_tool(std::vector<std::string> argv) {
    return test::run_discarding(std::move(argv), env());
  }
  // The last snapshot line of process `pid` in the report, as "offers=<n> notice=<t>".
  std::string last_report(pid_t pid) {
    std::istringstream lines(read_text(report()));
    const std::string prefix = std::to_string(pid) + " ";
    std::string last, line;
    while (std::getline(lines, line)) {
      if (line.starts_with(prefix)) last = line.substr(prefix.size());
    }
    return last;
  }
  // The snapshot lines of every process in the report.
  std::vector<std::string> report_lines() {
    std::istringstream lines(read_text(report()));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
  // The test command's answer: offers, notice and whether the window shows.
  std::string links_state(WindowApp& app) {
    const std::string answer = app.command(R"({"cmd":"test_links","args":{}})").value_or("<none>");
    const std::string head = R"({"ok":true,"value":)";
    if (!answer.starts_with(head) || !answer.ends_with("}")) return answer;
    return answer.substr(head.size(), answer.size() - head.size() - 1);
  }

  Display display_;
  ScratchDir home_;
};

// The primary under test, started and past its set-up.
#define START_PRIMARY(app, ...)                 \
  WindowApp app(display_.name(), home_, env(__VA_ARGS__)); \
  ASSERT_TRUE(app.started()) << app.failure();  \
  ASSERT_TRUE(app.lines().next_starting("ready"))

TEST_F(LinkLaunchTest, RegistersTheSchemeAndHandsSecondLaunchesOver) {
  START_PRIMARY(primary);
  CapturedRun query;
  {
    Result<CapturedRun> run = run_captured({"xdg-mime", "query", "default", "x-scheme-handler/tarlume"}, env());
    ASSERT_TRUE(run.ok());
    query = *run;
  }
  EXPECT_EQ(query.out, "com.tarlume.desktop.desktop\n") << query.err;
  const std::string entry = read_text(home_.path() / ".local/share/applications/com.tarlume.desktop.desktop");
  EXPECT_NE(entry.find("\nExec=" + test::program_path("tarlume-desktop-test") + " %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/tarlume;\n"), std::string::npos);
  EXPECT_NE(entry.find("\nNoDisplay=true\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((home_.path() / "com.tarlume.desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(links_state(primary), R"({"offers":0,"notice":null,"visible":false})");
  // In the background: routed once, the window stays hidden.
  EXPECT_EQ(launch({transfer_link("a"), "--background"}), std::make_pair(std::optional<int>(0), std::string()));
  EXPECT_EQ(links_state(primary), R"({"offers":1,"notice":null,"visible":false})");
  // Through the link handler and the argument: one offer more, the window shown.
  EXPECT_EQ(launch({transfer_link("b")}), std::make_pair(std::optional<int>(0), std::string()));
  // It says so, for a script that started it and waits on what it did.
  EXPECT_EQ(last_out_, "tarlume-desktop: handed over to the Tarlume Desktop that already runs\n");
  EXPECT_EQ(links_state(primary), R"({"offers":2,"notice":null,"visible":true})");
  // The desktop opens a link: a second launch through the entry.
  EXPECT_EQ(run_tool({"gio", "open", transfer_link("c")}), 0);
  ASSERT_TRUE(test::wait_until([&] { return last_report(primary.pid()).starts_with("offers=3"); }));
}

// A later start rewrites only what no longer says what it would write.
TEST_F(LinkLaunchTest, LaterStartsChangeOnlyWhatDiffers) {
  const std::filesystem::path entry = home_.path() / ".local/share/applications/com.tarlume.desktop.desktop";
  const std::filesystem::path list = home_.path() / ".config/mimeapps.list";
  const auto start_and_end = [&] {
    START_PRIMARY(app);
    EXPECT_TRUE(app.command(R"({"cmd":"test_exit","args":{"code":0}})"));
    EXPECT_EQ(app.wait(), 0);
  };
  const auto inode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  start_and_end();
  const std::string entry_text = read_text(entry);
  const struct {
    const char* name;
    std::string entry, list;  // what the start finds; empty: as the last start left it
    bool entry_written;
    std::optional<bool> list_written;  // none: either
  } cases[] = {
      {"as left", "", "", false, false},
      {"another default handler", "", "[Default Applications]\nx-scheme-handler/tarlume=other.desktop\n", false, true},
      {"the entry of another program", "[Desktop Entry]\nType=Application\nName=Old\nExec=/old/path %u\n", "",
       true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.entry.empty()) std::ofstream(entry) << c.entry;
    if (!c.list.empty()) std::ofstream(list) << c.list;
    const ino_t entry_before = inode(entry), list_before = inode(list);
    start_and_end();
    EXPECT_EQ(inode(entry) != entry_before, c.entry_written);
    if (c.list_written) {
      EXPECT_EQ(inode(list) != list_before, *c.list_written);
    }
    EXPECT_EQ(read_text(entry), entry_text);
    Result<CapturedRun> query = run_captured({"xdg-mime", "query", "default", "x-scheme-handler/tarlume"}, env());
    ASSERT_TRUE(query.ok());
    EXPECT_EQ(query->out, "com.tarlume.desktop.desktop\n") << query->err;
  }
}

TEST_F(LinkLaunchTest, DesktopOpenStartsAnInstanceThatMakesTheOffer) {
  {
    START_PRIMARY(first);  // registers the entry, then ends
    EXPECT_TRUE(first.command(R"({"cmd":"test_exit","args":{"code":0}})"));
    EXPECT_EQ(first.wait(), 0);
  }
  const std::filesystem::path removed = report();
  std::filesystem::remove(removed);
  EXPECT_EQ(run_tool({"gio", "open", transfer_link("d")}), 0);
  // Started by the desktop: found by its report line, ended by the test.
  pid_t pid = 0;
  ASSERT_TRUE(test::wait_until([&] {
    for (const std::string& line : report_lines()) {
      if (line.find(" offers=1 ") != std::string::npos) pid = std::stoi(line);
    }
    return pid != 0;
  }, std::chrono::seconds(120)));
  // A second launch of the same link makes nothing new there.
  EXPECT_EQ(launch({transfer_link("d")}).first, 0);
  EXPECT_EQ(last_report(pid), "offers=1 notice=");
  ::kill(pid, SIGKILL);
}

TEST_F(LinkLaunchTest, TwoStartsAtOnceLeaveOnePrimary) {
  WindowApp a(display_.name(), home_, env());
  WindowApp b(display_.name(), home_, env());
  ASSERT_TRUE(a.started() && b.started());
  // One of them hands over and ends with 0; the other is the primary and answers.
  WindowApp* primary = nullptr;
  ASSERT_TRUE(test::wait_until([&] {
    for (auto [one, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      Result<std::optional<int>> ended = try_wait_child(one->child());
      if (ended.ok() && *ended) {
        EXPECT_EQ(exit_code(**ended), 0);
        primary = other;
      }
    }
    return primary != nullptr;
  }, std::chrono::seconds(120)));
  ASSERT_TRUE(primary->lines().next_starting("ready"));
  EXPECT_EQ(links_state(*primary), R"({"offers":0,"notice":null,"visible":true})");
}

TEST_F(LinkLaunchTest, NewStartIsPrimaryAfterThePrimaryIsKilled) {
  {
    START_PRIMARY(killed);
    ::kill(killed.pid(), SIGKILL);
    EXPECT_EQ(killed.wait(), std::nullopt);
  }
  ASSERT_TRUE(std::filesystem::exists(socket()));  // stale
  START_PRIMARY(next);
  EXPECT_EQ(launch({transfer_link("e")}).first, 0);
  EXPECT_EQ(links_state(next), R"({"offers":1,"notice":null,"visible":true})");
}

TEST_F(LinkLaunchTest, BrokenRequestIsDroppedAndAStoppedPrimaryDoesNotAnswer) {
  START_PRIMARY(primary);
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    const char junk[] = "\0\0\0\x05{argv";
    ASSERT_EQ(::send(fd, junk, sizeof junk - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof junk - 1));
    ::shutdown(fd, SHUT_WR);
    char answer = 0;
    EXPECT_EQ(::recv(fd, &answer, 1, 0), 0);
    ::close(fd);
  }
  EXPECT_EQ(launch({transfer_link("f")}).first, 0);
  EXPECT_EQ(links_state(primary), R"({"offers":1,"notice":null,"visible":true})");

  ASSERT_EQ(::kill(primary.pid(), SIGSTOP), 0);
  const auto [code, err] = launch({transfer_link("g")}, {{"TARLUME_TEST_ANSWER_MS", "300"}});
  ::kill(primary.pid(), SIGCONT);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, kNoAnswer);
}

TEST_F(LinkLaunchTest, ClientOfAnotherUserChangesNothing) {
  if (auto why = test::without_root("to start the program as another user")) GTEST_SKIP() << *why;
  // A guard folder open to all (the test build's seam), so that only the peer check
  // keeps the other user out.
  ScratchDir open_base;
  ASSERT_EQ(::chmod(open_base.path().c_str(), 0755), 0);
  const std::filesystem::path open = open_base.path() / "guard";
  std::filesystem::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  START_PRIMARY(primary, {{"TARLUME_TEST_INSTANCE_DIR", open.string()}});
  // The other user runs a copy it can reach, wherever the checkout lies.
  ScratchDir reachable;
  const std::string program = test::copy_for_every_user(test::program_path("tarlume-desktop-test"), reachable).string();
  const std::vector<std::pair<std::string, std::string>> sanitizers = test::sanitizer_options_for_every_user(reachable);
  const std::string link = transfer_link("h");
  const std::string dir = open.string();
  const std::string report = test::run_as_nobody([&]() -> std::string {
    ::setenv("TARLUME_TEST_INSTANCE_DIR", dir.c_str(), 1);
    ::setenv("TARLUME_TEST_ANSWER_MS", "2000", 1);
    for (const auto& [name, value] : sanitizers) ::setenv(name.c_str(), value.c_str(), 1);
    Result<CapturedRun> run = run_captured({program, link});
    if (!run.ok()) return "did not run: " + run.error().text();
    if (exit_code(run->status) != 1 || run->err != kNoAnswer) {
      return "status " + std::to_string(exit_code(run->status).value_or(-1)) + ": " + run->err;
    }
    return "";
  });
  EXPECT_EQ(report, "");
  EXPECT_EQ(links_state(primary), R"({"offers":0,"notice":null,"visible":false})");
  // Its own user's launch still gets through.
  EXPECT_EQ(launch({link}, {{"TARLUME_TEST_INSTANCE_DIR", open.string()}}).first, 0);
  EXPECT_EQ(links_state(primary), R"({"offers":1,"notice":null,"visible":true})");
}

TEST_F(LinkLaunchTest, LaunchDuringAHeldSetUpIsHandledOnceItEnds) {
  const std::filesystem::path gate = home_.path() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  WindowApp primary(display_.name(), home_, env({{"TARLUME_TEST_SETUP_GATE", gate.string()}}));
  ASSERT_TRUE(primary.started());
  ASSERT_TRUE(primary.lines().next_starting("setup-gate"));
  ChildSpec spec;
  spec.argv = {test::program_path("tarlume-desktop-test"), transfer_link("i")};
  spec.env = env();
  spec.in = ChildIo::Discard;
  spec.out = ChildIo::Discard;
  spec.err = ChildIo::Discard;
  Result<ChildProcess> second = spawn_child(spec);
  ASSERT_TRUE(second.ok());
  // Once the second launch waits for its answer (in poll, past its connect and its
  // request), set-up goes on.
  const std::string syscall = "/proc/" + std::to_string(second->pid) + "/syscall";
  ASSERT_TRUE(test::wait_until([&] { return read_text(syscall).starts_with(std::to_string(SYS_poll) + " "); },
                               std::chrono::seconds(60)));
  std::ofstream(gate) << "go\n";
  Result<int> status = wait_child(*second);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(exit_code(*status), 0);
  ASSERT_TRUE(primary.lines().next_starting("ready"));
  EXPECT_EQ(links_state(primary), R"({"offers":1,"notice":null,"visible":true})");
}

TEST_F(LinkLaunchTest, OddProgramPathStaysOneArgument) {
  // A stand-in that records its arguments, at a path with blanks, a quote and a "$".
  const std::filesystem::path odd = home_.path() / "odd dir" / "it's $HOME";
  std::filesystem::create_directories(odd.parent_path());
  const std::filesystem::path record = home_.path() / "record";
  std::ofstream(odd) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string() << "'\n";
  ASSERT_EQ(::chmod(odd.c_str(), 0755), 0);
  {
    START_PRIMARY(first, {{"TARLUME_TEST_LINK_EXE", odd.string()}});
    EXPECT_TRUE(first.command(R"({"cmd":"test_exit","args":{"code":0}})"));
    EXPECT_EQ(first.wait(), 0);
  }
  const std::string link = transfer_link("j");
  EXPECT_EQ(run_tool({"gio", "open", link}), 0);
  ASSERT_TRUE(test::wait_until([&] { return read_text(record).ends_with("\n"); }, std::chrono::seconds(60)));
  EXPECT_EQ(read_text(record), "1\n" + link + "\n");
}

}  // namespace
}  // namespace tarlume
