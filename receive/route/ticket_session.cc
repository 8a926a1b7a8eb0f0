#include "receive/route/ticket_session.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "base/path_text.h"
#include "base/stderr_write.h"
#include "engine/net/resolver.h"
#include "engine/net/sock_addr.h"
#include "engine/data/forwarding_source.h"
#include "engine/report/worker_words.h"
#include "engine/session/endpoint.h"
#include "engine/session/local_failure.h"
#include "engine/session/receive_session.h"
#include "engine/session/retry.h"
#include "engine/session/send_session.h"
#include "engine/tree/sink_open.h"
#include "engine/tree/tree_list.h"
#include "engine/tree/tree_source.h"
#include "proto/crypto.h"
#include "proto/protocol_constants.h"
#include "receive/files/safe_name.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

constexpr double kNoLimitRate = 3.125e9;  // "25g"
constexpr double kLowestRate = 12'500;    // 100 kbit/s
constexpr double kStartRate = 2.5e6;      // "20m"
constexpr uint64_t kMostLanes = 16;
constexpr uint64_t kTcpStreams = 8;
constexpr uint64_t kNewRouteLanes = 4;
constexpr uint64_t kNsPerSecond = 1'000'000'000;

// A rate in bits per second as a whole number, toward zero; 0 for a negative rate or
// one that is not a number, the largest value beyond the range.
uint64_t whole_bits(double bytes_per_second) {
  const double bits = bytes_per_second * 8;
  if (!(bits > 0)) return 0;
  if (bits >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bits);
}

std::string lanes_line(uint64_t lanes, std::string_view source) {
  return std::string(kLanesLinePrefix) + std::to_string(lanes) + " " + std::string(source) + "\n";
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The host to look up: the host part of the ticket's server, without IPv6 brackets.
std::string lookup_host(const Ticket& ticket) {
  return std::string(host_without_brackets(split_server_address(ticket.h, 0).host));
}

// A source offered under the ticket's name: the server names what it receives by the
// name its ticket gave, not by the local file's or "files" for a set.
class OfferedAs final : public ForwardingSource {
 public:
  OfferedAs(std::unique_ptr<DataSource> inner, std::string name)
      : ForwardingSource(std::move(inner)), name_(std::move(name)) {}
  std::string name() const override { return name_; }

 private:
  std::string name_;
};

// The session of one try, by the ticket's version and direction. Folders are made by
// the sink when the offer arrives, so a server that never answers leaves none behind;
// what fails here before the session (the chosen files) failed on this machine.
Status run_one_session(const Ticket& ticket, const WorkerJob& job, const std::optional<KnownFileHash>& known,
                       const Endpoint& endpoint, const TransferSettings& settings, SessionReport& report) {
  if (ticket.v >= 2 && ticket.d == "download") {
    const fs::path folder = job.local / sanitize_file_name(ticket.n);
    std::optional<fs::path> held;
    if (job.hold) held = folder / ".tarlume-held";
    // Every name of the set as the HTTPS route names it, so that it fits the disk.
    const ReceiveDest dest{ReceiveDest::Folder{folder, held}, sanitize_path_piece};
    return run_receive_session(endpoint, {ticket.n}, dest, settings, report);
  }
  if (ticket.d == "download") {
    // The same name as the HTTPS route's, so that either continues what the other left.
    const std::string item = ticket_file_label(ticket.n);
    // Without `to`, `local` is the folder the file arrives in.
    const ReceiveDest dest{job.to ? ReceiveDest::Named{job.to->string(), item}
                                  : ReceiveDest::Named{job.local.string(), item, true},
                           sanitize_file_name};
    return run_receive_session(endpoint, {ticket.n}, dest, settings, report);
  }
  if (ticket.v >= 2 && ticket.d == "upload") {
    if (job.items.empty()) return local_failure(Error::msg("nothing was chosen to send"));
    const TreeSkipSet skip(job.skip.begin(), job.skip.end());
    Result<PackedTree> tree = tree_build(job.items, tree_root_name(job.items), skip);
    if (!tree.ok()) return local_failure(std::move(tree).error());
    OfferedAs source(std::make_unique<TreeSource>(std::make_shared<const PackedTree>(std::move(tree).value())),
                     ticket.n);
    return run_send_session(endpoint, source, std::nullopt, settings, report);
  }
  Result<std::unique_ptr<FileSource>> file = FileSource::open(job.local, known);
  if (!file.ok()) return local_failure(std::move(file).error());
  OfferedAs source(std::move(file).value(), ticket.n);
  return run_send_session(endpoint, source, std::nullopt, settings, report);
}

}  // namespace

