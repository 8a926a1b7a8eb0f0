#include "engine/receiver/receive_lanes.h"

#include <algorithm>
#include <utility>

#include "base/channel.h"
#include "base/thread.h"
#include "engine/net/wake_datagram.h"

namespace tarlume {
namespace {

// Header, data fields and tag around one block.
constexpr uint64_t kDataOverhead = 48;

// Ends the lanes already started: they see `failed` at their next housekeeping, and
// the wake datagrams cut their socket waits short.
void stop_lanes(LaneGroup& group) {
  group.failure.request_stop();
  {
    const std::lock_guard lock(group.address_mutex);
    send_wake_datagrams(group.lane_addresses);
  }
}

}  // namespace

SinkOpener make_sink_opener(ReceiveDest dest, const TransferSettings& settings) {
  auto call = std::make_shared<const SinkOpenCall>(std::move(dest), settings.resume, settings.verify);
  return [call](const MsgOffer& offer) { return call->sink_open_call_mut(offer); };
}

ReceiveLanesRun run_receive_lanes(std::vector<Conn> lanes, ReceiveLanesSetup setup) {
  ReceiveLanesRun run;
  const uint64_t n = lanes.size();
  uint64_t smallest = lanes.front().datagram_size;
  for (const Conn& c : lanes) smallest = std::min(smallest, c.datagram_size);
  auto group = std::make_shared<LaneGroup>(n, smallest - kDataOverhead, setup.settings.drain_rate,
                                            setup.settings.rate_budget);
  group->silence_ns = setup.settings.silence_ns;

  const ReceiveLoop loop{.clock = setup.clock};
  const uint64_t now = loop.clock.now_ns();
  ReceiveState state;
  state.sink_opener = std::move(setup.sink_opener);
  state.finish_verify = setup.settings.verify;
  state.finish_fsync = setup.settings.fsync;
  state.progress_enabled = setup.settings.report;
  state.in_errors_at_start = setup.in_errors_at_start;
  state.accepted_at_ns = now;
  state.side_ranges = setup.settings.beside_route;
  state.on_queue = std::move(setup.on_queue);
  state.lane_results.reserve(n);

  ReceiverLane lane0 = receiver_lane_new(0, group, std::move(lanes[0]), std::nullopt, now);
  Status status;
  for (uint64_t i = 1; i < n && status.ok(); ++i) {
    auto [tx, rx] = bounded_channel<LaneWriterHandoff>(1);
    ReceiverLane lane = receiver_lane_new(i, group, std::move(lanes[i]), std::move(rx), now);
    state.lane_senders.push_back(std::move(tx));
    Status started = state.lane_threads.spawn("tarlume-lane" + std::to_string(i),
                                              [lane = std::move(lane), loop]() mutable {
                                                return receiver_lane_thread(std::move(lane), loop);
                                              });
    if (!started.ok()) {
      status = std::move(started).error().context("cannot start a lane thread");
    }
  }
  if (status.ok()) {
    status = receiver_lane_run(lane0, &state, loop);
  }
  // Lanes still running end now, whatever lane 0's end was.
  stop_lanes(*group);
  Status joined = join_lane_threads(state, *group);
  if (status.ok()) status = std::move(joined);
  run.status = std::move(status);

  ReceiveLanesOutcome& out = run.outcome;
  out.name = state.name;
  out.target_path = state.target_path;
  out.local_blake3 = state.local_blake3;
  out.bytes = group->bytes_here.load(std::memory_order_relaxed);
  if (!run.status.ok() && state.sink && !state.committed) {
    // The lanes count what they queued; a part that failed (a full disk) holds only
    // what reached it. The drop writes what is queued, saves the record of it and
    // leaves the count at what that record claims.
    const std::shared_ptr<const std::atomic<uint64_t>> held = state.sink->held_counter();
    lane0.sink = nullptr;
    state.sink.reset();
    out.bytes = std::min(out.bytes, held->load(std::memory_order_relaxed) + state.side_bytes);
  }
  out.resumed_bytes = state.resumed_bytes;
  out.seconds = state.seconds;
  out.accepted_at_ns = state.accepted_at_ns;
  out.rcvbuf_drops = state.rcvbuf_drops;
  out.cpu_s = state.cpu_s;
  out.close_ok = state.close_ok;
  out.verified = state.verified;
  out.committed = state.committed;
  out.accepted = group->accepting.load(std::memory_order_acquire);
  out.progress_drawn = state.progress.has_value();
  out.progress = std::move(state.progress);
  out.lanes.push_back(lane_stats(lane0));
  out.lanes.insert(out.lanes.end(), state.lane_results.begin(), state.lane_results.end());
  run.lane0 = std::move(lane0.conn);
  return run;
}

}  // namespace tarlume
