// The program's entry, without a display: which mode each start gets, what a worker
// loads, and the window mode's failures to start.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/release.h"
#include "base/unique_fd.h"
#include "engine/sys/child_process.h"
#include "tests/support/scratch.h"
#include "tests/support/test_paths.h"
#include "version/version.h"

namespace tarlume {
namespace {

const std::vector<std::string> kNoDisplay = {"DISPLAY", "WAYLAND_DISPLAY", "TARLUME_SSH_ASKPASS"};

// Each run with a runtime folder of its own, unless told one: the single-instance guard
// lives there, and no run may hand its start to another one or to a real instance.
Result<CapturedRun> run_program(const std::string& program, std::vector<std::string> args,
                                std::vector<std::pair<std::string, std::string>> env = {}) {
  test::ScratchDir runtime;
  ChildSpec spec;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = std::move(env);
  if (std::none_of(spec.env.begin(), spec.env.end(), [](const auto& e) { return e.first == "XDG_RUNTIME_DIR"; })) {
    spec.env.emplace_back("XDG_RUNTIME_DIR", runtime.path().string());
  }
  spec.unset = kNoDisplay;
  return run_captured(std::move(spec));
}

TEST(EntryTest, OnlyTheExactFirstSwitchMakesAWorker) {
  const std::string program = test::program_path("tarlume-desktop");
  struct Case {
    std::vector<std::string> args;
    bool worker;
  };
  const Case cases[] = {
      {{"--transfer-worker"}, true},
      {{"--transfer-worker", "more"}, true},
      {{}, false},

      {{"tarlume://ticket/abc"}, false},
      {{"--background", "tarlume://ticket/abc"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    Result<CapturedRun> run = run_program(program, c.args);
    ASSERT_TRUE(run.ok()) << run.error().text();
    if (c.worker) {
      // No job on standard input: the failure outcome, status 1.
      EXPECT_EQ(exit_code(run->status), 1);
      EXPECT_NE(run->out.find("\"ok\":false"), std::string::npos) << run->out;
    } else {
      // Window mode, with no display to open.
      EXPECT_EQ(exit_code(run->status), 101);
      EXPECT_EQ(run->err, "Tarlume Desktop could not start: cannot open the display\n");
    }
  }
}

// The program's own switches, answered before any guard or display: --help and
// --version on standard output; anything else that looks like a switch (the worker's
// in another case, with a value or after another argument included) is named on
// standard error beside the usage.
TEST(EntryTest, HelpVersionAndUnknownSwitches) {
  const std::string program = test::program_path("tarlume-desktop");
  const std::string usage_start = "usage: tarlume-desktop [--background] [tarlume://...]\n";
  const std::string version = "tarlume-desktop " + std::string(kRelease) + std::string(kBuildSuffix) + " (" +
                              std::string(build_id()) + ")\n";
  struct Case {
    std::vector<std::string> args;
    int exit = 0;
    std::string out_start;  // "" for none at all
    std::string err_start;
  };
  const auto unknown = [&](const std::string& named) {
    return "tarlume-desktop: unknown switch '" + named + "'\n" + usage_start;
  };
  const Case cases[] = {
      {{"--help"}, 0, usage_start, ""},
      {{"--version"}, 0, version, ""},
      {{"--frobnicate"}, 2, "", unknown("--frobnicate")},
      {{"--version", "now"}, 2, "", unknown("now")},
      {{"--help", "tarlume://ticket/abc"}, 2, "", unknown("tarlume://ticket/abc")},
      {{"-h\nx"}, 2, "", unknown("-h x")},
      {{"--TRANSFER-WORKER"}, 2, "", unknown("--TRANSFER-WORKER")},
      {{"--transfer-worker=1"}, 2, "", unknown("--transfer-worker=1")},
      {{"--background", "--transfer-worker"}, 2, "", unknown("--transfer-worker")},
      {{"tarlume://ticket/abc", "--help"}, 2, "", unknown("--help")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Result<CapturedRun> run = run_program(program, c.args);
    ASSERT_TRUE(run.ok()) << run.error().text();
    EXPECT_EQ(exit_code(run->status), c.exit);
    if (c.out_start.empty()) {
      EXPECT_EQ(run->out, "");
    } else {
      EXPECT_TRUE(run->out.starts_with(c.out_start)) << run->out;
    }
    if (c.err_start.empty()) {
      EXPECT_EQ(run->err, "");
    } else {
      EXPECT_TRUE(run->err.starts_with(c.err_start)) << run->err;
    }
  }
  // The usage names every switch it takes.
  Result<CapturedRun> help = run_program(program, {"--help"});
  ASSERT_TRUE(help.ok());
  for (const char* word : {"--background", "--transfer-worker", "--help", "--version"}) {
    EXPECT_NE(help->out.find(word), std::string::npos) << word;
  }
}

// A worker maps no GTK or WebKit library: read while it waits for its job.
TEST(EntryTest, WorkerLoadsNoWindowLibrary) {
  ChildSpec spec;
  spec.argv = {test::program_path("tarlume-desktop"), "--transfer-worker"};
  spec.unset = kNoDisplay;
  spec.in = ChildIo::Pipe;
  spec.out = ChildIo::Pipe;
  spec.err = ChildIo::Discard;
  Result<ChildProcess> child = spawn_child(spec);
  ASSERT_TRUE(child.ok()) << child.error().text();
  // The job is read to its end: once the worker waits in that read it is past its
  // start, and stays until its input closes.
  const std::string proc = "/proc/" + std::to_string(child->pid);
  bool reading = false;
  for (int i = 0; i < 100'000 && !reading; ++i) {
    std::ifstream wchan(proc + "/wchan");
    std::string where;
    wchan >> where;
    reading = where.find("pipe") != std::string::npos;
    if (!reading) std::this_thread::yield();
  }
  EXPECT_TRUE(reading);
  std::ifstream maps_file("/proc/" + std::to_string(child->pid) + "/maps");
  std::stringstream maps;
  maps << maps_file.rdbuf();
  child->stdin_fd.reset();
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(child->stdout_fd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  Result<int> status = wait_child(*child);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(exit_code(*status), 1);
  EXPECT_NE(out.find("\"ok\":false"), std::string::npos) << out;
  ASSERT_FALSE(maps.str().empty());
  for (const char* lib : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libsoup", "tarlume-window"}) {
    EXPECT_EQ(maps.str().find(lib), std::string::npos) << lib;
  }
}

// Started by ssh as its askpass client, the program is that client whatever else it
// was given, and opens no window. It loads no module, so what it maps while it waits
// for the answer is what the program itself links: no TLS, HTTP or crypto library,
// which would otherwise come before the window module's own in each of their lookups.
TEST(EntryTest, AskpassClientComesFirst) {
  test::ScratchDir dir;
  const std::string address = (dir.path() / "askpass.sock").string();
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  ASSERT_LT(address.size(), sizeof sa.sun_path);
  std::copy(address.begin(), address.end(), sa.sun_path);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  std::vector<std::string> client_maps;
  std::thread answer([&] {
    for (int i = 0; i < 2; ++i) {
      UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
      if (!conn.valid()) return;
      char buf[512];
      (void)::read(conn.get(), buf, sizeof buf);
      ucred peer{};
      socklen_t len = sizeof peer;
      if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0) {
        std::ifstream maps_file("/proc/" + std::to_string(peer.pid) + "/maps");
        std::stringstream maps;
        maps << maps_file.rdbuf();
        client_maps.push_back(maps.str());
      }
      (void)::write(conn.get(), "s3cret\n", 7);
    }
  });
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"Password:"}, std::vector<std::string>{"--transfer-worker"}}) {
    Result<CapturedRun> run = run_program(test::program_path("tarlume-desktop"), args,
                                          {{"TARLUME_SSH_ASKPASS", "1"}, {"TARLUME_ASKPASS_ADDR", address},
                                           {"TARLUME_ASKPASS_TOKEN", "t"}});
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(exit_code(run->status), 0) << run->err;
    EXPECT_EQ(run->out, "s3cret\n");
  }
  answer.join();
  ASSERT_EQ(client_maps.size(), 2u);
  for (const std::string& maps : client_maps) {
    ASSERT_NE(maps.find("tarlume-desktop"), std::string::npos);
    for (const char* lib : {"libssl", "libcrypto", "libcurl", "libIPSec_MB", "tarlume-worker", "tarlume-window", "libgtk"}) {
      EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
    }
  }
}

TEST(EntryTest, WindowModeFailuresEndWith101) {
  // The window module is looked for beside the program: a copy elsewhere finds none.
  test::ScratchDir dir;
  const std::filesystem::path copy = dir.path() / "tarlume-desktop-test";
  std::filesystem::copy_file(test::program_path("tarlume-desktop-test"), copy);
  // So does its worker mode, whose module is looked for there too.
  const struct {
    std::vector<std::string> args;
    const char* module;
  } lone_starts[] = {{{}, "libtarlume-window-test.so"}, {{"--transfer-worker"}, "libtarlume-worker.so"}};
  for (const auto& c : lone_starts) {
    SCOPED_TRACE(c.module);
    Result<CapturedRun> lone = run_program(copy.string(), c.args);
    ASSERT_TRUE(lone.ok());
    EXPECT_EQ(exit_code(lone->status), 101);
    EXPECT_TRUE(lone->err.starts_with("Tarlume Desktop could not start: ")) << lone->err;
    EXPECT_NE(lone->err.find(c.module), std::string::npos) << lone->err;
  }

  // A stack the system refuses: the context thread cannot start.
  Result<CapturedRun> stack =
      run_program(test::program_path("tarlume-desktop-test"), {}, {{"TARLUME_TEST_CONTEXT_STACK", "1"}});
  ASSERT_TRUE(stack.ok());
  EXPECT_EQ(exit_code(stack->status), 101);
  EXPECT_EQ(stack->err, "unable to create thread with 8MiB stack: Invalid argument (os error 22)\n");

  // The guard's folder cannot be made: a file stands in its place.
  std::ofstream(dir.path() / "com.tarlume.desktop") << "x";
  Result<CapturedRun> guard = run_program(test::program_path("tarlume-desktop"), {"tarlume://ticket/abc"},
                                          {{"XDG_RUNTIME_DIR", dir.path().string()}});
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ(exit_code(guard->status), 101);
  EXPECT_EQ(guard->err, "Tarlume Desktop could not start: " + (dir.path() / "com.tarlume.desktop").string() +
                            ": not a private folder\n");
}

}  // namespace
}  // namespace tarlume
