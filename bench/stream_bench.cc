// Whole 1 GiB transfers over Tarlume TCP on loopback, encrypted and verified:
// send_over_streams on one thread (a FileSource of the tmpfs file) and
// receive_over_streams on another (a file sink in the tmpfs folder, verify on), over
// stream pairs keyed directly from one random master (no hello: it is not part of the
// throughput). Beside them in the same run, the plain copy the goal is set against: the
// same file over the same number of loopback TCP streams, n threads sending 1 MiB
// pieces read with pread and n threads writing them with pwrite, no sealing, no hashing.
//
// Stream rows: streams / recycle (the receiver's recycle_buffers). Each transfer is
// timed whole (offer to confirmation); data_s is the sender's data phase within it
// (data_Gbit/s its rate), open_s the sink's opening before it, and of_plain the rate
// over that of a plain copy with the same stream count run just before each transfer,
// so that both meet the machine in the same state; a row without the pool also shows
// of_recycled, against a transfer with it run likewise. Plain rows: streams. Every row
// shows each side's CPU seconds per transfer, wait_s (the time its threads were ready
// to run with no CPU free: a busy machine), and in its label the busiest thread of
// each name as count x its share of the wall time on a CPU + its share spent waiting
// for one ("w"). A thread near 100 % on a CPU caps its row. TARLUME_BENCH_TIMELINE=1
// writes each name's CPU share every 20 ms to standard error, which shows the phases.
//
//   taskset -c 4-7 build/release/bench/stream_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/file_io.h"
#include "base/stderr_write.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "bench/peer_bench.h"
#include "engine/data/file_source.h"
#include "engine/net/tcp_connect.h"
#include "engine/stream/stream_receiver.h"
#include "engine/stream/stream_sender.h"
#include "engine/stream/stream_set.h"
#include "engine/tree/sink_open.h"
#include "proto/crypto.h"
#include "proto/wire.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

using bench::kSize;
using bench::scratch;
using bench::source;

constexpr uint64_t kPiece = uint64_t{1} << 20;
constexpr size_t kPieceHeader = 16;

// The threads this program names itself; the engine's names follow from theirs.
constexpr std::string_view kSendThread = "bench-send";
constexpr std::string_view kReceiveThread = "bench-recv";
constexpr std::string_view kPlainSendThread = "plain-tx";
constexpr std::string_view kPlainReceiveThread = "plain-rx";
constexpr std::string_view kWatchThread = "bench-watch";

// Which side a thread works for, by name: the sender's session thread, its writers and
// the source's readers; everything else but the watcher is the receiver's.
bool sender_side(std::string_view name) {
  for (std::string_view s : {kSendThread, kPlainSendThread, std::string_view("tarlume-tx"),
                             std::string_view("tarlume-read"), std::string_view("tarlume-merge")}) {
    if (name == s) return true;
  }
  return false;
}

// CPU time per thread of this process over a run, read from /proc (schedstat, in ns)
// every 20 ms; a thread that ends between two looks loses at most that much. With
// TARLUME_BENCH_TIMELINE set, each look also writes one line to standard error: the
// share of those 20 ms each thread name used (summed over its threads), which shows
// the phases of a transfer and the thread that paces each one.
class ThreadCpuWatch {
 public:
  struct Group {
    uint64_t threads = 0;
    double cpu_s = 0;
    double busiest_s = 0;       // the one thread of the name that used the most
    double busiest_wait_s = 0;  // and how long it was ready to run but had no CPU
    double wait_s = 0;
  };

