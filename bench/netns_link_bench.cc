// A measured run over a shaped link between two network namespaces: 1 Gbit/s with one
// bandwidth-delay product of drop-tail queue (1 Gbit/s x 50 ms), 25 ms each way, and
// seeded random loss of 0, 1 and 5 % on the data's direction (tests/support/tun_link.h).
// For each loss rate, on a fresh link: a verified engine send under the auto policy on
// one lane (the sender in namespace A, the test peer receiving in B), then a kernel TCP
// flow with cubic and one with bbr over the same link for as long as the send took.
// Prints goodput, the send's share of the link and the median q_ms of its FalconTrace,
// then whether the goals are met; exits 0 with a message where the namespaces or TUN
// cannot be made.
//
//   build/release/bench/netns_link_bench [trace folder]
//
// The test peer runs in this process, on a thread inside B: its program refuses
// addresses beyond loopback unless only its listening thread is in another namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file_io.h"
#include "base/stderr_write.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "bench/peer_bench.h"
#include "engine/data/file_source.h"
#include "engine/sender/sender_lanes.h"
#include "engine/report/trace_writer.h"
#include "tests/peer/udp_peer.h"
#include "tests/support/netns.h"
#include "tests/support/tun_link.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::LinkCounts;
using test::NetNamespace;
using test::TunLink;
using test::run_in_namespace;

constexpr double kLinkBps = 1e9;
constexpr uint64_t kDelayNs = 25'000'000;
constexpr uint64_t kQueueBytes = 6'250'000;
// Past ten seconds at the payload ceiling (1 Gbit/s x 1424/1500).
constexpr uint64_t kSourceBytes = 1'280'000'000;
constexpr double kLosses[] = {0, 0.01, 0.05};
constexpr uint64_t kConnectNs = 10 * bench::kSecondNs;
constexpr uint64_t kReceiveWaitNs = 30 * bench::kSecondNs;
// Goals: the share of the link at 1 and 5 % loss, and how near the delay target the
// median queueing delay stays without loss.
constexpr double kShareGoal = 0.90;
constexpr double kNearTargetMs = 5.0;
// Enough for a flow to fill 1 Gbit/s over 50 ms of RTT and a full queue.
constexpr const char* kTcpBuffers = "4096 131072 67108864";

struct EngineFigures {
  double seconds = 0;
  uint64_t bytes = 0;
  uint64_t retransmitted = 0;
  uint64_t lost = 0;
  double median_q_ms = 0;
  double median_target_ms = 0;
  // Goodput from the first trace line past Startup and Drain to the last one: the
  // steady state without the start and the end's check.
  double steady_mbit = 0;
  size_t trace_lines = 0;
};

struct TcpFigures {
  double seconds = 0;
  uint64_t bytes = 0;
};

struct Row {
  double loss = 0;
  Result<EngineFigures> engine = Error::msg("not run");
  Result<TcpFigures> cubic = Error::msg("not run");
  Result<TcpFigures> bbr = Error::msg("not run");
  LinkCounts data_way;
};

void note(const std::string& text) { (void)stderr_write("netns_link_bench: " + text + "\n"); }

Status write_source(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return Error::last_os().context("writing the source");
  std::mt19937_64 rng(23);
  std::vector<uint8_t> piece(8 << 20);
  for (uint64_t at = 0; at < kSourceBytes; at += piece.size()) {
    for (size_t i = 0; i < piece.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(piece.data() + i, &v, 8);
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), kSourceBytes - at));
    TL_TRY(pwrite_all(fd.get(), std::span(piece).first(n), at).context("writing the source"));
  }
  return {};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The number after "<key>": in a trace line, if it is there.
std::optional<double> trace_number(const std::string& line, const std::string& key) {
  const std::string pattern = "\"" + key + "\":";
  const size_t at = line.find(pattern);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(line.c_str() + at + pattern.size(), nullptr);
}

