/*
 * Runs a whole send over several connections and turns the lanes' results into one SendRun. It
 * settles a common block size, builds every lane on one shared group, queues the offer on lane 0,
 * gives each further lane its own thread and runs lane 0 on the calling thread. When lane 0
 * returns, the others are stopped and joined before their counts, the group's failure and the
 * acknowledged bytes are read. Lane 0's connection goes back to the caller on success and on
 * failure alike.
 */
#include "engine/sender/sender_lanes.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/thread.h"
#include "engine/net/wake_datagram.h"
#include "engine/sender/send_loop.h"
#include "proto/peer_error.h"

namespace tarlume {
namespace {

// Every lane stops at its next turn; the wake datagrams cut short the socket waits of
// lanes 1 and up, so the joins that follow do not wait out a full turn.
void end_lanes(SendLaneGroup& group) {
  // The stop comes before the wake datagrams, so that a woken lane finds it set. A lane that
  // registers its address too late for a datagram takes the same mutex after the stop, and so sees
  // it in its first turn.
  group.failure.request_stop();
  const std::lock_guard lock(group.wake_mutex);
  send_wake_datagrams(group.wake_addrs);
}

// The receiver learns why, unless the failure is its own report.
SendRun fail_send(Conn& lane0, Error error) {
  if (!error.holds<PeerError>()) conn_send_error(lane0, error.text());
  return SendRun{std::move(error), std::move(lane0), std::nullopt};
}

std::string hash_or_unknown(const std::optional<std::string>& hash) { return hash ? *hash : "?"; }

}  // namespace

// Counts add up over the lanes, while pacing lag and blocked time take the worst lane, because
// lanes run side by side and their times overlap. Totals are added to what `out` already holds, so
// one call per outcome is the rule.
void send_outcome_add_lanes(SendOutcome& out, std::span<const LaneOutcome> lanes,
                            const SendLaneGroup& group) {
  std::optional<uint64_t> min_rtt;
  double rtt_sum_ns = 0;
  uint64_t rtt_samples = 0;
  uint64_t max_lag_ns = 0;
  uint64_t max_blocked_ns = 0;
  for (const LaneOutcome& l : lanes) {
    out.sent += l.sent;
    out.retransmitted += l.retransmitted;
    out.lost += l.lost;
    out.spurious += l.spurious;
    out.wire_bytes += l.wire_bytes;
    out.send_drops += l.send_drops;
    out.cuts += l.cuts;
    out.loss_cuts += l.loss_cuts;
    if (l.min_rtt_seen && (!min_rtt || *l.min_rtt_seen < *min_rtt)) min_rtt = l.min_rtt_seen;
    rtt_sum_ns += l.rtt_sum_ns;
    rtt_samples += l.rtt_samples;
    max_lag_ns = std::max(max_lag_ns, l.pacing_lag_ns);
    max_blocked_ns = std::max(max_blocked_ns, l.blocked_ns);
  }
  out.min_rtt_ms = min_rtt ? static_cast<double>(*min_rtt) / 1e6 : 0;
  // Weighted by samples, not a mean of lane means: one sample of 40 ms on one lane and three
  // adding up to 60 ms on another give 100 ms / 4 = 25 ms. No samples give 0.
  out.avg_rtt_ms = rtt_samples > 0 ? rtt_sum_ns / static_cast<double>(rtt_samples) / 1e6 : 0;
  out.max_pacing_lag_s = static_cast<double>(max_lag_ns) / 1e9;
  out.max_blocked_s = static_cast<double>(max_blocked_ns) / 1e9;
  for (const SendLaneStats& s : group.lane_stats) {
    out.final_rate += s.pacing_rate.load(std::memory_order_relaxed);
    out.final_btl_bw += s.btl_bw.load(std::memory_order_relaxed);
  }
  out.acked_bytes = group.acked_bytes.load(std::memory_order_relaxed);
}

std::optional<Error> send_verdict(const SendContext& ctx) {
  // A hash mismatch is reported ahead of a failed close, so when both are set the error carries
  // the two hashes.
  if (ctx.outcome.hash_state == HashState::Mismatch) {
    return Error::msg("the file hash on the receiver does not match the source (source " +
                      hash_or_unknown(ctx.source_hash) + ", receiver " +
                      hash_or_unknown(ctx.outcome.receiver_blake3) + ")");
  }
  // The receiver drops a file whose size differs, whatever the hashes said.
  if (ctx.failed_close_reason) return Error::msg(*ctx.failed_close_reason);
  return std::nullopt;
}

SendRun sender_run_lanes(std::vector<Conn> lanes, DataSource& source, const SendLaneSettings& settings,
                         const WaitClock& clock) {
  const uint64_t n = lanes.size();
  uint64_t smallest = lanes.front().datagram_size;
  for (const Conn& c : lanes) smallest = std::min(smallest, c.datagram_size);
  // One block size serves every lane, so it must fit the narrowest path: datagram sizes of 1,500
  // and 1,400 give 1,400 - 48 = 1,352 bytes. `lanes` must not be empty, as front() is read above.
  const uint64_t block_size = smallest - kDataPacketOverhead;

  if (Status started = source.start(block_size); !started.ok()) {
    return fail_send(lanes.front(), std::move(started).error());
  }
  const std::optional<uint64_t> size = source.size();
  const std::string name = source.name();
  // An unknown size enters the group as 0; the offer below still carries the optional itself,
  // which keeps unknown apart from empty.
  auto group = std::make_shared<SendLaneGroup>(n, block_size, size.value_or(0));

  // Lane 0's connection stays in the list until its lane owns it, so that every early
  // failure can still tell the receiver and hand it back.
  std::vector<SendLane> built;
  built.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    Result<std::unique_ptr<ChunkStream>> chunks = source.chunk_stream();
    if (!chunks.ok()) {
      // Once the first lane is built, lanes.front() is a moved-from connection, so the live one
      // has to be taken from that lane.
      Conn& lane0 = built.empty() ? lanes.front() : built.front().conn;
      return fail_send(lane0, std::move(chunks).error());
    }
    built.emplace_back(i, group, std::move(lanes[i]), std::move(chunks).value(), settings, n, clock.now_ns());
  }
  // The reference stays valid to the end, since nothing is added to `built` after this. The
  // entries behind it are moved into their threads.
  SendLane& lane0 = built.front();

