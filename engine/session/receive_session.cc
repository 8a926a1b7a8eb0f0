/*
 * Runs one receive from start to report. run_receive_session settles the settings, has the other
 * side started in its sending role, and hands the connection to the lane path or the stream path,
 * depending on what the boot returned. Both paths write through the same kind of sink opener, fill
 * the caller's SessionReport and take over the remote child, if there is one. The lane path also
 * updates route memory after a long enough success, and its failures after the run go through
 * fail_lanes, so that the sender is told, the kept bytes are reported and the child is ended.
 */
#include "engine/session/receive_session.h"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "engine/net/handshake.h"
#include "engine/receiver/receive_lanes.h"
#include "engine/sender/send_group.h"
#include "engine/session/local_failure.h"
#include "engine/session/route_memory.h"
#include "engine/session/socket_buffer_warning.h"
#include "engine/session/transport.h"
#include "engine/stream/stream_receiver.h"
#include "engine/sys/osutil.h"
#include "engine/util/progress_line.h"
#include "proto/peer_error.h"

namespace tarlume {
namespace {

// The sink opener of the destination: what fails there (a folder that cannot be made, a
// part file that cannot be opened) failed on this machine, after the sender answered.
SinkOpener local_sink_opener(const ReceiveDest& dest, const TransferSettings& s) {
  // The opener runs only once an offer has arrived, so it owns its copy of what make_sink_opener
  // returned. Marking its failures as LocalFault makes error_is_permanent true for them, whatever
  // their text says.
  return [open = make_sink_opener(dest, s)](const MsgOffer& offer) -> Result<std::unique_ptr<DataSink>> {
    Result<std::unique_ptr<DataSink>> sink = open(offer);
    if (!sink.ok()) return local_failure(std::move(sink).error());
    return sink;
  };
}

// Flattens the outcome into one summary, adding up the counters of the lanes. `lanes` is the
// number of connections the run began with, passed in by the caller.
ReceiveSummary summary_of(const ReceiveLanesOutcome& out, uint64_t lanes, uint64_t now_ns) {
  ReceiveSummary s;
  s.name = out.name;
  s.target_path = out.target_path;
  s.local_blake3 = out.local_blake3;
  s.bytes = out.bytes;
  s.resumed_bytes = out.resumed_bytes;
  s.seconds = out.seconds;
  // Without a measured duration, the time since the offer was accepted stands in: accepted at 2e9
  // ns and now 5e9 ns gives 3.0 seconds. The comparison also keeps the unsigned subtraction from
  // wrapping.
  if (s.seconds == 0 && now_ns > out.accepted_at_ns) {
    s.seconds = static_cast<double>(now_ns - out.accepted_at_ns) / 1e9;
  }
  s.lanes = lanes;
  for (const LaneStats& l : out.lanes) {
    s.packets += l.packets;
    s.duplicates += l.duplicates;
    s.duplicate_blocks += l.duplicate_blocks;
    s.bad_packets += l.bad_packets;
    s.acks_sent += l.acks_sent;
    s.stalls += l.stalls;
    s.stall_ms += l.stall_ms;
  }
  s.rcvbuf_drops = out.rcvbuf_drops;
  s.cpu_s = out.cpu_s;
  // Kept after matching hashes, the file was checked whatever a later Close says.
  s.verified = out.verified || (out.committed && out.close_ok == false);
  s.close_ok = out.close_ok;
  return s;
}

// The common end of a failed lane receive; it returns `error` unchanged. The child is killed here,
// not waited for as after a success. `lane0` may be null, and then nothing is sent and no UDP
// route is reported.
Status fail_lanes(Error error, const ReceiveLanesRun& run, Conn* lane0, std::optional<RemoteChild>& child,
                  SessionReport& report) {
  // A PeerError came from the sender, so it is not sent back to it.
  if (lane0 != nullptr && !error.holds<PeerError>()) conn_send_error(*lane0, error.text());
  report.cpu_seconds = process_cpu_seconds();
  if (lane0 != nullptr) report_udp_route(report, *lane0);
  // What is here matters to the next attempt even when this one failed.
  if (run.outcome.accepted) report.kept = KeptBytes{run.outcome.bytes, run.outcome.resumed_bytes};
  if (child) kill_remote_child(*child);
  return error;
}

Status receive_over_lanes(const Endpoint& endpoint, std::vector<Conn> lanes, std::optional<RemoteChild> child,
                          const ReceiveDest& dest, const TransferSettings& s, SessionReport& report) {
  warn_small_socket_buffers(lanes.front().socket, !s.report);
  ReceiveLanesSetup setup;
  setup.sink_opener = local_sink_opener(dest, s);
  setup.settings = s;
  setup.clock = s.clock;
  setup.in_errors_at_start = read_udp_rcvbuf_errors();
  // Counted now because the next line moves the connections away.
  const uint64_t n = lanes.size();
  ReceiveLanesRun run = run_receive_lanes(std::move(lanes), std::move(setup));
  // Points into `run`, so it is valid only as long as `run` is.
  Conn* lane0 = run.lane0 ? &*run.lane0 : nullptr;
  if (!run.status.ok()) return fail_lanes(std::move(run.status).error(), run, lane0, child, report);

  ReceiveLanesOutcome& out = run.outcome;
  if (out.progress_drawn && out.progress) finish_progress_line(*out.progress, s.clock.now_ns(), out.bytes);
  ReceiveSummary summary = summary_of(out, n, s.clock.now_ns());
  // A Close that says not ok after the file was kept cannot take it back.
  if (out.close_ok == false && !out.committed) {
    // This is no PeerError, so fail_lanes also sends it to the sender.
    return fail_lanes(Error::msg("the sender reports that the copy is not correct; the file was not kept"), run,
                      lane0, child, report);
  }

  report.cpu_seconds = process_cpu_seconds();
  const uint64_t datagram_size = lane0 != nullptr ? lane0->datagram_size : 0;
  // A shorter run leaves the remembered route as it was.
  if (summary.seconds >= kRememberSeconds) {
    paths_save(endpoint, summary.lanes,
               receive_route_rate(summary.bytes, summary.resumed_bytes, summary.seconds, datagram_size), 0,
               s.clock.unix_secs());
  }
  report.bytes = summary.bytes;
  report.resumed_bytes = summary.resumed_bytes;
  report.seconds = summary.seconds;
  report.mbps = session_mbps(summary.bytes, summary.resumed_bytes, summary.seconds);
  report.verified = summary.verified ? Verified::Yes : Verified::NotKnown;
  if (lane0 != nullptr) report_udp_route(report, *lane0);
  report.lanes = summary.lanes;
  // True only for a Close that said ok; a Close that never came counts as not confirmed. It must
  // be read before the summary is moved into the report.
  const bool confirmed = summary.close_ok == true;
  report.receive_summary = std::move(summary);
  if (child) return wait_remote_exit(std::move(*child), confirmed);
  return {};
}

Status receive_over_stream_set(StreamConnection connection, std::optional<RemoteChild> child,
                               const ReceiveDest& dest, const TransferSettings& s, SessionReport& report) {
  // Several streams land anywhere in the file: the route beside must stay out.
  if (s.beside_route) s.beside_route->state.store(BesideRanges::kStateStayOut, std::memory_order_relaxed);
  StreamReceiveOptions options;
  options.verify = s.verify;
  options.fsync = s.fsync;
  options.report = s.report;
  options.drain_rate = s.drain_rate;
  options.clock = s.clock;
  // Filled through the pointer in `options`, so it has to outlive the receive call. It is reported
  // only after a failure, to tell what had arrived by then.
  StreamHeld held;
  options.held = &held;
  Result<StreamReport> received =
      receive_over_streams(std::move(connection.pairs), local_sink_opener(dest, s), options);
  report.cpu_seconds = process_cpu_seconds();
  if (!received.ok()) report_stream_held(held, report);
  return report_stream_result(received, connection.label, connection.address, std::move(child), report);
}

}  // namespace

// Bytes per second on the wire, as the sender's lanes would measure them.
double receive_route_rate(uint64_t bytes, uint64_t resumed_bytes, double seconds, uint64_t datagram_size) {
  // Held bytes did not cross the wire in this run: 100 bytes with 30 resumed count as 70. Should
  // resumed exceed the total, the result is 0, not a wrapped huge number.
  const uint64_t moved = bytes > resumed_bytes ? bytes - resumed_bytes : 0;
  // The size check guards the unsigned subtraction and the division below; the negated comparison
  // turns away NaN as well as zero and negative times.
  if (datagram_size <= kDataPacketOverhead || !(seconds > 0)) return 0;
  return static_cast<double>(moved) / seconds * static_cast<double>(datagram_size + kUdpOverheadV4) /
         static_cast<double>(datagram_size - kDataPacketOverhead);
}

Status run_receive_session(const Endpoint& endpoint, const std::vector<std::string>& paths,
                           const ReceiveDest& dest, const TransferSettings& settings,
                           SessionReport& report) {
  // Must come first, since front() and begin() + 1 below need at least one path.
  if (paths.empty()) return Error::msg("no path to receive was named");
  // The route beside writes into one named file only.
  const bool side = std::holds_alternative<ReceiveDest::Named>(dest.form) && paths.size() == 1;
  // A changed copy; the caller's settings stay as they are.
  TransferSettings s = apply_route_memory(endpoint, settings);
  if (!side && s.beside_route) {
    // The state is stored before the pointer is dropped, since whoever shares the object learns
    // only from it that the route must stay out.
    s.beside_route->state.store(BesideRanges::kStateStayOut, std::memory_order_relaxed);
    s.beside_route = nullptr;
  }
  // For paths a, b and c, a is passed on its own and b and c go in here.
  const std::vector<std::string> extra(paths.begin() + 1, paths.end());
  // A failed boot returns from here, before anything is written to the report.
  TL_ASSIGN(BootResult boot, boot_remote_side(endpoint, "send", paths.front(), extra, false, s));
  if (auto* lanes = std::get_if<std::vector<Conn>>(&boot.connection)) {
    return receive_over_lanes(endpoint, std::move(*lanes), std::move(boot.child), dest, s, report);
  }
  return receive_over_stream_set(std::get<StreamConnection>(std::move(boot.connection)), std::move(boot.child), dest,
                                 s, report);
}

}  // namespace tarlume
