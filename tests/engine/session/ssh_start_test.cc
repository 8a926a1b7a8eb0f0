// The SSH start against a private sshd on loopback, with the test peer's serve and relay
// as the remote side: sessions both ways over UDP lanes and over streams carried by ssh,
// auto's fallback to them, each failure of the start, and that no ssh child outlives a
// start that failed.
#include "engine/session/ssh_start.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/thread.h"
#include "engine/data/file_source.h"
#include "engine/session/receive_session.h"
#include "engine/session/send_session.h"
#include "engine/session/session_report.h"
#include "engine/session/ssh_command.h"
#include "engine/sys/child_process.h"
#include "tests/engine/session/session_test_support.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/sshd.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_paths.h"

namespace tarlume {
namespace ssh_start {
namespace {

namespace fs = std::filesystem;

// The counterpart the logins start.
const std::string kPeerProgram = test::program_path("tarlume-test-peer");

// The processes whose parent is this one, `except` left out; zombies count.
std::vector<pid_t> our_children(pid_t except) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: comm may hold blanks, so read after its last ")".
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (ppid == ::getpid() && pid != except) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

class SshStartTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<std::unique_ptr<test::LocalSshd>> started = test::LocalSshd::start();
    if (started.ok()) {
      sshd_ = std::move(started).value().release();
    } else {
      why_ = new std::string(started.error().text());
    }
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
    delete why_;
    why_ = nullptr;
  }
  void SetUp() override {
    if (sshd_ == nullptr) GTEST_SKIP() << "no local sshd: " << (why_ != nullptr ? *why_ : "");
    // Shared connections go into this test's folder, and are ended with it.
    const char* runtime = ::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr) saved_runtime_ = runtime;
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    fs::create_directory(folder_);
  }
  void TearDown() override {
    if (sshd_ == nullptr) return;
    // The master of the shared connections, if one was started, stays 600 s otherwise.
    std::vector<std::string> argv{"ssh"};
    for (std::string& o : ssh_options(endpoint(""))) argv.push_back(std::move(o));
    argv.insert(argv.end(), {"-O", "exit", "--", sshd_->login()});
    (void)run_captured(std::move(argv));
    if (saved_runtime_) {
      ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  SshEndpoint endpoint(const std::string& remote_path, std::vector<std::string> more = {}) const {
    SshEndpoint e;
    e.extra_options = sshd_->extra_options();
    e.extra_options.insert(e.extra_options.end(), more.begin(), more.end());
    e.identity = sshd_->plain_key();
    e.ssh_port = sshd_->port();
    e.login = sshd_->login();
    e.host = "127.0.0.1";
    e.remote_path = remote_path;
    return e;
  }

  // A remote path that runs the peer with `env` (ssh carries no environment).
  std::string wrapper(const std::string& name, const std::string& env) const {
    const fs::path script = dir_ / name;
    std::ofstream(script) << "#!/bin/sh\n" << env << " exec " << kPeerProgram << " \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }

  fs::path source_of(uint64_t size) const {
    const fs::path p = dir_ / "source.bin";
    EXPECT_TRUE(test::write_random_file(p, size, size ^ 0x55a));
    return p;
  }

  void expect_no_child_left() const {
    EXPECT_EQ(our_children(sshd_pid()), std::vector<pid_t>{}) << "an ssh child outlived the start";
  }
  static pid_t sshd_pid() { return sshd_ == nullptr ? -1 : sshd_->pid(); }

  static test::LocalSshd* sshd_;
  static std::string* why_;
  test::ScratchStateHome state_;
  test::ScratchDir dir_;
  fs::path folder_ = dir_ / "in";
  std::optional<std::string> saved_runtime_;
};

test::LocalSshd* SshStartTest::sshd_ = nullptr;
std::string* SshStartTest::why_ = nullptr;

TransferSettings settings_for(const std::string& transport, bool report = false) {
  return test::loopback_settings({.transport = transport, .lanes = 2, .report = report, .fixed_rate = 200e6});
}

// Both ways, over UDP lanes and over streams carried by ssh children.
TEST_F(SshStartTest, SessionsBothWaysOverLanesAndSshStreams) {
  const fs::path file = source_of(3 * test::MiB + 11);
  const SshEndpoint to_peer = endpoint(wrapper("serve-into", "TARLUME_PEER_FOLDER=" + folder_.string()));
  const SshEndpoint from_peer = endpoint(kPeerProgram);
  const struct {
    std::string transport;
    std::string route;
  } rows[] = {{"udp", "udp"}, {"ssh", "SSH x2"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.transport);
    const fs::path got = folder_ / ("got-" + r.transport + ".bin");
    SessionReport down;
    const Status received = run_receive_session(Endpoint{from_peer}, {file.string()},
                                                ReceiveDest{ReceiveDest::Named{folder_.string(), got.filename().string()}},
                                                settings_for(r.transport), down);
    ASSERT_TRUE(received.ok()) << received.error().text();
    EXPECT_EQ(test::b3sum_file(got), test::b3sum_file(file));
    EXPECT_EQ(down.route, r.route);
    EXPECT_EQ(down.verified, Verified::Yes);

    fs::remove(folder_ / "source.bin");
    Result<std::unique_ptr<FileSource>> source = FileSource::open(file);
    ASSERT_TRUE(source.ok()) << source.error().text();
    SessionReport up;
    const Status sent = run_send_session(Endpoint{to_peer}, **source, std::nullopt, settings_for(r.transport), up);
    ASSERT_TRUE(sent.ok()) << sent.error().text();
    EXPECT_EQ(test::b3sum_file(folder_ / "source.bin"), test::b3sum_file(file));
    EXPECT_EQ(up.route, r.route);
    if (r.transport == "ssh") {
      EXPECT_EQ(up.protocol, "Tarlume protocol (SSH x2)");
    }
  }
  expect_no_child_left();
}

// The data host names an address where nothing listens, so UDP and TCP fail; the relay
// runs on the remote machine, which reaches the ports on its own loopback.
TEST_F(SshStartTest, AutoFallsBackToSshStreams) {
  const fs::path file = source_of(test::MiB + 3);
  SshEndpoint e = endpoint(kPeerProgram);
  e.data_host = "127.0.0.2";
  test::StderrCapture err;
  SessionReport report;
  const Status received = run_receive_session(Endpoint{e}, {file.string()},
                                              ReceiveDest{ReceiveDest::Named{folder_.string(), "got.bin"}},
                                              settings_for("auto", true), report);
  const std::string said = err.text();
  ASSERT_TRUE(received.ok()) << received.error().text() << "\n" << said;
  EXPECT_EQ(test::b3sum_file(folder_ / "got.bin"), test::b3sum_file(file));
  EXPECT_EQ(report.route, "SSH x2");
  const size_t udp = said.find("tarlume: connecting to 127.0.0.2:");
  const size_t tcp_failed = said.find("tarlume: Tarlume (TCP) did not work (");
  const size_t fallback = said.find("tarlume: sending through the Tarlume protocol over SSH\n");
  EXPECT_NE(udp, std::string::npos) << said;
  EXPECT_NE(tcp_failed, std::string::npos) << said;
  EXPECT_NE(fallback, std::string::npos) << said;
  EXPECT_LT(udp, tcp_failed);
  EXPECT_LT(tcp_failed, fallback);
  expect_no_child_left();
}

TEST_F(SshStartTest, EachFailureOfTheStart) {
  const fs::path file = source_of(1000);
  const std::string login = sshd_->login();
  const std::string did_not_start_127 = "the remote side did not start (ssh exit 127). Is tarlume installed on " +
                                        login + "? Use --remote-path if it is not on the PATH";
  const struct {
    const char* what;
    std::string remote_path;
    std::string error;  // a prefix: the decoder's own words follow one row's
    std::function<void(SshEndpoint&)> change = nullptr;
  } rows[] = {
      {"refused", wrapper("error", "TARLUME_PEER_SERVE=error"), "remote side: the test peer was told to refuse"},
      {"other version", wrapper("other", "TARLUME_PEER_SERVE=other-version"),
       "tarlume 2.16.9 on " + login + " does not match tarlume 2.17.0 here; install the same version on both sides"},
      {"no port", wrapper("no-port", "TARLUME_PEER_SERVE=no-port"), "remote side gave no port"},
      {"exit 127", wrapper("exit", "TARLUME_PEER_SERVE=exit-at-once"), did_not_start_127},
      {"not installed", "/nonexistent/tarlume", did_not_start_127},
      {"silent", wrapper("silent", "TARLUME_PEER_SERVE=silent"), "no answer from " + login + " over SSH in 3 s"},
      {"not json", wrapper("not-json", "TARLUME_PEER_SERVE=not-json"),
       "unexpected reply from the remote side: welcome to the test peer: "},
      {"a key the server does not know", kPeerProgram, "ssh login to " + login + " failed",
       [this](SshEndpoint& e) { e.identity = (sshd_->folder() / "host_key").string(); }},
      {"no ssh program", kPeerProgram, "cannot run /nonexistent/ssh: No such file or directory",
       [](SshEndpoint& e) { e.ssh_program = "/nonexistent/ssh"; }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    SshEndpoint e = endpoint(r.remote_path, {"ControlMaster=no"});
    if (r.change) r.change(e);
    BootRequest request;
    request.mode = "send";
    request.path = file.string();
    request.xfer = settings_for("udp");
    // Only the silent one is given a short limit: a login alone can take seconds here.
    const SshStartLimits limits{std::string_view(r.what) == "silent" ? 3'000'000'000 : kBootReplyLimitNs};
    const Result<BootResult> boot = boot_over_ssh(e, request, limits);
    ASSERT_FALSE(boot.ok());
    EXPECT_EQ(boot.error().text().substr(0, r.error.size()), r.error);
    expect_no_child_left();
  }
}

// A padded reply reads as if trimmed, and the child runs on with the connection.
TEST_F(SshStartTest, APaddedReplyStartsTheSession) {
  const fs::path file = source_of(1000);
  BootRequest request;
  request.mode = "send";
  request.path = file.string();
  request.xfer = settings_for("udp");
  Result<BootResult> boot =
      boot_over_ssh(endpoint(wrapper("padded", "TARLUME_PEER_SERVE=padded"), {"ControlMaster=no"}), request);
  ASSERT_TRUE(boot.ok()) << boot.error().text();
  ASSERT_TRUE(boot->child.has_value());
  EXPECT_TRUE(boot->child->stdin_fd.valid()) << "the remote side's input stays open for the session";
  EXPECT_EQ(std::get<std::vector<Conn>>(boot->connection).size(), 2u);
  kill_remote_child(*boot->child);
  expect_no_child_left();
}

// The reply reader takes exactly one line (or what came before the end), refuses bytes
// that are not UTF-8 and stops at 64 KiB.
TEST(ReadReplyLineTest, OneLineOrTheEnd) {
  // The writer of the long row may find the reader gone: EPIPE, not the end of the test.
  ::signal(SIGPIPE, SIG_IGN);
  const struct {
    std::string written;
    std::string line;  // with `ok`; else the failure
    bool ok;
  } rows[] = {
      {"{\"version\":\"2.17.0\"}\nmore after it\n", "{\"version\":\"2.17.0\"}\n", true},
      {"no newline", "no newline", true},
      {"", "", true},
      {"\xff\xfe\n", "stream did not contain valid UTF-8", false},
      {std::string(70'000, 'x'), std::string(65'536, 'x'), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.written.substr(0, 20));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    Result<Thread<void>> writer = spawn_thread("tl-test-write", [&] {
      (void)!::write(write_end.get(), r.written.data(), r.written.size());
      write_end.reset();
    });
    ASSERT_TRUE(writer.ok());
    auto [tx, rx] = bounded_channel<Result<std::string>>(1);
    read_reply_line(std::move(read_end), tx);
    std::optional<Result<std::string>> got = rx.try_recv().value;
    (void)writer->join();
    ASSERT_TRUE(got.has_value());
    if (r.ok) {
      ASSERT_TRUE(got->ok()) << got->error().text();
      EXPECT_EQ(**got, r.line);
    } else {
      ASSERT_FALSE(got->ok());
      EXPECT_EQ(got->error().text(), r.line);
    }
  }
}

}  // namespace
}  // namespace ssh_start
}  // namespace tarlume