void read_trace(const fs::path& path, EngineFigures& f) {
  std::ifstream in(path);
  std::vector<double> q;
  std::vector<double> target;
  std::optional<std::pair<double, double>> steady_from;
  std::pair<double, double> last{};
  for (std::string line; std::getline(in, line);) {
    const std::optional<double> qv = trace_number(line, "q_ms");
    const std::optional<double> tv = trace_number(line, "q_target_ms");
    const std::optional<double> t = trace_number(line, "t");
    const std::optional<double> acked = trace_number(line, "acked_bytes");
    if (!qv || !tv || !t || !acked) continue;
    q.push_back(*qv);
    target.push_back(*tv);
    last = {*t, *acked};
    const bool starting = line.find("\"phase\":\"Startup\"") != std::string::npos ||
                          line.find("\"phase\":\"Drain\"") != std::string::npos;
    if (!starting && !steady_from) steady_from = last;
  }
  if (steady_from && last.first > steady_from->first) {
    f.steady_mbit = (last.second - steady_from->second) * 8 / (last.first - steady_from->first) / 1e6;
  }
  f.trace_lines = q.size();
  f.median_q_ms = median(q);
  f.median_target_ms = median(target);
}

// One verified send of the source from A to the test peer receiving in B.
Result<EngineFigures> engine_run(const TunLink& link, const fs::path& source, const fs::path& folder,
                                 const fs::path& trace_path) {
  testpeer::UdpPeerOptions options;
  options.secret = bench::secret();
  options.listen = std::string(TunLink::kAddressB) + ":0";
  options.receive.emplace();
  options.receive->folder = folder.string();
  TL_ASSIGN(std::unique_ptr<testpeer::UdpPeer> peer,
            run_in_namespace(link.b(), [&] { return testpeer::UdpPeer::start(options); }).context("the peer"));
  TL_ASSIGN(EngineFigures f, run_in_namespace(link.a(), [&]() -> Result<EngineFigures> {
    const TransferSettings transfer = bench::bench_transfer(0, 1);
    TL_ASSIGN(std::vector<Conn> conns,
              connect_udp_lanes(peer->address(), bench::secret(), transfer, kConnectNs, {}, ListenerCopyRequest{}));
    TL_ASSIGN(std::unique_ptr<FileSource> file, FileSource::open(source));
    // The auto policy and rates a send session sets up by default.
    const SendLaneSettings settings = bench::bench_send_settings(transfer, trace_path.string());
    if (!settings.trace) return Error::msg("cannot open the trace log " + trace_path.string());
    SendRun run = sender_run_lanes(std::move(conns), *file, settings);
    settings.trace->flush();
    if (!run.outcome.ok()) return std::move(run.outcome).error().context("the send");
    const SendOutcome& out = *run.outcome;
    if (!out.closed || out.hash_state != HashState::Match) return Error::msg("the send: not closed with matching hashes");
    EngineFigures e;
    e.seconds = out.seconds;
    e.bytes = out.acked_bytes;
    e.retransmitted = out.retransmitted;
    e.lost = out.lost;
    return e;
  }));
  const testpeer::ReceiveOutcome received = peer->receive_outcome_when(kReceiveWaitNs);
  if (!received.ended || !received.committed || !received.status.empty()) {
    return Error::msg("the peer's receive: " + (received.status.empty() ? "not committed" : received.status));
  }
  read_trace(trace_path, f);
  return f;
}

Result<UniqueFd> tcp_listener(const NetNamespace& ns) {
  return run_in_namespace(ns, []() -> Result<UniqueFd> {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Error::last_os();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, TunLink::kAddressB, &a.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 1) != 0) {
      return Error::last_os();
    }
    return fd;
  });
}