  void start() {
    stop_.store(false);
    started_ = false;
    seen_.clear();
    Result<Thread<void>> t = spawn_thread(kWatchThread, [this] {
      while (!stop_.load()) {
        look();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      look();
    });
    if (t.ok()) thread_.emplace(std::move(t).value());
  }

  ThreadCpuWatch() = default;
  ThreadCpuWatch(const ThreadCpuWatch&) = delete;
  ThreadCpuWatch& operator=(const ThreadCpuWatch&) = delete;
  ~ThreadCpuWatch() {
    if (thread_) (void)stop();
  }

  // Stops watching; the per-name sums of the run.
  std::map<std::string, Group> stop() {
    stop_.store(true);
    if (thread_) (void)thread_->join();
    thread_.reset();
    std::map<std::string, Group> out;
    for (const auto& [tid, seen] : seen_) {
      if (seen.name == kWatchThread) continue;
      Group& g = out[seen.name];
      const double s = static_cast<double>(seen.ns - seen.first_ns) / 1e9;
      const double w = static_cast<double>(seen.wait_ns - seen.first_wait_ns) / 1e9;
      ++g.threads;
      g.cpu_s += s;
      g.wait_s += w;
      if (s >= g.busiest_s) {
        g.busiest_s = s;
        g.busiest_wait_s = w;
      }
    }
    return out;
  }

 private:
  struct Seen {
    std::string name;
    uint64_t first_ns = 0;
    uint64_t first_wait_ns = 0;
    uint64_t wait_ns = 0;
    uint64_t ns = 0;
  };

  void look() {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return;
    const uint64_t now = clock_now_ns();
    std::map<std::string, uint64_t> spent;  // by name, since the last look
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = std::string("/proc/self/task/") + e->d_name;
      const std::optional<std::string> stat = read_small_file((task + "/schedstat").c_str());
      if (!stat) continue;
      // Time on a CPU, then time ready to run on a run queue.
      char* rest = nullptr;
      const uint64_t ns = std::strtoull(stat->c_str(), &rest, 10);
      const uint64_t wait_ns = std::strtoull(rest, nullptr, 10);
      // Read every time: a new thread runs briefly under its parent's name.
      std::optional<std::string> name = read_small_file((task + "/comm").c_str());
      if (!name) continue;
      if (!name->empty() && name->back() == '\n') name->pop_back();
      auto it = seen_.find(e->d_name);
      if (it == seen_.end()) {
        // A thread first seen after the start has spent all its time inside the run.
        Seen fresh;
        if (!started_) {
          fresh.first_ns = ns;
          fresh.first_wait_ns = wait_ns;
        }
        it = seen_.emplace(e->d_name, std::move(fresh)).first;
      }
      it->second.name = std::move(*name);
      spent[it->second.name] += ns - it->second.ns;
      it->second.ns = ns;
      it->second.wait_ns = wait_ns;
    }
    ::closedir(dir);
    if (timeline_ && started_) {
      std::string line = std::to_string((now - last_ns_) / 1'000'000) + " ms at " +
                         std::to_string((now - start_ns_) / 1'000'000) + ":";
      for (const auto& [name, ns] : spent) {
        const uint64_t pct = ns * 100 / std::max<uint64_t>(now - last_ns_, 1);
        if (name != kWatchThread && pct > 0) line += " " + name + " " + std::to_string(pct) + "%";
      }
      stderr_write(line + "\n");
    }
    if (!started_) start_ns_ = now;
    last_ns_ = now;
    started_ = true;
  }

  const bool timeline_ = std::getenv("TARLUME_BENCH_TIMELINE") != nullptr;
  std::atomic<bool> stop_{false};
  // The watcher's alone while it runs.
  bool started_ = false;
  uint64_t start_ns_ = 0;
  uint64_t last_ns_ = 0;
  std::map<std::string, Seen, std::less<>> seen_;  // by thread id
  std::optional<Thread<void>> thread_;
};

