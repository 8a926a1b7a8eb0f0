/*
 * Runs one send from start to finish: route memory adjusts the settings, the other side is
 * reached, and the kind of connection that comes back picks the path, UDP lanes or a set of
 * streams. Both paths take over the connection and the optional remote child, and fill the
 * caller's report, in part even on failure. Only the lane path writes route memory, once its
 * transfer succeeded but before the receiver's confirmation is judged, so an unconfirmed send
 * still leaves its rate behind.
 */
#include "engine/session/send_session.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "base/unique_fd.h"
#include "engine/sender/sender_lanes.h"
#include "engine/session/route_memory.h"
#include "engine/session/socket_buffer_warning.h"
#include "engine/session/transport.h"
#include "engine/stream/stream_frame.h"
#include "engine/stream/stream_sender.h"
#include "engine/stream/stream_set.h"
#include "engine/sys/osutil.h"
#include "engine/util/trace_writer.h"
#include "proto/msg.h"
#include "proto/peer_error.h"

namespace tarlume {
namespace {

Result<std::shared_ptr<TraceWriter>> create_trace(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return Error::last_os().context("cannot create log " + path);
  return std::make_shared<TraceWriter>(std::move(fd));
}

SendLaneSettings lane_settings(const TransferSettings& s, std::shared_ptr<TraceWriter> trace) {
  SendLaneSettings l;
  l.controller.policy = s.policy;
  l.controller.max_rate = s.max_rate;
  l.controller.min_rate = s.min_rate;
  l.controller.start_rate = s.start_rate;
  l.controller.expect_rate = s.expect_rate;
  l.fixed = s.policy == RatePolicy::Fixed;
  l.trace = std::move(trace);
  l.gso_limit = s.gso;
  l.rate_cap = s.drain_rate;
  l.progress = s.report;
  l.resume = s.resume;
  l.silence_ns = s.silence_ns;
  return l;
}

void fill_sent(SessionReport& report, const TransferSettings& s, const SendOutcome& out) {
  report.policy = s.policy;
  report.congestion_control = "falcon";
  report.bytes = out.acked_bytes;
  report.resumed_bytes = out.resumed_bytes;
  report.seconds = out.seconds;
  report.mbps = session_mbps(out.acked_bytes, out.resumed_bytes, out.seconds);
  report.packets_sent = out.sent;
  report.retransmitted = out.retransmitted;
  const double sent = static_cast<double>(out.sent);
  report.retransmit_share = out.sent > 0 ? static_cast<double>(out.retransmitted) / sent : 0;
  // Spurious losses are taken off. The guard keeps the unsigned difference from wrapping: 1000
  // sent, 30 lost and 10 spurious give a share of 0.02, while 5 lost and 8 spurious give 0.
  const uint64_t lost = out.lost > out.spurious ? out.lost - out.spurious : 0;
  report.loss_share = out.sent > 0 ? static_cast<double>(lost) / sent : 0;
  report.min_rtt_ms = out.min_rtt_ms;
  report.avg_rtt_ms = out.avg_rtt_ms;
  report.peak_mbps = out.peak_mbps;
  report.max_pacing_lag_s = out.max_pacing_lag_s;
  report.lanes = out.lanes;
  report.verified = verified_of(out.hash_state);
}

Status send_over_lanes(const Endpoint& endpoint, std::vector<Conn> lanes, std::optional<RemoteChild> child,
                       DataSource& source, const TransferSettings& s, SessionReport& report) {
  // Must come before the run, which moves the lanes away; the vector must not be empty.
  warn_small_socket_buffers(lanes.front().socket, !s.report);
  std::shared_ptr<TraceWriter> trace;
  if (s.trace_log) {
    Result<std::shared_ptr<TraceWriter>> created = create_trace(*s.trace_log);
    if (!created.ok()) {
      lanes.clear();
      if (child) kill_remote_child(*child);
      return std::move(created).error();
    }
    trace = std::move(created).value();
  }

  // The run takes the lanes and can hand lane 0 back in its result, so the route figures can be
  // reported afterwards, on failure too.
  SendRun run = sender_run_lanes(std::move(lanes), source, lane_settings(s, trace), s.clock);
  if (trace) trace->flush();
  trace.reset();
  report.cpu_seconds = process_cpu_seconds();

  if (!run.outcome.ok()) {
    if (run.lane0) report_udp_route(report, *run.lane0);
    // What the receiver holds matters to the next attempt even when this one failed.
    if (run.held) report.kept = KeptBytes{run.held->bytes, run.held->resumed_bytes};
    if (child) kill_remote_child(*child);
    return std::move(run.outcome).error();
  }
  const SendOutcome& out = *run.outcome;
  // Stamped with the session's clock, the same one that judged the age of the old record when the
  // settings were made.
  paths_save(endpoint, out.lanes, send_route_rate(out), out.min_rtt_ms, s.clock.unix_secs());
  fill_sent(report, s, out);
  if (run.lane0) report_udp_route(report, *run.lane0);
  report.send_outcome = out;
  // With a child, its exit decides the result, and the wait is told whether the close was
  // confirmed. Without one, that flag is the only sign that the file was saved, so a missing close
  // is an error although the report is already filled.
  if (child) return wait_remote_exit(std::move(*child), out.closed);
  if (!out.closed) {
    return Error::msg("the server did not confirm that it saved the file, so it may not be there; send it again");
  }
  return {};
}

Status send_over_stream_set(StreamConnection connection, std::optional<RemoteChild> child, DataSource& source,
                            const TransferSettings& s, SessionReport& report) {
  SplitStreams split = split_stream_set(std::move(connection.pairs));
  StreamSendOptions options;
  options.max_rate = s.max_rate;
  options.resume = s.resume;
  options.report = s.report;
  options.clock = s.clock;
  StreamHeld held;
  options.held = &held;
  Result<StreamReport> sent = send_over_streams(split.readers, split.writers, split.set, source, options);
  // The receiver's own report needs no answer; anything else it must hear, or it waits.
  if (!sent.ok() && !split.writers.empty() && !sent.error().holds<PeerError>()) {
    (void)send_control_msg(split.writers.front(), MsgError{tidy_error_text(sent.error().text())});
  }
  // The message to the receiver goes out on the first writer, so the streams are closed only after
  // it.
  split.readers.clear();
  close_streams(std::move(split.writers), std::move(split.set));
  report.cpu_seconds = process_cpu_seconds();
  if (!sent.ok()) report_stream_held(held, report);
  return report_stream_result(sent, connection.label, connection.address, std::move(child), report);
}

}  // namespace

// What the lanes were sending at, but no faster than the bottleneck they measured.
double send_route_rate(const SendOutcome& outcome) {
  // std::min would return a NaN first argument, since every comparison with it is false. If both
  // figures are NaN the result is NaN too, and paths_save then records nothing.
  if (std::isnan(outcome.final_rate)) return outcome.final_btl_bw;
  return std::min(outcome.final_rate, outcome.final_btl_bw);
}

TransferSettings send_session_settings(const Endpoint& endpoint, const TransferSettings& settings,
                                       std::optional<uint64_t> size, std::optional<uint64_t> now_unix) {
  // The test below reads the caller's lane count, because route memory has already replaced a 0 in
  // the copy. A payload of 524,287 bytes gets one lane, one of 524,288 keeps the count from route
  // memory, and so does one of unknown size.
  TransferSettings s = apply_route_memory(endpoint, settings, now_unix);
  // A few blocks gain nothing from more lanes and pay a handshake for each.
  if (settings.lanes == 0 && size && *size < kSmallPayload) s.lanes = 1;
  return s;
}

Status run_send_session(const Endpoint& endpoint, DataSource& source,
                        const std::optional<std::string>& remote_target,
                        const TransferSettings& settings, SessionReport& report) {
  const bool synthetic = source.synthetic();
  const TransferSettings s = send_session_settings(endpoint, settings, source.size());
  // A failure returns here, with the report still as the caller passed it.
  TL_ASSIGN(BootResult boot, boot_remote_side(endpoint, "recv", remote_target, {}, synthetic, s));
  if (auto* lanes = std::get_if<std::vector<Conn>>(&boot.connection)) {
    return send_over_lanes(endpoint, std::move(*lanes), std::move(boot.child), source, s, report);
  }
  return send_over_stream_set(std::get<StreamConnection>(std::move(boot.connection)), std::move(boot.child), source,
                              s, report);
}

}  // namespace tarlume
