// The SSH start against a private sshd on loopback, with the test peer's serve as the
// remote side: each failure of the start, what a start hands back, the reply reader, and
// that no ssh child outlives a start that failed.
#include "engine/ssh/ssh_start.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/thread.h"
#include "engine/ssh/remote_exit.h"
#include "tests/engine/ssh/ssh_start_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/files.h"

namespace tarlume {
namespace ssh_start {
namespace {

namespace fs = std::filesystem;

using SshStartTest = test::SshStartFixture;

// A start request for `path` on two lanes at a fixed rate, as a session would send it.
BootRequest send_request(const fs::path& path) {
  BootRequest request;
  request.mode = "send";
  request.path = path.string();
  request.xfer.transport = "udp";
  request.xfer.lanes = 2;
  request.xfer.policy = RatePolicy::Fixed;
  request.xfer.max_rate = 200e6;
  request.xfer.start_rate = 200e6;
  return request;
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
      {"a key the server does not know", test::kPeerProgram, "ssh login to " + login + " failed",
       [](SshEndpoint& e) { e.identity = (sshd_->folder() / "host_key").string(); }},
      {"no ssh program", test::kPeerProgram, "cannot run /nonexistent/ssh: No such file or directory",
       [](SshEndpoint& e) { e.ssh_program = "/nonexistent/ssh"; }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    SshEndpoint e = endpoint(r.remote_path, {"ControlMaster=no"});
    if (r.change) r.change(e);
    // Only the silent one waits on a clock of the test's, where its 3 s pass at once:
    // a login alone can take seconds here.
    test::FakeClock clock;
    SshStartLimits limits;
    if (std::string_view(r.what) == "silent") limits = SshStartLimits{3'000'000'000, clock.clock()};
    const Result<SshBoot> boot = boot_over_ssh(e, send_request(file), limits);
    ASSERT_FALSE(boot.ok());
    EXPECT_EQ(boot.error().text().substr(0, r.error.size()), r.error);
    expect_no_child_left();
  }
}

// A padded reply reads as if trimmed, and the start hands back the remote side running,
// its input open for the session, with the ports and lanes its reply named.
TEST_F(SshStartTest, APaddedReplyStartsTheRemoteSide) {
  const fs::path file = source_of(1000);
  {
    Result<SshBoot> boot = boot_over_ssh(endpoint(wrapper("padded", "TARLUME_PEER_SERVE=padded"), {"ControlMaster=no"}),
                                         send_request(file));
    ASSERT_TRUE(boot.ok()) << boot.error().text();
    RemoteChild* child = boot->child.get();
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->stdin_fd.valid()) << "the remote side's input stays open for the session";
    EXPECT_NE(boot->udp.port(), 0);
    EXPECT_EQ(boot->conn_ids.size(), 2u);
    EXPECT_EQ(boot->route().askpass, &boot->askpass);
    EXPECT_FALSE(boot->askpass.address().empty()) << "the listener stays open for streams over SSH";
  }
  // A boot dropped without its child taken kills the remote side.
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