void set_nodelay(int fd) {
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Status read_full(int fd, std::span<uint8_t> out, bool& at_end) {
  at_end = false;
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::last_os().context("read");
    if (n == 0) {
      if (got == 0) {
        at_end = true;
        return {};
      }
      return Error::msg("end of stream inside a piece");
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

// n connected loopback TCP streams: the connecting ends (through tcp_connect, as a
// transfer's are) and the accepted ends, in the same order, both with TCP_NODELAY.
struct Connected {
  std::vector<UniqueFd> client;
  std::vector<UniqueFd> server;
};

Result<Connected> connect_loopback(size_t n) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return Error::last_os().context("socket");
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener.get(), static_cast<int>(n)) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    return Error::last_os().context("listen");
  }
  const std::optional<SockAddr> address = SockAddr::from(reinterpret_cast<const sockaddr*>(&at), len);
  if (!address) return Error::msg("no listening address");
  Connected out;
  for (size_t i = 0; i < n; ++i) {
    TL_ASSIGN(UniqueFd c, tcp_connect(*address, ""));
    // Connecting one at a time keeps the accept queue in stream order.
    UniqueFd s(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!s) return Error::last_os().context("accept");
    set_nodelay(c.get());
    set_nodelay(s.get());
    out.client.push_back(std::move(c));
    out.server.push_back(std::move(s));
  }
  return out;
}

UniqueFd dup_fd(const UniqueFd& fd) { return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3)); }

// Stream i of one side: read and write halves duplicated from the socket, opening
// what the other side seals.
StreamPair keyed_pair(UniqueFd socket, const std::array<uint8_t, 32>& master, Direction out, uint16_t index) {
  const Direction in = out == Direction::ClientToServer ? Direction::ServerToClient : Direction::ClientToServer;
  StreamPair p{StreamReader{derive_stream_key(master, in, index), dup_fd(socket)},
               StreamWriter{derive_stream_key(master, out, index), dup_fd(socket)}, std::move(socket), std::nullopt};
  return p;
}

// One measured transfer: its wall seconds and bytes, the sender's own figure for its
// data phase (none for the plain copy) and the CPU time of each thread name.
struct Run {
  double seconds = 0;
  uint64_t bytes = 0;
  double data_s = 0;
  double open_s = 0;
  std::map<std::string, ThreadCpuWatch::Group> groups;
};

// The runs of one row, summed.
struct Totals {
  double seconds = 0;
  uint64_t bytes = 0;
  double data_s = 0;
  double open_s = 0;
  std::map<std::string, ThreadCpuWatch::Group> groups;

  void add(const Run& run) {
    seconds += run.seconds;
    bytes += run.bytes;
    data_s += run.data_s;
    open_s += run.open_s;
    for (const auto& [name, g] : run.groups) {
      ThreadCpuWatch::Group& sum = groups[name];
      sum.threads = std::max(sum.threads, g.threads);
      sum.cpu_s += g.cpu_s;
      sum.busiest_s += g.busiest_s;
      sum.busiest_wait_s += g.busiest_wait_s;
      sum.wait_s += g.wait_s;
    }
  }
  double gbit_s() const { return static_cast<double>(bytes) * 8 / seconds / 1e9; }
};

std::string percent(double share) { return std::to_string(static_cast<int>(share * 100 + 0.5)) + "%"; }

