// A whole 1 GiB send over two Tarlume streams carried by ssh children, through a private
// sshd on loopback to the test peer's serve (which keeps the file on tmpfs, verified),
// beside the plain copy the goal is set against: the same bytes through the same sshd
// as two "cat > /dev/null" over two ssh connections, half each. Both are timed whole
// (logins included), alternately, in the same run; the send is also shown over its
// data phase alone (the stream report's seconds), and each over the plain copy.
// Connection sharing is off unless TARLUME_BENCH_SHARED=1: shared, the start logs in once
// but both streams go through the one master ssh process.
//
//   build/release/bench/ssh_stream_bench [rounds]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread.h"
#include "bench/peer_bench.h"
#include "engine/data/file_source.h"
#include "engine/session/send_session.h"
#include "engine/ssh/ssh_command.h"
#include "engine/sys/child_process.h"
#include "tests/support/sshd.h"
#include "tests/support/test_paths.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kPiece = uint64_t{1} << 20;
constexpr int kStreams = 2;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool shared() {
  const char* v = std::getenv("TARLUME_BENCH_SHARED");
  return v != nullptr && std::string_view(v) == "1";
}

SshEndpoint endpoint_of(const test::LocalSshd& sshd, const std::string& remote_path, bool sharing = false) {
  SshEndpoint e;
  e.extra_options = sshd.extra_options();
  if (!sharing) e.extra_options.emplace_back("ControlMaster=no");
  e.identity = sshd.plain_key();
  e.ssh_port = sshd.port();
  e.login = sshd.login();
  e.host = "127.0.0.1";
  e.remote_path = remote_path;
  return e;
}

// Writes bytes [from, to) of the source into one ssh child's input.
Status feed(int fd_in, int to_child, uint64_t from, uint64_t to) {
  std::vector<char> buf(kPiece);
  for (uint64_t at = from; at < to;) {
    const ssize_t n = ::pread(fd_in, buf.data(), std::min<uint64_t>(kPiece, to - at), static_cast<off_t>(at));
    if (n <= 0) return Error::msg("reading the source");
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to_child, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Error::last_os().context("writing to ssh");
      done += w;
    }
    at += static_cast<uint64_t>(n);
  }
  return {};
}

// Seconds of the plain copy, or a negative number when it failed.
double plain_copy(const test::LocalSshd& sshd, const fs::path& file) {
  const SshEndpoint e = endpoint_of(sshd, "");
  const UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const auto start = std::chrono::steady_clock::now();
  std::vector<ChildProcess> children;
  ThreadGroup<void> feeders;
  for (int i = 0; i < kStreams; ++i) {
    ChildSpec spec;
    spec.argv = {e.ssh_program};
    for (std::string& o : ssh_options(e)) spec.argv.push_back(std::move(o));
    spec.argv.insert(spec.argv.end(), {"-T", "--", e.login, "cat > /dev/null"});
    spec.in = ChildIo::Pipe;
    Result<ChildProcess> child = spawn_child(spec);
    if (!child.ok()) return -1;
    const uint64_t from = bench::kSize / kStreams * static_cast<uint64_t>(i);
    const uint64_t to = i + 1 == kStreams ? bench::kSize : from + bench::kSize / kStreams;
    UniqueFd pipe = std::move(child->stdin_fd);
    children.push_back(std::move(child).value());
    const int source_fd = in.get();
    if (!feeders.spawn("plain-feed", [source_fd, p = std::move(pipe), from, to] { return feed(source_fd, p.get(), from, to); })
             .ok()) {
      return -1;
    }
  }
  const bool fed = feeders.join_all().ok();
  bool clean = fed;
  for (ChildProcess& c : children) {
    const Result<int> status = wait_child(c);
    clean = clean && status.ok() && exit_code(*status) == 0;
  }
  return clean ? seconds_since(start) : -1;
}

struct SendFigures {
  double whole_s = -1;
  double data_s = -1;
};

SendFigures ssh_send(const test::LocalSshd& sshd, const std::string& wrapper, const fs::path& file) {
  Result<std::unique_ptr<FileSource>> source = FileSource::open(file);
  if (!source.ok()) return {};
  TransferSettings s;
  s.transport = "ssh";
  s.streams = kStreams;
  s.tcp_cc = "";
  s.report = false;
  SessionReport report;
  const auto start = std::chrono::steady_clock::now();
  const Status sent =
      run_send_session(Endpoint{endpoint_of(sshd, wrapper, shared())}, **source, std::nullopt, s, report);
  const double whole = seconds_since(start);
  if (!sent.ok()) {
    std::fprintf(stderr, "ssh send failed: %s\n", sent.error().text().c_str());
    return {};
  }
  return SendFigures{whole, report.seconds};
}

double mb_per_s(double seconds) { return seconds > 0 ? static_cast<double>(bench::kSize) / seconds / 1e6 : 0; }

int run(int rounds) {
  Result<std::unique_ptr<test::LocalSshd>> sshd = test::LocalSshd::start();
  if (!sshd.ok()) {
    std::fprintf(stderr, "no local sshd: %s\n", sshd.error().text().c_str());
    return 1;
  }
  const fs::path& file = bench::source();
  const fs::path folder = bench::scratch().path() / "in";
  const fs::path wrapper = bench::scratch().path() / "serve-into";
  std::ofstream(wrapper) << "#!/bin/sh\nTARLUME_PEER_FOLDER=" << folder.string() << " exec "
                         << test::program_path("tarlume-test-peer") << " \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  // Shared connections in the scratch folder, ended with the run.
  if (shared()) ::setenv("XDG_RUNTIME_DIR", bench::scratch().path().c_str(), 1);

  double best_plain = 0;
  double best_whole = 0;
  double best_data = 0;
  for (int r = 0; r < rounds; ++r) {
    const double plain = plain_copy(**sshd, file);
    fs::remove(folder / file.filename());
    const SendFigures ours = ssh_send(**sshd, wrapper.string(), file);
    // Outside the data phase: the logins, the remote side's start, the stream hello and
    // the ends.
    std::printf("round %d: plain ssh cat x%d %8.1f MB/s   tarlume SSH x%d whole %8.1f MB/s  data phase %8.1f MB/s"
                "  (%.2f s outside it)\n",
                r + 1, kStreams, mb_per_s(plain), kStreams, mb_per_s(ours.whole_s), mb_per_s(ours.data_s),
                ours.whole_s - ours.data_s);
    if (plain < 0 || ours.whole_s < 0) return 1;
    best_plain = std::max(best_plain, mb_per_s(plain));
    best_whole = std::max(best_whole, mb_per_s(ours.whole_s));
    best_data = std::max(best_data, mb_per_s(ours.data_s));
  }
  if (shared()) {
    std::vector<std::string> argv{"ssh"};
    for (std::string& o : ssh_options(endpoint_of(**sshd, "", true))) argv.push_back(std::move(o));
    argv.insert(argv.end(), {"-O", "exit", "--", (*sshd)->login()});
    (void)run_captured(std::move(argv));
  }
  std::printf("best: plain %.1f MB/s, tarlume whole %.1f MB/s (ratio %.2f), data phase %.1f MB/s (ratio %.2f); "
              "goal: ratio >= 0.80\n",
              best_plain, best_whole, best_whole / best_plain, best_data, best_data / best_plain);
  return 0;
}

}  // namespace
}  // namespace tarlume

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  const int rc = tarlume::run(rounds);
  (void)tarlume::join_released_threads();
  return rc;
}