  MsgOffer offer;
  offer.file_id = 0;
  offer.name = name;
  offer.size = size;
  offer.block = static_cast<uint32_t>(block_size);
  offer.synthetic = source.synthetic();
  offer.mode = source.mode();
  offer.mtime = source.mtime();
  offer.resume = settings.resume;
  offer.tree = source.is_tree();
  offer.index_len = source.index_len();
  // Only queued here; it leaves with the control sends of lane 0's first turn.
  ctrl_queue_msg(lane0.conn, Msg{std::move(offer)});

  ThreadGroup<LaneOutcome> threads;
  for (uint64_t i = 1; i < n; ++i) {
    // The closure owns the lane and its own copy of the clock, so the thread depends on neither
    // `built` nor the caller's reference.
    Status spawned = threads.spawn("tarlume-lane" + std::to_string(i),
                                   [lane = std::move(built[i]), clock]() mutable {
                                     return sender_lane_thread(std::move(lane), clock);
                                   });
    if (!spawned.ok()) {
      // Lanes already running must be stopped before the join, which would otherwise wait for
      // their sends to end by themselves.
      end_lanes(*group);
      (void)threads.join_each();
      return fail_send(lane0.conn,
                       std::move(spawned).error().context("cannot start a lane thread"));
    }
  }

  const uint64_t start_ns = clock.now_ns();
  SendContext ctx;
  ctx.source = &source;
  ctx.trace = settings.trace;
  ctx.progress = start_progress_line(settings.progress, name, size.has_value(), size.value_or(0), start_ns);
  ctx.next_trace_ns = start_ns;
  ctx.peak_sample_ns = start_ns;
  ctx.outcome.name = name;
  ctx.outcome.lanes = n;
  ctx.outcome.hash_state = HashState::NotCompared;
  Status lane0_status = send_lane_loop(lane0, &ctx, clock);

  end_lanes(*group);
  std::optional<SendHeld> held;
  // Captures `held` by reference, so a run wrapped after the assignment below carries the figures
  // although the lambda was made while it was still empty.
  const auto with_held = [&held](SendRun run) {
    run.held = held;
    return run;
  };
  std::vector<LaneOutcome> outcomes;
  outcomes.reserve(n);
  outcomes.push_back(lane_outcome(lane0));
  // join_each returns once the threads have ended, so a failure recorded by a lane in its last
  // turn is in the group before take() looks for it.
  send_lanes_joined(threads.join_each(), group->failure, outcomes);
  std::optional<Error> lane_failure = group->failure.take();

  // After the joins: no lane adds to the acknowledged bytes any more.
  if (group->accepted.load()) {
    held = SendHeld{group->acked_bytes.load(std::memory_order_relaxed), ctx.outcome.resumed_bytes};
  }
  // Lane 0's own error wins over one stored by another lane, which is then dropped.
  if (!lane0_status.ok()) return with_held(fail_send(lane0.conn, std::move(lane0_status).error()));
  // Lane 0 ends unfinished only when another lane failed; a failure after its end
  // counts while the receiver has not confirmed it.
  if (lane_failure && (!ctx.finished || !ctx.outcome.closed)) {
    return with_held(fail_send(lane0.conn, std::move(*lane_failure)));
  }

  SendOutcome& out = ctx.outcome;
  send_outcome_add_lanes(out, outcomes, *group);
  const uint64_t end_ns = ctx.close_ns.value_or(clock.now_ns());
  // The comparison keeps the unsigned subtraction from wrapping when the end is not after the
  // start; the duration is then 0.
  out.seconds = end_ns > lane0.start_ns ? static_cast<double>(end_ns - lane0.start_ns) / 1e9 : 0;
  // Checked only after the totals are in, but a bad verdict returns the error in place of the
  // outcome, and the receiver is told.
  if (std::optional<Error> verdict = send_verdict(ctx)) {
    return with_held(fail_send(lane0.conn, std::move(*verdict)));
  }
  finish_progress_line(ctx.progress, clock.now_ns(), out.acked_bytes);
  return with_held(SendRun{std::move(out), std::move(lane0.conn), std::nullopt});
}

LaneOutcome sender_lane_thread(SendLane lane, const WaitClock& clock) {
  Status status = send_lane_loop(lane, nullptr, clock);
  // The error goes into the group, not the return value, so the lane's counts come back even when
  // it failed.
  if (!status.ok()) lane.group->failure.record(std::move(status).error());
  return lane_outcome(lane);
}

void send_lanes_joined(std::vector<Result<LaneOutcome>> joined, FirstFailure& failure,
                       std::vector<LaneOutcome>& outcomes) {
  // A thread that yielded no outcome adds nothing to the list, so `outcomes` may be shorter than
  // the lane count and the sums leave that lane out.
  for (Result<LaneOutcome>& lane : joined) {
    if (lane.ok()) {
      outcomes.push_back(std::move(lane).value());
    } else {
      failure.record(std::move(lane).error().context("a lane thread failed"));
    }
  }
}

}  // namespace tarlume