// The row's figures: the rate, each side's CPU seconds per transfer, and in the label
// the busiest thread of each name: count x its share of the wall time on a CPU + its
// share ready to run without one ("w").
void set_counters(benchmark::State& state, const Totals& totals) {
  const auto runs = static_cast<double>(state.iterations());
  state.counters["Gbit/s"] = totals.gbit_s();
  double tx = 0;
  double rx = 0;
  double wait = 0;
  std::vector<std::pair<double, std::string>> busy;
  for (const auto& [name, g] : totals.groups) {
    (sender_side(name) ? tx : rx) += g.cpu_s;
    wait += g.wait_s;
    const double share = g.busiest_s / totals.seconds;
    if (share >= 0.05) {
      busy.emplace_back(share, name + " " + std::to_string(g.threads) + "x" + percent(share) + "+" +
                                   percent(g.busiest_wait_s / totals.seconds) + "w");
    }
  }
  state.counters["tx_cpu_s"] = tx / runs;
  state.counters["rx_cpu_s"] = rx / runs;
  // Time the transfer's threads were ready to run and found no free CPU: a busy machine.
  state.counters["wait_s"] = wait / runs;
  std::sort(busy.begin(), busy.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string label;
  for (size_t i = 0; i < busy.size() && i < 5; ++i) label += (i == 0 ? "" : ", ") + busy[i].second;
  state.SetLabel(label);
}

// One plain stream's sending end: its share of the file's pieces (every n-th from
// `first`), each behind a 16-byte header of offset and length, then a shutdown.
Status plain_send(int socket, int file, uint64_t first, uint64_t step) {
  std::vector<uint8_t> buf(kPieceHeader + kPiece);
  for (uint64_t at = first * kPiece; at < kSize; at += step * kPiece) {
    const uint64_t len = std::min(kPiece, kSize - at);
    store_be64(buf.data(), at);
    store_be64(buf.data() + 8, len);
    TL_TRY(pread_exact(file, std::span(buf).subspan(kPieceHeader, len), at));
    TL_TRY(write_all(socket, std::span(buf).first(kPieceHeader + len)));
  }
  (void)::shutdown(socket, SHUT_WR);
  return {};
}

// One plain stream's receiving end: writes each piece where its header says.
Result<uint64_t> plain_receive(int socket, int file) {
  std::vector<uint8_t> buf(kPiece);
  std::array<uint8_t, kPieceHeader> head{};
  uint64_t got = 0;
  for (;;) {
    bool at_end = false;
    TL_TRY(read_full(socket, head, at_end));
    if (at_end) return got;
    const uint64_t at = load_be64(head.data());
    const uint64_t len = load_be64(head.data() + 8);
    if (len > kPiece) return Error::msg("bad piece");
    TL_TRY(read_full(socket, std::span(buf).first(len), at_end));
    if (at_end) return Error::msg("end of stream inside a piece");
    TL_TRY(pwrite_all(file, std::span(buf).first(len), at));
    got += len;
  }
}

// The plain copy of the source over `n` fresh loopback streams.
Result<Run> plain_copy(size_t n) {
  const fs::path target = scratch().path() / "in" / "plain.bin";
  std::error_code ec;
  fs::remove(target, ec);
  const UniqueFd file(::open(source().c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return Error::last_os().context("cannot open the source");
  TL_ASSIGN(Connected sockets, connect_loopback(n));
  const UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return Error::last_os().context("cannot create the copy");
  ThreadCpuWatch watch;
  watch.start();
  const auto started = std::chrono::steady_clock::now();
  ThreadGroup<uint64_t> receivers;
  ThreadGroup<void> senders;
  for (size_t i = 0; i < n; ++i) {
    const int rs = sockets.server[i].get();
    const int ss = sockets.client[i].get();
    TL_TRY(receivers.spawn(kPlainReceiveThread, [rs, fd = out.get()] { return plain_receive(rs, fd); }));
    TL_TRY(senders.spawn(kPlainSendThread, [ss, fd = file.get(), i, n] { return plain_send(ss, fd, i, n); }));
  }
  Status sent = senders.join_all();
  std::vector<Result<uint64_t>> received = receivers.join_each();
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.groups = watch.stop();
  TL_TRY(std::move(sent).context("plain send"));
  for (Result<uint64_t>& r : received) {
    if (!r.ok()) return std::move(r).error().context("plain receive");
    run.bytes += *r;
  }
  if (run.bytes != kSize) return Error::msg("plain copy short");
  return run;
}

// One transfer of the source over `n` fresh loopback streams, sender and receiver each
// on a thread of its own.
Result<Run> stream_copy(size_t n, const StreamReceiveOptions& receive_options) {
  const fs::path target = scratch().path() / "in" / "stream.bin";
  std::error_code ec;
  fs::remove(target, ec);
  const SinkOpenCall call(ReceiveDest{ReceiveDest::Named{target.string(), "source.bin"}}, false, true);
  double open_s = 0;
  const SinkOpener opener = [&call, &open_s](const MsgOffer& offer) {
    const auto started = std::chrono::steady_clock::now();
    Result<std::unique_ptr<DataSink>> sink = call.sink_open_call_mut(offer);
    open_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return sink;
  };
  TL_ASSIGN(Connected sockets, connect_loopback(n));
  std::array<uint8_t, 32> master{};
  random_bytes(master);
  std::vector<StreamPair> send_pairs;
  std::vector<StreamPair> receive_pairs;
  for (size_t i = 0; i < n; ++i) {
    const auto index = static_cast<uint16_t>(i);
    send_pairs.push_back(keyed_pair(std::move(sockets.client[i]), master, Direction::ClientToServer, index));
    receive_pairs.push_back(keyed_pair(std::move(sockets.server[i]), master, Direction::ServerToClient, index));
  }
  TL_ASSIGN(std::unique_ptr<FileSource> file, FileSource::open(source()));

  ThreadCpuWatch watch;
  watch.start();
  const auto started = std::chrono::steady_clock::now();
  TL_ASSIGN(Thread<StreamReport> receiver,
            spawn_thread(kReceiveThread, [pairs = std::move(receive_pairs), &opener, &receive_options]() mutable {
              return receive_over_streams(std::move(pairs), opener, receive_options);
            }));
  TL_ASSIGN(Thread<StreamReport> sender,
            spawn_thread(kSendThread, [pairs = std::move(send_pairs), &file]() mutable -> Result<StreamReport> {
              SplitStreams split = split_stream_set(std::move(pairs));
              Result<StreamReport> report = send_over_streams(split.readers, split.writers, split.set, *file, {});
              close_streams(std::move(split.writers), std::move(split.set));
              return report;
            }));
  Result<StreamReport> sent = sender.join();
  Result<StreamReport> received = receiver.join();
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.groups = watch.stop();
  if (!sent.ok()) return std::move(sent).error().context("send");
  if (!received.ok()) return std::move(received).error().context("receive");
  if (sent->verified != StreamVerified::Verified || received->bytes != kSize) {
    return Error::msg("not verified whole");
  }
  run.bytes = received->bytes;
  run.data_s = sent->seconds;
  run.open_s = open_s;
  return run;
}

void BM_Stream(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  StreamReceiveOptions receive_options;
  receive_options.recycle_buffers = state.range(1) != 0;
  // A row without the recycled pool also runs one with it just before each transfer.
  const bool paired = !receive_options.recycle_buffers;
  (void)release_write_buffers();
  Totals totals;
  Totals plain;
  Totals recycled;
  for (auto _ : state) {
    // The plain copy just before, so that both see the machine alike.
    Result<Run> before = plain_copy(n);
    if (!before.ok()) {
      state.SkipWithError(before.error().text().c_str());
      return;
    }
    if (paired) {
      Result<Run> pooled = stream_copy(n, StreamReceiveOptions{});
      if (!pooled.ok()) {
        state.SkipWithError(pooled.error().text().c_str());
        return;
      }
      recycled.add(*pooled);
    }
    Result<Run> run = stream_copy(n, receive_options);
    if (!run.ok()) {
      state.SkipWithError(run.error().text().c_str());
      return;
    }
    plain.add(*before);
    totals.add(*run);
    state.SetIterationTime(run->seconds);
  }
  set_counters(state, totals);
  const auto runs = static_cast<double>(state.iterations());
  // The sender's data phase, from the Accept to its Close, and the sink's opening
  // before it (which sets the file's length).
  state.counters["data_s"] = totals.data_s / runs;
  state.counters["data_Gbit/s"] = static_cast<double>(totals.bytes) * 8 / totals.data_s / 1e9;
  state.counters["open_s"] = totals.open_s / runs;
  state.counters["of_plain"] = totals.gbit_s() / plain.gbit_s();
  if (paired) state.counters["of_recycled"] = totals.gbit_s() / recycled.gbit_s();
}
BENCHMARK(BM_Stream)
    ->ArgNames({"streams", "recycle"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({8, 1})
    ->Args({8, 0})
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_PlainTcp(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Totals totals;
  for (auto _ : state) {
    Result<Run> run = plain_copy(n);
    if (!run.ok()) {
      state.SkipWithError(run.error().text().c_str());
      return;
    }
    totals.add(*run);
    state.SetIterationTime(run->seconds);
  }
  set_counters(state, totals);
}
BENCHMARK(BM_PlainTcp)
    ->ArgName("streams")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarlume

BENCHMARK_MAIN();
