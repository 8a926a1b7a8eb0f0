// Runs the lanes of one Tarlume UDP receive: builds the group the lanes share, starts
// lanes 1 and up on "tarlume-lane<i>" threads, runs lane 0 (and with it the file-level
// conversation with the sender) on the caller's thread, and joins every lane before it
// returns. The receive session wraps it with the connection, the report and the route
// memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "engine/data/data_sink.h"
#include "engine/net/conn.h"
#include "engine/receiver/receive_control.h"
#include "engine/receiver/receive_loop.h"
#include "engine/receiver/receiver_lane.h"
#include "engine/tree/sink_open.h"
#include "engine/report/progress_line.h"
#include "engine/config/transfer_settings.h"
#include "proto/msg.h"

namespace tarlume {

// The session's opener: sink_open with the destination, opening with resume only when
// both the offer and the settings allow it, and verifying when the settings say so.
// Fails: never (the opener fails as sink_open). Thread: any.
SinkOpener make_sink_opener(ReceiveDest dest, const TransferSettings& settings);

// What a run of the lanes learned, for the session's summary and report.
struct ReceiveLanesOutcome {
  std::string name;         // the offered name
  std::string target_path;  // the sink's path text
  std::optional<std::string> local_blake3;
  uint64_t bytes = 0;          // bytes of the offer present at the end
  uint64_t resumed_bytes = 0;  // present when the offer was accepted
  double seconds = 0;          // from the acceptance to the end of the check
  uint64_t accepted_at_ns = 0;
  uint64_t rcvbuf_drops = 0;
  double cpu_s = 0;
  std::optional<bool> close_ok;  // what the sender's Close said
  bool verified = false;
  // The file was kept. A Close that says not ok after the commit leaves it kept, so the
  // session looks at this before it reports the copy as not kept.
  bool committed = false;
  // The offer was accepted: from then on `bytes` and `resumed_bytes` say what is here,
  // also when the run failed.
  bool accepted = false;
  bool progress_drawn = false;  // the session ends the line with the final one
  std::optional<ProgressLine> progress;  // the line lane 0 drew, for that final one
  std::vector<LaneStats> lanes;  // lane 0 first; lanes that ended abnormally are missing
};

// What the lanes were given.
struct ReceiveLanesSetup {
  SinkOpener sink_opener;
  // verify, fsync, report (the progress line), drain_rate, beside_route and silence_ns
  // are read.
  TransferSettings settings;
  // The UDP receive-error counter when the session started (read_udp_rcvbuf_errors).
  uint64_t in_errors_at_start = 0;
  // ReceiveState::on_queue: null in the product.
  std::function<void(Msg&)> on_queue;
  // What every lane reads the time from.
  WaitClock clock = WaitClock::system();
};

// The result of one run: the outcome, and lane 0's connection, which the session uses
// to tell the sender about a failure and to report the route.
struct ReceiveLanesRun {
  Status status;
  ReceiveLanesOutcome outcome;
  std::optional<Conn> lane0;
};

// Runs the receive over `lanes` (lane 0 first, all connected; at least one) until lane
// 0 ends: the offer accepted and the file checked, kept or dropped. Every lane thread
// has been joined when it returns, whatever the status.
// Fails (in `status`): "cannot start a lane thread: <system error>"; lane 0's failure
// (the sender's Error or Reject as a PeerError, "block size mismatch", the sink's
// errors, "bad end-of-data message (...)", "sender closed early: <reason>", "the file
// check failed: its BLAKE3 hash differs from the sender's", "no packets from the sender
// for 30 s", socket errors); else the first failure of a lane thread
// ("a lane thread failed" over the panic of one that ended abnormally).
// Thread: the caller's, which runs lane 0; its CPU set is restored before returning.
ReceiveLanesRun run_receive_lanes(std::vector<Conn> lanes, ReceiveLanesSetup setup);

}  // namespace tarlume
