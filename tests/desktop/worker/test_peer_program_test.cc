// The loopback test peer as a person runs it by hand: the program started as the whole
// server of one ticket (--session with --https), its ticket read from its output, and
// the real worker run against it over HTTPS alone and over UDP with HTTPS lanes beside
// it; and a folder sent over TCP streams. Each copy is checked with b3sum.
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "engine/sys/child_process.h"
#include "engine/ticket/ticket.h"
#include "receive/route/worker_job.h"
#include "tests/peer/session_peer.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/test_paths.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::MiB;

// Failure limit of the wait for the peer's lines: only a broken build reaches it.
constexpr int kPeerLineWaitMs = 30000;

// The peer program, running until its standard input closes.
class PeerProgram {
 public:
  explicit PeerProgram(std::vector<std::string> args) {
    ChildSpec spec;
    spec.argv = {test::program_path("tarlume-test-peer")};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.in = ChildIo::Pipe;
    spec.out = ChildIo::Pipe;
    Result<ChildProcess> started = spawn_child(spec);
    if (!started.ok()) {
      ADD_FAILURE() << started.error().text();
      return;
    }
    child_ = std::move(started).value();
  }
  ~PeerProgram() {
    if (child_.pid <= 0) return;
    child_.stdin_fd.reset();
    const Result<int> status = wait_child(child_);
    EXPECT_TRUE(status.ok() && exit_code(*status) == 0) << "the peer did not end well";
  }
  PeerProgram(const PeerProgram&) = delete;
  PeerProgram& operator=(const PeerProgram&) = delete;

