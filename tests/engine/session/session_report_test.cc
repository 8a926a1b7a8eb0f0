// The report's figures and route fields, and the wait for (or the end of) a remote
// child, with real child processes.
#include "engine/session/session_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace tarlume {
namespace session_report {
namespace {

TEST(SessionReportTest, MbpsCountsOnlyTheBytesMovedNow) {
  const struct {
    uint64_t bytes, resumed;
    double seconds, mbps;
  } rows[] = {
      {1'000'000'000, 0, 10, 800},
      {1'000'000'000, 500'000'000, 10, 400},
      {100, 200, 1, 0},  // more resumed than held: nothing moved
      {1'000, 0, 0, 0},
      {1'000, 0, -1, 0},
      {1'000, 0, std::nan(""), 0},
  };
  for (const auto& r : rows) {
    EXPECT_DOUBLE_EQ(session_mbps(r.bytes, r.resumed, r.seconds), r.mbps)
        << r.bytes << " " << r.resumed << " " << r.seconds;
  }
}

TEST(SessionReportTest, VerifiedFromEitherTransport) {
  EXPECT_EQ(verified_of(HashState::Mismatch), Verified::No);
  EXPECT_EQ(verified_of(HashState::Match), Verified::Yes);
  EXPECT_EQ(verified_of(HashState::NotCompared), Verified::NotKnown);
  EXPECT_EQ(verified_of(StreamVerified::Verified), Verified::Yes);
  EXPECT_EQ(verified_of(StreamVerified::NotChecked), Verified::NotKnown);
  EXPECT_EQ(static_cast<int>(Verified::No), 0);
  EXPECT_EQ(static_cast<int>(Verified::Yes), 1);
  EXPECT_EQ(static_cast<int>(Verified::NotKnown), 2);
}

TEST(SessionReportTest, UdpRouteCopiesLaneZero) {
  LaneSocket socket;
  socket.gso_segments = 64;
  socket.gro_offs = 1;
  socket.sndbuf = 425'984;
  socket.rcvbuf = 8'388'608;
  socket.gso_off = true;
  socket.gro_on = false;
  const std::array<uint8_t, 32> master{};
  Conn lane0(master, Direction::ClientToServer, std::move(socket), *SockAddr::parse("127.0.0.1:4711"), 7);
  lane0.datagram_size = 1452;
  SessionReport report;
  report.bytes = 5;  // not the route's to touch
  report_udp_route(report, lane0);
  EXPECT_EQ(report.route, "udp");
  EXPECT_EQ(report.protocol, "Tarlume (UDP)");
  EXPECT_TRUE(report.route_known);
  EXPECT_TRUE(report.route_named);
  EXPECT_EQ(report.route_mark, 3);
  EXPECT_EQ(report.peer, "127.0.0.1:4711");
  EXPECT_EQ(report.wire_datagram, 1480u);
  EXPECT_EQ(report.block_payload, 1404u);
  EXPECT_EQ(report.gso_segments, 64u);
  EXPECT_EQ(report.gro_offs, 1u);
  EXPECT_EQ(report.sndbuf, 425'984);
  EXPECT_EQ(report.rcvbuf, 8'388'608);
  EXPECT_TRUE(report.gso_off);
  EXPECT_FALSE(report.gro_on);
  EXPECT_EQ(report.bytes, 5u);
}

TEST(SessionReportTest, StreamResultFillsTheFiguresOnlyOnSuccess) {
  StreamReport sr;
  sr.streams = 4;
  sr.bytes = 2'000'000;
  sr.resumed = 1'000'000;
  sr.seconds = 2;
  sr.verified = StreamVerified::Verified;
  SessionReport ok;
  ASSERT_TRUE(report_stream_result(sr, "TCP x4 (bbr)", "127.0.0.1:80", std::nullopt, ok).ok());
  EXPECT_EQ(ok.route, "TCP x4 (bbr)");
  EXPECT_EQ(ok.protocol, "Tarlume (TCP) x4 (bbr)");
  EXPECT_EQ(ok.peer, "127.0.0.1:80");
  EXPECT_EQ(ok.bytes, 2'000'000u);
  EXPECT_EQ(ok.resumed_bytes, 1'000'000u);
  EXPECT_DOUBLE_EQ(ok.seconds, 2);
  EXPECT_DOUBLE_EQ(ok.mbps, 4);
  EXPECT_EQ(ok.verified, Verified::Yes);
  ASSERT_TRUE(ok.stream_report.has_value());
  EXPECT_EQ(ok.stream_report->streams, 4u);

  SessionReport failed;
  failed.seconds = 9;
  failed.verified = Verified::No;
  const Status s = report_stream_result(Error::msg("receiver: refused: full"), "  ", "127.0.0.1:80", std::nullopt,
                                        failed);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "receiver: refused: full");
  EXPECT_EQ(failed.route, "  ");
  EXPECT_FALSE(failed.route_known);
  EXPECT_FALSE(failed.route_named);
  EXPECT_EQ(failed.route_mark, 3);
  EXPECT_DOUBLE_EQ(failed.seconds, 9);
  EXPECT_EQ(failed.verified, Verified::No);
  EXPECT_FALSE(failed.stream_report.has_value());
}

// A child running `script` under /bin/sh, its standard input a pipe it holds and its
// process descriptor when the system gives one.
RemoteChild spawn_child(const std::string& script) {
  std::array<int, 2> in{-1, -1};
  EXPECT_EQ(::pipe2(in.data(), O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  pid_t pid = -1;
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  EXPECT_EQ(::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  RemoteChild child;
  child.pid = pid;
  child.pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  child.stdin_fd = UniqueFd(in[1]);
  return child;
}

bool reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

bool closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// A clock on which every poll's sleep lasts a second, so the 10 s run out at once.
WaitClock fast_clock() {
  auto now = std::make_shared<uint64_t>(0);
  return WaitClock{[now] { return *now; }, [now](uint64_t) { *now += 1'000'000'000; }};
}

TEST(WaitRemoteExitTest, HowTheChildEnded) {
  const struct {
    std::string script;
    bool confirmed;
    std::string error;  // empty: success
    bool fast = false;  // on a clock where the 10 s pass at once
  } rows[] = {
      {"exit 0", true, ""},
      {"exit 0", false, ""},
      {"exit 3", true, "the remote side failed (exit 3); see its messages above"},
      {"exit 3", false, "the remote side failed (exit 3); see its messages above"},
      {"kill -9 $$", true, "the remote side failed (killed by signal 9); see its messages above"},
      // Ignores its closed input and stays: the unconfirmed wait gives up on it.
      {"exec sleep 30", false,
       "the remote side did not confirm the copy within 10 s; check the file on the remote side", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.script + (r.confirmed ? ", confirmed" : ", not confirmed"));
    RemoteChild child = spawn_child(r.script);
    const pid_t pid = child.pid;
    const int stdin_fd = child.stdin_fd.get();
    const Status s = wait_remote_exit(std::move(child), r.confirmed, r.fast ? fast_clock() : WaitClock::system());
    if (r.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().text();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), r.error);
    }
    EXPECT_TRUE(reaped(pid));
    EXPECT_TRUE(closed(stdin_fd));
  }
}

TEST(WaitRemoteExitTest, KillEndsAndReapsAChildWithOrWithoutItsDescriptor) {
  for (const bool with_pidfd : {true, false}) {
    SCOPED_TRACE(with_pidfd ? "pidfd" : "pid");
    RemoteChild child = spawn_child("exec sleep 30");
    if (!with_pidfd) child.pidfd.reset();
    const pid_t pid = child.pid;
    kill_remote_child(child);
    EXPECT_TRUE(reaped(pid));
    EXPECT_FALSE(child.stdin_fd.valid());
    EXPECT_FALSE(child.pidfd.valid());
  }
}

}  // namespace
}  // namespace session_report
}  // namespace tarlume