bool readable_within(int fd, int ms) {
  struct pollfd p {fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// A kernel TCP flow with congestion control `cc` from A to B that sends for `seconds`;
// its goodput is what B read from the connection's start to its end.
Result<TcpFigures> tcp_run(const TunLink& link, const std::string& cc, double seconds) {
  TL_ASSIGN(UniqueFd listener, tcp_listener(link.b()));
  sockaddr_in to{};
  socklen_t len = sizeof to;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&to), &len);
  TL_ASSIGN(Thread<TcpFigures> reader, spawn_thread("tl-tcp-read", [fd = listener.get()]() -> Result<TcpFigures> {
    if (!readable_within(fd, 10'000)) return Error::msg("no connection came");
    const UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return Error::last_os();
    const uint64_t start = clock_now_ns();
    std::vector<uint8_t> buf(1 << 20);
    TcpFigures f;
    while (readable_within(conn.get(), 10'000)) {
      const ssize_t n = ::recv(conn.get(), buf.data(), buf.size(), 0);
      if (n < 0) return Error::last_os();
      if (n == 0) {
        f.seconds = static_cast<double>(clock_now_ns() - start) / 1e9;
        return f;
      }
      f.bytes += static_cast<uint64_t>(n);
    }
    return Error::msg("the flow fell silent");
  }));
  const Status sent = run_in_namespace(link.a(), [&]() -> Status {
    const UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!c) return Error::last_os();
    if (::setsockopt(c.get(), IPPROTO_TCP, TCP_CONGESTION, cc.data(), static_cast<socklen_t>(cc.size())) != 0) {
      return Error::last_os().context("TCP_CONGESTION " + cc);
    }
    if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return Error::last_os();
    std::vector<uint8_t> buf(1 << 20, 0x5a);
    const uint64_t end = clock_now_ns() + static_cast<uint64_t>(seconds * 1e9);
    while (clock_now_ns() < end) {
      if (::send(c.get(), buf.data(), buf.size(), MSG_NOSIGNAL) < 0) return Error::last_os();
    }
    ::shutdown(c.get(), SHUT_WR);
    return {};
  });
  Result<TcpFigures> got = reader.join();
  if (!sent.ok()) return sent.error();
  return got;
}

Status tune_tcp(const TunLink& link) {
  for (const NetNamespace* ns : {&link.a(), &link.b()}) {
    TL_TRY(test::set_sysctl(*ns, "net/ipv4/tcp_rmem", kTcpBuffers));
    TL_TRY(test::set_sysctl(*ns, "net/ipv4/tcp_wmem", kTcpBuffers));
    // Each flow starts afresh, not from what the one before learned of the path.
    TL_TRY(test::set_sysctl(*ns, "net/ipv4/tcp_no_metrics_save", "1"));
  }
  return {};
}

double mbit(uint64_t bytes, double seconds) { return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e6 : 0; }

std::string cell(const Result<TcpFigures>& r) {
  if (!r.ok()) return "failed";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", mbit(r->bytes, r->seconds));
  return buf;
}

int run(const fs::path& trace_folder) {
  test::TunLinkOptions options;
  options.both({kLinkBps, kQueueBytes, kDelayNs, 0});
  {
    Result<std::unique_ptr<TunLink>> probe = TunLink::start(options);
    if (!probe.ok()) {
      std::printf("netns_link_bench: skipped, no network namespaces or TUN here: %s\n", probe.error().text().c_str());
      return 0;
    }
  }
  const fs::path source = bench::scratch().path() / "netns-source.bin";
  const fs::path folder = bench::scratch().path() / "in";
  if (Status s = write_source(source); !s.ok()) {
    note(s.error().text());
    return 1;
  }
  std::vector<Row> rows;
  for (const double loss : kLosses) {
    Row row;
    row.loss = loss;
    options.seed = 1000 + static_cast<uint64_t>(loss * 1000);
    options.a_to_b.loss = loss;
    Result<std::unique_ptr<TunLink>> link = TunLink::start(options);
    if (!link.ok()) {
      note(link.error().text());
      return 1;
    }
    if (Status s = tune_tcp(**link); !s.ok()) note(s.error().text());
    char name[64];
    std::snprintf(name, sizeof name, "falcon-trace-loss%.0f.jsonl", loss * 100);
    const fs::path trace_path = trace_folder / name;
    row.engine = engine_run(**link, source, folder, trace_path);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) fs::remove_all(e.path(), ec);
    if (!row.engine.ok()) note("loss " + std::to_string(loss) + ": engine: " + row.engine.error().text());
    const double seconds = row.engine.ok() ? row.engine->seconds : 10.0;
    row.data_way = (*link)->a_to_b();
    row.cubic = tcp_run(**link, "cubic", seconds);
    if (!row.cubic.ok()) note("cubic: " + row.cubic.error().text());
    row.bbr = tcp_run(**link, "bbr", seconds);
    if (!row.bbr.ok()) note("bbr: " + row.bbr.error().text());
    rows.push_back(std::move(row));
  }

  std::printf("link: 1 Gbit/s, queue %llu bytes, %.0f ms each way; loss on A->B; traces in %s\n",
              static_cast<unsigned long long>(kQueueBytes), static_cast<double>(kDelayNs) / 1e6,
              trace_folder.c_str());
  std::printf("%6s %9s %10s %7s %8s %8s %7s %8s %8s %9s %9s %10s %10s %8s\n", "loss", "engine_s", "engine", "share",
              "steady", "retx", "lost", "q_ms", "target", "cubic", "bbr", "link_drop", "link_lost", "late_ms");
  for (const Row& r : rows) {
    if (r.engine.ok()) {
      const EngineFigures& e = *r.engine;
      const double m = mbit(e.bytes, e.seconds);
      std::printf("%5.0f%% %9.2f %10.1f %6.1f%% %8.1f %8llu %7llu %8.2f %8.2f %9s %9s %10llu %10llu %8.2f\n",
                  r.loss * 100, e.seconds, m, m / (kLinkBps / 1e6) * 100, e.steady_mbit,
                  static_cast<unsigned long long>(e.retransmitted), static_cast<unsigned long long>(e.lost),
                  e.median_q_ms, e.median_target_ms, cell(r.cubic).c_str(), cell(r.bbr).c_str(),
                  static_cast<unsigned long long>(r.data_way.dropped), static_cast<unsigned long long>(r.data_way.lost),
                  static_cast<double>(r.data_way.late_max_ns) / 1e6);
    } else {
      std::printf("%5.0f%% %9s %10s %7s %8s %7s %8s %8s %9s %9s\n", r.loss * 100, "-", "failed", "-", "-", "-", "-",
                  "-", cell(r.cubic).c_str(), cell(r.bbr).c_str());
    }
  }
  std::printf(
      "(goodput in Mbit/s; engine_s: the send's seconds, which each TCP flow ran for too; steady: the send's\n"
      " goodput past Startup and Drain; link_*: the data direction's queue drops, coin losses and latest release\n"
      " during the send)\n");
  for (const Row& r : rows) {
    const bool ran = r.engine.ok();
    const double m = ran ? mbit(r.engine->bytes, r.engine->seconds) : 0;
    if (r.loss > 0) {
      std::printf("goal: engine >= 90%% of 1 Gbit/s at %.0f%% loss: %s\n", r.loss * 100,
                  ran && m >= kShareGoal * kLinkBps / 1e6 ? "met" : "unmet");
    }
    const bool beats_bbr = ran && r.bbr.ok() && m >= mbit(r.bbr->bytes, r.bbr->seconds);
    std::printf("goal: engine >= bbr at %.0f%% loss: %s\n", r.loss * 100, beats_bbr ? "met" : "unmet");
    if (r.loss == 0) {
      const bool near = ran && std::abs(r.engine->median_q_ms - r.engine->median_target_ms) <= kNearTargetMs;
      std::printf("goal: median q_ms within %.0f ms of the delay target without loss: %s\n", kNearTargetMs,
                  near ? "met" : "unmet");
    }
  }
  return 0;
}

}  // namespace
}  // namespace tarlume

int main(int argc, char** argv) {
  const std::filesystem::path traces = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  return tarlume::run(traces);
}