  // The text after "<word> " on the first output line that starts with it.
  std::optional<std::string> line(const std::string& word) {
    for (;;) {
      const size_t at = out_.find(word + " ");
      if (at != std::string::npos && (at == 0 || out_[at - 1] == '\n')) {
        const size_t end = out_.find('\n', at);
        if (end != std::string::npos) return out_.substr(at + word.size() + 1, end - at - word.size() - 1);
      }
      pollfd p{child_.stdout_fd.get(), POLLIN, 0};
      char buf[4096];
      if (::poll(&p, 1, kPeerLineWaitMs) <= 0) return std::nullopt;
      const ssize_t n = ::read(child_.stdout_fd.get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      out_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  ChildProcess child_;
  std::string out_;
};

struct JobRun {
  std::optional<Outcome> outcome;
  std::string err;
  int exit = -1;
};

// The worker with `job` on its standard input (from a file: run_captured gives none).
JobRun run_job_file(const WorkerJob& job, const fs::path& dir, std::vector<std::pair<std::string, std::string>> env) {
  JobRun run;
  const Result<std::string> text = job.write();
  if (!text.ok()) {
    ADD_FAILURE() << text.error().text();
    return run;
  }
  const fs::path job_file = dir / "job.json";
  test::write_text(job_file, *text);
  env.emplace_back("XDG_STATE_HOME", (dir / "state").string());
  const Result<CapturedRun> ran = run_captured(
      {"sh", "-c", "exec \"$0\" --transfer-worker < \"$1\"", test::program_path("tarlume-desktop"), job_file.string()},
      std::move(env));
  if (!ran.ok()) {
    ADD_FAILURE() << ran.error().text();
    return run;
  }
  run.outcome = find_outcome(ran->out);
  run.err = ran->err;
  run.exit = exit_code(ran->status).value_or(-1);
  return run;
}

// One download job against the peer program serving `file` as the whole server, under
// `max_rate_bps` (0: none); the run for the caller's further checks.
JobRun download_from_the_server(const fs::path& dir, uint64_t size, const std::string& transport,
                                const std::string& route_line, uint64_t max_rate_bps = 0) {
  JobRun r;
  [&] {
    const fs::path file = dir / "served.bin";
    ASSERT_TRUE(test::write_random_file(file, size, size));
    const std::optional<std::string> b3 = test::b3sum_file(file);
    ASSERT_TRUE(b3.has_value()) << "b3sum did not run";
    const fs::path ca = dir / "ca.pem";
    // UDP held below the loopback's pace, so that the lanes beside it have a share to take.
    PeerProgram peer({"--session", "download", "--file", file.string(), "--name", "got.bin", "--rate", "50000000",
                      "--https", ca.string()});
    ASSERT_TRUE(peer.line("listening").has_value());
    const std::optional<std::string> ticket = peer.line("ticket");
    ASSERT_TRUE(ticket.has_value());
    const Result<Ticket> parsed = Ticket::parse(*ticket);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_TRUE(parsed->t.has_value());  // TCP too, under the same ticket
    EXPECT_TRUE(fs::file_size(ca) > 0);

    WorkerJob job;
    job.ticket = *ticket;
    job.local = dir / "in";
    job.transport = transport;
    job.max_rate_bps = max_rate_bps;
    r = run_job_file(job, dir, {{"SSL_CERT_FILE", ca.string()}});
    ASSERT_TRUE(r.outcome.has_value()) << r.err;
    EXPECT_TRUE(r.outcome->ok) << r.outcome->error.value_or("") << "\n" << r.err;
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.outcome->bytes, size);
    EXPECT_EQ(test::b3sum_file(dir / "in" / "got.bin"), b3);
    EXPECT_NE(r.err.find(route_line), std::string::npos) << r.err;
  }();
  return r;
}

TEST(TestPeerProgramTest, DownloadOverHttpsFromTheWholeServer) {
  const test::ScratchDir dir;
  download_from_the_server(dir.path(), 8 * MiB, "https", "\ntarlume-route: https\n");
}

// Automatic with more than the switch floor: the probe answers on the UDP port, the
// fast route runs and the lanes race beside it.
TEST(TestPeerProgramTest, DownloadOverUdpWithHttpsBesideFromTheWholeServer) {
  const test::ScratchDir dir;
  download_from_the_server(dir.path(), 80 * MiB, "auto", "\ntarlume-route: udp+https ");
}

// The speed limit holds for the whole job on every route: the bytes over the time the
// worker reports stay within the limit and the 100 ms burst a quiet start may take
// (at most 5 % over a few seconds). Automatic moves more than the switch floor, so
// that the HTTPS lanes run beside UDP and both take from the one limit.
TEST(TestPeerProgramTest, SpeedLimitHoldsOnEveryRoute) {
  const struct {
    std::string transport;
    uint64_t size;
    uint64_t max_rate_bps;
    std::string route_line;
  } cases[] = {
      {"udp", 24 * MiB, 64'000'000, "\ntarlume-route: udp\n"},
      {"tcp", 24 * MiB, 64'000'000, "\ntarlume-route: tcp\n"},
      {"https", 24 * MiB, 64'000'000, "\ntarlume-route: https\n"},
      {"auto", 80 * MiB, 160'000'000, "\ntarlume-route: udp+https "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    const test::ScratchDir dir;
    const JobRun r = download_from_the_server(dir.path(), c.size, c.transport, c.route_line, c.max_rate_bps);
    ASSERT_TRUE(r.outcome.has_value());
    ASSERT_GT(r.outcome->seconds, 0);
    const double bits_per_second = static_cast<double>(r.outcome->bytes) * 8 / r.outcome->seconds;
    EXPECT_LE(bits_per_second, static_cast<double>(c.max_rate_bps) * 1.05) << r.outcome->seconds << " s";
  }
}

TEST(TestPeerProgramTest, FolderOverTcpStreams) {
  const test::ScratchDir dir;
  const fs::path tree = dir / "Holiday";
  fs::create_directories(tree / "day 1");
  ASSERT_TRUE(test::write_random_file(tree / "a.jpg", 3 * MiB, 31));
  ASSERT_TRUE(test::write_random_file(tree / "day 1" / "b.jpg", 100'000, 32));
  PeerProgram peer({"--session", "download", "--version", "2", "--file", tree.string(), "--name", "Holiday"});
  const std::optional<std::string> ticket = peer.line("ticket");
  ASSERT_TRUE(ticket.has_value());
  WorkerJob job;
  job.ticket = *ticket;
  job.local = dir / "in";
  job.transport = "tcp";
  const JobRun r = run_job_file(job, dir.path(), {});
  ASSERT_TRUE(r.outcome.has_value()) << r.err;
  EXPECT_TRUE(r.outcome->ok) << r.outcome->error.value_or("") << "\n" << r.err;
  EXPECT_EQ(r.outcome->verified, true);
  EXPECT_EQ(test::b3sum_file(dir / "in" / "Holiday" / "Holiday" / "a.jpg"), test::b3sum_file(tree / "a.jpg"));
  EXPECT_EQ(test::b3sum_file(dir / "in" / "Holiday" / "Holiday" / "day 1" / "b.jpg"),
            test::b3sum_file(tree / "day 1" / "b.jpg"));
}

}  // namespace
}  // namespace tarlume