uint16_t secure_random16() {
  std::array<uint8_t, 2> b{};
  random_bytes(b);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint64_t lane_count(double rate) {
  if (!std::isfinite(rate) || rate <= 0) return kNewRouteLanes;
  const double k = std::min(std::ceil(rate * 8 / 3e9), 1024.0);
  const auto whole = static_cast<uint64_t>(k);
  if (whole < 2) return kNewRouteLanes;
  uint64_t q = 1;
  while (q < whole) q <<= 1;
  if (q < 4) return 4;
  return q < kMostLanes ? q : kMostLanes;
}

std::shared_ptr<RateBudget> job_rate_budget(const WorkerJob& job) {
  if (job.max_rate_bps == 0) return nullptr;
  const double rate = std::max(static_cast<double>(job.max_rate_bps) / 8, kLowestRate);
  return std::make_shared<RateBudget>(static_cast<uint64_t>(rate));
}

TrySettings ticket_try_settings(const WorkerJob& job, const RouteRate& remembered,
                                std::shared_ptr<BesideRanges> progress) {
  TransferSettings s;
  s.policy = RatePolicy::Auto;
  s.max_rate = job.max_rate_bps == 0 ? kNoLimitRate
                                     : std::max(static_cast<double>(job.max_rate_bps) / 8, kLowestRate);
  s.min_rate = 0;
  s.start_rate = std::min(s.max_rate, kStartRate);
  // The same limit on what a download takes in: the receive credit and the stream reads.
  if (job.max_rate_bps != 0) {
    s.drain_rate = std::make_shared<const std::atomic<uint64_t>>(s.max_rate);
    // Shared with the HTTPS lanes beside when they run, so that both keep to one limit.
    s.rate_budget = progress && progress->budget ? progress->budget : job_rate_budget(job);
  }
  s.expect_rate.reset();
  s.mtu = 0;
  s.gso = 64;
  s.verify = true;
  s.fsync = false;
  s.resume = true;
  s.transport = job.transport == "udp" || job.transport == "tcp" ? job.transport : "auto";
  s.streams = job.lanes != 0 ? std::min(job.lanes, kMostLanes) : kTcpStreams;
  s.tcp_cc = "bbr";
  s.lanes = job.lanes != 0 ? std::min(job.lanes, kMostLanes) : 0;
  s.beside_route = std::move(progress);

  // Without a fresh record of the route, what earlier attempts carried is the best guess.
  std::optional<double> carried;
  if (!remembered.fresh && job.carried_bps != 0) {
    carried = std::min(s.max_rate, static_cast<double>(job.carried_bps) / 8);
    s.expect_rate = *carried;
    s.start_rate = std::max(s.start_rate, 0.75 * *carried);
    if (job.lanes == 0 && s.transport != "tcp") s.lanes = s.streams = lane_count(*carried);
  }

  TrySettings out;
  if (job.lanes != 0) {
    out.lanes_line = lanes_line(s.lanes, "");
  } else if (s.transport == "tcp") {
    out.lanes_line = lanes_line(kTcpStreams, "tcp");
  } else if (remembered.fresh) {
    out.lanes_line = lanes_line(lane_count(remembered.rate), "history:" + std::to_string(whole_bits(remembered.rate)));
  } else if (carried) {
    out.lanes_line = lanes_line(lane_count(*carried), "history:" + std::to_string(whole_bits(*carried)));
  } else {
    out.lanes_line = lanes_line(kNewRouteLanes, "new");
  }
  out.settings = std::move(s);
  return out;
}

double retry_pause_seconds(uint64_t try_number, uint16_t r) {
  const uint64_t doublings = std::min<uint64_t>(try_number == 0 ? 0 : try_number - 1, 6);
  const double base = std::min(static_cast<double>(uint64_t{1} << doublings), 60.0);
  return base * (1 - 0.25 * static_cast<double>(r) / 65535);
}

TriesEnd run_session_tries(const SessionTry& one_try, bool continuing, const WaitClock& clock,
                           const PauseChance& chance) {
  const uint64_t start_ns = clock.now_ns();
  TriesEnd end;
  for (uint64_t n = 1;; ++n) {
    end.report = SessionReport{};
    Status status = one_try(n, end.report);
    const uint64_t now_ns = clock.now_ns();
    const uint64_t elapsed_ns = now_ns >= start_ns ? now_ns - start_ns : 0;
    end.seconds = static_cast<double>(elapsed_ns) / 1e9;
    // A try whose offer was accepted had its answer, even when it then failed; what it
    // left is what the next try resumes from.
    if (end.report.kept) end.kept = end.report.kept;
    if (end.report.bytes != 0 || end.report.kept) end.arrived = true;
    if (status.ok()) {
      end.failure.reset();
      return end;
    }
    Error failure = std::move(status).error();
    const bool in_grace = continuing && elapsed_ns / kNsPerSecond < kContinuingGraceSeconds;
    if (!end.arrived && !in_grace && !error_is_permanent(failure) && !error_was_answered(failure)) {
      (void)std::move(failure).context(std::string(kNoAnswerText));
    }
    if (error_is_permanent(failure)) {
      end.failure = std::move(failure);
      return end;
    }
    if (n >= kMaxTries) {
      end.failure = std::move(failure).context("gave up after " + std::to_string(n) + " tries");
      return end;
    }
    const double pause = retry_pause_seconds(n, chance());
    if (static_cast<double>(elapsed_ns) / 1e9 + pause > static_cast<double>(kRetryBudgetSeconds)) {
      end.failure = std::move(failure).context("gave up after " + std::to_string(kRetryBudgetSeconds / 60) +
                                               " minutes of trying");
      return end;
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.0f", pause);
    (void)stderr_write(std::string(kNoteLinePrefix) + "try " + std::to_string(n) + " stopped (" + line_safe_text(failure.text()) +
                       "); starting again in " + seconds + " s, keeping what is already there\n");
    clock.sleep_ns(static_cast<uint64_t>(pause * 1e9));
  }
}

Outcome session_outcome(const TriesEnd& end) {
  Outcome o;
  o.ok = !end.failure.has_value();
  const SessionReport& r = end.report;
  if (r.verified == Verified::Yes) o.verified = true;
  if (r.verified == Verified::No) o.verified = false;
  if (o.verified == true) o.blake3 = session_blake3(r);
  o.bytes = r.bytes;
  o.resumed_bytes = r.resumed_bytes;
  o.reused_bytes = 0;
  o.seconds = r.seconds;
  if (end.failure) {
    // A failed run tells what is kept for the next attempt and how long it tried.
    if (end.kept) {
      o.bytes = end.kept->bytes;
      o.resumed_bytes = end.kept->resumed_bytes;
    }
    o.seconds = end.seconds;
    o.error = end.failure->text();
    o.no_answer = !end.arrived && !error_was_answered(*end.failure);
  }
  return o;
}

Outcome run_ticket_session(const Ticket& ticket, const WorkerJob& job, const std::optional<KnownFileHash>& known,
                           std::shared_ptr<BesideRanges> progress, const WaitClock& clock,
                           const PauseChance& chance) {
  const SessionTry one_try = [&](uint64_t, SessionReport& report) -> Status {
    const std::string host = lookup_host(ticket);
    const std::string shown = split_server_address(ticket.h, 0).host;
    // An address needs no lookup: saying it is looked up would tell the user of a step
    // that never happens.
    if (!SockAddr::parse(shown + ":0")) (void)stderr_write(std::string(kNoteLinePrefix) + "looking up " + line_safe_text(shown) + "\n");
    TL_ASSIGN(const SockAddr udp, resolve_addrs(host, ticket.p));
    DirectEndpoint direct;
    direct.lane_ids = ticket.i;
    direct.udp = udp;
    if (ticket.t) direct.tcp = udp.with_port(*ticket.t);
    direct.secret = hkdf_extract(kTicketSalt, bytes_of(ticket.s));
    const Endpoint endpoint{direct};
    const TrySettings chosen = ticket_try_settings(job, paths_lookup_rate(route_key(endpoint)), progress);
    (void)stderr_write(chosen.lanes_line);
    if (chosen.settings.transport != "auto") (void)stderr_write(std::string(kRouteLinePrefix) + chosen.settings.transport + "\n");
    return run_one_session(ticket, job, known, endpoint, chosen.settings, report);
  };
  return session_outcome(run_session_tries(one_try, job.continuing, clock, chance));
}

}  // namespace tarlume
