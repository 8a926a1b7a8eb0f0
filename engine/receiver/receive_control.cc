/*
 * Runs the receiving side of a transfer from the sender's offer to the end. Control messages reach
 * receive_on_msg through receive_handle_datagram, while each housekeeping pass runs the control
 * step, then the channel upkeep, then the status step. An accepted offer opens the sink and starts
 * Receiving; once all blocks are here the lane threads are joined and the file is checked.
 * Matching hashes commit it and lead to Closing, anything else to AwaitClose, where the sender's
 * Close or a timeout decides. ReceiveState holds this progress, and the atomics of LaneGroup share
 * the totals with the other lanes.
 */
#include "engine/receiver/receive_control.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/trace.h"
#include "engine/disk/held_ranges.h"
#include "engine/net/wake_datagram.h"
#include "engine/sys/osutil.h"

namespace tarlume {
namespace {

constexpr uint64_t kCheckingWaitNs = 5'000'000;
constexpr uint64_t kLingerMinNs = 1'000'000'000;
constexpr uint64_t kLingerMaxNs = 3'000'000'000;

// Rounds up by testing the remainder, since adding b - 1 first could overflow for sizes near 2^64:
// 10 by 4 gives 2 + 1 = 3. b must not be 0.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Blocks whose bitmap is made up front (16 MiB of bits), so that the lanes' hot path
// allocates no segment; a sender's larger count is not trusted with that much memory,
// and its segments come on first use.
constexpr uint64_t kReserveBlocks = uint64_t{1} << 27;

void reserve_bitmap(LaneGroup& g, uint64_t count) {
  if (count <= kReserveBlocks) g.bitmap.reserve(count);
}

// Every message lane 0 queues goes through here, so that on_queue sees it.
void queue_msg(ReceiverLane& lane, ReceiveState& state, Msg msg, bool fitted = false) {
  if (state.on_queue) state.on_queue(msg);
  if (fitted) {
    ctrl_queue_fitted(lane.conn, std::move(msg));
  } else {
    ctrl_queue_msg(lane.conn, msg);
  }
}

// A newer Until takes the place of one still waiting in the queue: it says all that
// one said, and a queue of them would hold the latest back by a round trip each.
void queue_until(ReceiverLane& lane, ReceiveState& state, uint64_t block) {
  Msg msg = MsgUntil{0, block};
  if (state.on_queue) state.on_queue(msg);
  // until_seq names the last Until queued. When that one can no longer be replaced, the new one is
  // queued and remembered in its place.
  if (state.until_seq && ctrl_replace_queued(lane.conn, *state.until_seq, msg)) return;
  state.until_seq = ctrl_queue_msg(lane.conn, msg);
}

bool has_feature(const Conn& conn, std::string_view feature) {
  return std::find(conn.peer_features.begin(), conn.peer_features.end(), feature) !=
         conn.peer_features.end();
}

// Answers an offer with an Accept or a Reject. A refusal queues the Reject, leaves the phase at
// Idle and parks the error in lane.pending_error, as there is no status to return here.
void take_offer(ReceiverLane& lane, ReceiveState& state, const MsgOffer& offer, uint64_t now_ns) {
  LaneGroup& g = *lane.group;
  // Block numbers name the same bytes on both sides only when the block sizes agree.
  if (offer.block != g.block_size) {
    queue_msg(lane, state,
              MsgReject{"block size " + std::to_string(offer.block) + " does not match " +
                        std::to_string(g.block_size)},
              true);
    lane.pending_error = Error::msg("block size mismatch");
    return;
  }
  Result<std::unique_ptr<DataSink>> opened = state.sink_opener(offer);
  if (!opened.ok()) {
    queue_msg(lane, state, MsgReject{opened.error().text()}, true);
    lane.pending_error = std::move(opened).error();
    return;
  }
  state.sink = std::move(opened).value();
  DataSink& sink = *state.sink;
  lane.sink = &sink;
  state.target_path = sink.path_text();
  state.name = offer.name;
  state.mode = offer.mode;
  // An offer without a size leaves the totals unknown until the end-of-data message brings them.
  g.total_size.store(offer.size.value_or(kUnknownCount), std::memory_order_relaxed);

  std::vector<BlockRange> blocks;
  if (offer.size) {
    const uint64_t size = *offer.size;
    const uint64_t count = ceil_div(size, g.block_size);
    g.block_count.store(count, std::memory_order_relaxed);
    reserve_bitmap(g, count);
    const std::vector<ByteRange> held = accept_ranges(sink.have_ranges());
    blocks = ranges_to_whole_blocks(held, g.block_size, size);
    uint64_t block_total = 0;
    uint64_t byte_total = 0;
    // Both ends of a block range are inclusive. The blocks already held are marked and counted as
    // if they had just arrived, so the completion test needs no special case for a resume.
    for (const auto& [first, last] : blocks) {
      for (uint64_t b = first; b <= last; ++b) g.bitmap.set(b);
      block_total += last - first + 1;
      // The last block may be short: with blocks of 1000 and a size of 2500, blocks 0 to 2 give
      // min(3000, 2500) - 0 = 2500 bytes.
      byte_total += std::min((last + 1) * g.block_size, size) - first * g.block_size;
    }
    g.blocks_here.store(block_total, std::memory_order_relaxed);
    g.bytes_here.store(byte_total, std::memory_order_relaxed);
    state.resumed_bytes = byte_total;
  }
  for (const Sender<LaneWriterHandoff>& tx : state.lane_senders) {
    // A lane that already ended has dropped its end; nothing is owed to it.
    (void)tx.try_send(LaneWriterHandoff{sink.writer(), sink.held_counter()});
  }
  state.phase = ReceivePhase::Receiving;
  state.accepted_at_ns = now_ns;

  const uint64_t written = sink.held_bytes();
  ReceiveCredit& credit = g.credit;
  uint64_t first_credit = 0;
  if (const uint64_t drain = credit.drain_rate(); drain > 0) {
    first_credit = credit.first_credit(written, now_ns);
  } else {
    first_credit = receive_credit_estimate(credit, written, now_ns).credit;
  }
  // The Accept announces this credit, so a later acknowledgement is due for credit alone only once
  // the estimate has grown a full step beyond it.
  lane.ack.last_max_data = first_credit;
  // Set before the Accept is queued, since data may follow as soon as the sender has read it. The
  // release order publishes the totals and counts stored above.
  g.accepting.store(true, std::memory_order_release);
  queue_msg(lane, state, MsgAccept{0, first_credit, PairList(blocks.begin(), blocks.end())});

  if (state.side_ranges) {
    // An Until names a block number, so it needs a peer that knows the message and a single file
    // of known size. Otherwise the route beside is told to stay out.
    state.use_until = has_feature(lane.conn, "until") && !offer.tree && offer.size.has_value();
    // The sink sized its part file when it opened: lanes told to write find it whole.
    state.side_ranges->state.store(state.use_until ? BesideRanges::kStateWrite : BesideRanges::kStateStayOut,
                                   std::memory_order_release);
  }
}

// Takes the sender's verdict according to the phase. A failed Close before the check is done
// leaves the switch like one in AwaitClose: saving stops, if there is a sink, and the session
// lingers.
void take_close(ReceiverLane& lane, ReceiveState& state, const MsgClose& close, uint64_t now_ns) {
  switch (state.phase) {
    case ReceivePhase::Idle:
    case ReceivePhase::Receiving:
    case ReceivePhase::Checking:
      if (close.ok) {
        // Nothing was checked yet: keeping the file now would keep a partial one. The
        // part file stays for a resume.
        lane.pending_error = Error::msg("sender closed early: " + close.reason.value_or(""));
        return;
      }
      break;
    case ReceivePhase::Closing:
      // Committed already, with matching hashes: the file stays whatever this says.
      state.close_ok = close.ok;
      state.verified = close.verified;
      return;
    case ReceivePhase::Lingering:
      // The sender's verdict was taken; a second one must not undo it.
      return;
    case ReceivePhase::AwaitClose:
      break;
  }
  state.close_ok = close.ok;
  state.verified = close.verified;
  if (state.sink) {
    if (close.ok) {
      if (Status s = state.sink->commit(state.mode); !s.ok()) {
        // The sender must not take this Close as delivered.
        Conn& conn = lane.conn;
        // The test keeps the counter from wrapping below 0.
        if (conn.ack > 0) --conn.ack;
        conn.ack_pending = false;
        conn.closing = true;
        lane.pending_error = std::move(s).error();
        return;
      }
      state.committed = true;
    } else {
      state.sink->stop_saving();
    }
  }
  const uint64_t since = now_ns > state.done_at_ns ? now_ns - state.done_at_ns : 0;
  // Lingers four times the time since the Done was queued, within 1 to 3 s: 100 ms gives 1 s, 500
  // ms gives 2 s, and anything above 750 ms gives 3 s. Comparing before multiplying keeps 4 *
  // since from overflowing.
  const uint64_t linger = since > kLingerMaxNs / 4 ? kLingerMaxNs : std::clamp(4 * since, kLingerMinNs, kLingerMaxNs);
  state.phase = ReceivePhase::Lingering;
  state.deadline_ns = now_ns + linger;
}

// Step 1 and 2 of the control step: the ranges of the route beside, and Until.
void take_side_ranges(ReceiverLane& lane, ReceiveState& state) {
  LaneGroup& g = *lane.group;
  BesideRanges& side = *state.side_ranges;
  const uint64_t total = g.total_size.load(std::memory_order_relaxed);
  const uint64_t count = g.block_count.load(std::memory_order_relaxed);
  // Leaves before side.take(), so the ranges stay there for a pass that knows the totals.
  if (total == kUnknownCount || count == kUnknownCount) return;
  const uint64_t bs = g.block_size;
  uint64_t new_blocks = 0;
  uint64_t new_bytes = 0;
  for (auto [start, end] : side.take()) {
    end = std::min(end, total);
    if (start >= end) continue;
    state.sink->mark_held(start, end);
    // Merge into `have`, touching ranges included.
    auto it = std::lower_bound(state.have.begin(), state.have.end(), ByteRange{start, start},
                               [](const ByteRange& a, const ByteRange& b) { return a.second < b.first; });
    // `have` stays sorted, with gaps between its ranges. With [0,100) and [200,300) held, a new
    // [100,200) starts at the first one, takes in both and leaves [0,300).
    uint64_t lo = start;
    uint64_t hi = end;
    auto last = it;
    while (last != state.have.end() && last->first <= hi) {
      lo = std::min(lo, last->first);
      hi = std::max(hi, last->second);
      ++last;
    }
    it = state.have.erase(it, last);
    state.have.insert(it, ByteRange{lo, hi});
    // Only blocks that the new range touches can have become complete. end is above start here, so
    // end - 1 cannot wrap.
    for (uint64_t b = start / bs; b <= (end - 1) / bs; ++b) {
      const uint64_t b_start = b * bs;
      const uint64_t b_end = std::min(b_start + bs, total);
      // A block counts once the merged range covers all of it. With blocks of 1000, [0,600)
      // completes none; [600,1500) then completes block 0 but not block 1.
      if (b_start < lo || b_end > hi) continue;
      // Counting depends on the result of set, so that a block which a lane also received is not
      // added twice.
      if (g.bitmap.set(b)) {
        ++new_blocks;
        new_bytes += b_end - b_start;
      }
    }
  }
  // What the route beside hashed as it wrote need not be read back by the check.
  if (const std::vector<TreeHashPiece> hashed = side.take_hashed(); !hashed.empty()) state.sink->add_hashed(hashed);
  g.bytes_here.fetch_add(new_bytes, std::memory_order_relaxed);
  state.side_bytes += new_bytes;
  // Raised after bytes_here and with release order: whoever reads the full block count with
  // acquire order also sees the bytes that belong to it.
  g.blocks_here.fetch_add(new_blocks, std::memory_order_acq_rel);
  // Lanes beside stop at what has arrived, not only at what the writer has put on disk:
  // its queue may hold a few hundred MiB of arrived blocks that they would fetch again.
  while (state.front_block < count && g.bitmap.test(state.front_block)) ++state.front_block;
  // The product can pass the end of a file whose last block is short, hence the limit.
  side.raise_front(std::max(state.sink->held_prefix(), std::min(state.front_block * bs, total)));

  const uint64_t back = side.back.load(std::memory_order_relaxed);
  if (state.have.empty() || back == kUnknownCount || !state.use_until) return;
  const ByteRange& tail = state.have.back();
  // Until speaks of everything up to the end of the file, so the last held range must reach that
  // far.
  if (tail.second < total) return;
  // Rounded up to the first block that lies wholly in the tail: with blocks of 1000, back at 4200
  // and the tail from 3500, the block is 5.
  const uint64_t block = ceil_div(std::max(back, tail.first), bs);
  // Only a lower block than the last one announced tells the sender anything new.
  if (block < state.last_until_block && block < count) {
    queue_until(lane, state, block);
    state.last_until_block = block;
  }
}

// Waits for the sink's check without blocking, then judges the file and queues the Done. An empty
// status can also mean "not yet"; the phase tells whether the step is complete.
Status check_step(ReceiverLane& lane, ReceiveState& state, uint64_t now_ns) {
  LaneGroup& g = *lane.group;
  if (!state.check_result) {
    std::optional<FinishResult> polled = state.sink->poll_finish();
    if (!polled) return {};
    if (!polled->ok()) return std::move(*polled).error();
    // Kept in the state, so that passes still waiting for the sender's hash do not poll the sink
    // again.
    state.check_result = std::move(*polled).value();
    state.check_at_ns = now_ns;
  }
  // The sender's hash may arrive after the local check. Once kLateHashNs has passed, the Done goes
  // out without it.
  if (!state.sender_blake3 && now_ns < state.check_at_ns + kLateHashNs) return {};
  state.local_blake3 = *state.check_result;
  // The inner minimum makes the difference 0 rather than letting it wrap when the clock values are
  // out of order.
  state.seconds = static_cast<double>(state.check_at_ns - std::min(state.check_at_ns, state.accepted_at_ns)) / 1e9;
  const uint64_t drops = read_udp_rcvbuf_errors();
  state.rcvbuf_drops = drops > state.in_errors_at_start ? drops - state.in_errors_at_start : 0;
  state.cpu_s = process_cpu_seconds();
  // This lane's own stalls plus those join_lane_threads collected from the others.
  uint64_t stalls = lane.stalls;
  double stall_ms = lane.stall_ms;
  for (const LaneStats& s : state.lane_results) {
    stalls += s.stalls;
    stall_ms += s.stall_ms;
  }
  const uint64_t bytes = g.bytes_here.load(std::memory_order_relaxed);
  bool committed = false;
  // A missing hash on either side is no mismatch: the file is then neither committed nor refused
  // here, and AwaitClose settles it.
  if (state.local_blake3 && state.sender_blake3) {
    if (state.sender_bytes == bytes && *state.local_blake3 == *state.sender_blake3) {
      // Committed before the Done is queued, so a failing commit returns its error and no Done
      // claims otherwise.
      TL_TRY(state.sink->commit(state.mode));
      state.verified = true;
      state.close_ok = true;
      committed = true;
    } else {
      state.mismatch = true;
    }
  }
  state.committed = committed;
  queue_msg(lane, state, MsgDone{bytes, state.local_blake3, committed, state.rcvbuf_drops, state.cpu_s,
                                 stalls, stall_ms});
  state.phase = committed ? ReceivePhase::Closing : ReceivePhase::AwaitClose;
  state.done_at_ns = now_ns;
  state.deadline_ns = now_ns + kClosingNs;
  return {};
}

bool ctrl_idle(const Conn& conn) { return conn.ctrl_queue.empty() && !conn.in_flight; }

}  // namespace

void receive_handle_datagram(ReceiverLane& lane, ReceiveState* state, std::span<uint8_t> datagram,
                             const LaneBatch& batch) {
  std::optional<Msg> msg = lane_handle_datagram(lane, datagram, batch);
  // Only lane 0 acts on control messages; one that arrives elsewhere is dropped here.
  if (msg && lane.index == 0 && state != nullptr) receive_on_msg(lane, *state, std::move(*msg), batch.now_ns);
}

Housekeeping receive_housekeeping(ReceiverLane& lane, ReceiveState* state, const LanePass& pass) {
  if (state == nullptr) return lane_housekeeping(lane, pass);
  const uint64_t now = pass.now_ns;
  if (std::optional<Housekeeping> end = lane_settle(lane, pass, state->phase == ReceivePhase::Receiving)) {
    return std::move(*end);
  }
  // Comes before lane_keep_channel, so that a Done queued by this step is already waiting when the
  // channel is served.
  if (Status s = receive_control_step(lane, *state, now); !s.ok()) return housekeeping_failed(std::move(s).error());
  Result<std::optional<uint64_t>> due = lane_keep_channel(lane, now, state->phase != ReceivePhase::Idle);
  if (!due.ok()) return housekeeping_failed(std::move(due).error());
  Result<ReceiveStatus> status = receive_status_step(lane, *state, now);
  if (!status.ok()) return housekeeping_failed(std::move(status).error());
  if (*status == ReceiveStatus::Finished) return Housekeeping{PassEnd::Done, {}, {}};
  return lane_wait(lane, pass, *due, receive_wake_at(*state, now));
}

void receive_on_msg(ReceiverLane& lane, ReceiveState& state, Msg msg, uint64_t now_ns) {
  LaneGroup& g = *lane.group;
  if (const auto* offer = std::get_if<MsgOffer>(&msg)) {
    // An offer repeated after the first was accepted is ignored, so the sink is not opened twice.
    if (state.phase == ReceivePhase::Idle) take_offer(lane, state, *offer, now_ns);
  } else if (const auto* eof = std::get_if<MsgEof>(&msg)) {
    // Both numbers must agree: 2500 bytes in blocks of 1000 are 3 blocks.
    if (eof->blocks == ceil_div(eof->bytes, g.block_size)) {
      g.total_size.store(eof->bytes, std::memory_order_relaxed);
      reserve_bitmap(g, eof->blocks);
      // Stored last and with release order, so a lane that acquires the count also finds the size.
      g.block_count.store(eof->blocks, std::memory_order_release);
    } else {
      lane.pending_error = Error::msg("bad end-of-data message (" + std::to_string(eof->blocks) + " blocks, " +
                                      std::to_string(eof->bytes) + " bytes)");
    }
  } else if (auto* hash = std::get_if<MsgHash>(&msg)) {
    state.sender_bytes = hash->bytes;
    state.sender_blake3 = std::move(hash->blake3);
  } else if (const auto* close = std::get_if<MsgClose>(&msg)) {
    take_close(lane, state, *close, now_ns);
  }
}

// Watches for the last block and then closes the receiving phase in a fixed order: acknowledge,
// stop all writers, start the check. A finished check can be judged in the same pass, as the code
// runs on into Checking.
Status receive_control_step(ReceiverLane& lane, ReceiveState& state, uint64_t now_ns) {
  LaneGroup& g = *lane.group;
  if (state.phase == ReceivePhase::Receiving && state.side_ranges) take_side_ranges(lane, state);
  if (state.phase == ReceivePhase::Receiving) {
    const uint64_t count = g.block_count.load(std::memory_order_relaxed);
    const uint64_t here = g.blocks_here.load(std::memory_order_acquire);
    if (count == kUnknownCount || here < count) return {};
    if (debug_enabled()) debug_line("receiver: all " + std::to_string(here) + " blocks here");
    // Sent now because the join below blocks this lane until the others have ended.
    if (lane.ack.packets_since_ack > 0) TL_TRY(lane_send_ack(lane, state.sink->held_bytes(), now_ns));
    {
      const std::lock_guard lock(g.address_mutex);
      // A lane asleep in its socket wait would hold up the join.
      send_wake_datagrams(g.lane_addresses);
    }
    TL_TRY(join_lane_threads(state, g));
    // No write of the route beside may land in a file that is being hashed.
    if (state.side_ranges) {
      state.side_ranges->close();
      // Subtrees of writes that ended since the last look; their bytes are all here.
      if (const std::vector<TreeHashPiece> hashed = state.side_ranges->take_hashed(); !hashed.empty()) {
        state.sink->add_hashed(hashed);
      }
    }
    // Only starts the check; check_step collects its result through poll_finish.
    TL_TRY(state.sink->finish(state.finish_verify, state.finish_fsync));
    state.phase = ReceivePhase::Checking;
  }
  if (state.phase == ReceivePhase::Checking) return check_step(lane, state, now_ns);
  return {};
}

// Decides whether the session has ended and otherwise redraws the progress line with a label for
// the phase.
Result<ReceiveStatus> receive_status_step(ReceiverLane& lane, ReceiveState& state, uint64_t now_ns) {
  const LaneGroup& g = *lane.group;
  std::string label;
  switch (state.phase) {
    case ReceivePhase::Closing:
      if (ctrl_idle(lane.conn) || now_ns >= state.deadline_ns) return ReceiveStatus::Finished;
      label = "(closing)";
      break;
    case ReceivePhase::AwaitClose:
      // Set the first time the control queue is empty and not moved afterwards, so the wait runs
      // from that moment.
      if (!state.idle_since && ctrl_idle(lane.conn)) state.idle_since = now_ns;
      if ((state.idle_since && now_ns - *state.idle_since > state.await_close_idle_ns) ||
          (now_ns > lane.conn.last_recv_ns && now_ns - lane.conn.last_recv_ns > g.silence_ns)) {
        if (state.sink) {
          // No Close came in time. A known mismatch fails and stops saving; without one the file
          // is kept, but `verified` is not set here.
          if (state.mismatch) {
            state.sink->stop_saving();
            return Error::msg("the file check failed: its BLAKE3 hash differs from the sender's");
          }
          TL_TRY(state.sink->commit(state.mode));
          state.committed = true;
        }
        return ReceiveStatus::Finished;
      }
      label = "(waiting for the sender to confirm)";
      break;
    case ReceivePhase::Lingering:
      if (now_ns >= state.deadline_ns) return ReceiveStatus::Finished;
      label = "(closing)";
      break;
    case ReceivePhase::Idle:
      return ReceiveStatus::Continue;
    case ReceivePhase::Receiving:
      if (state.sink) state.sink->maybe_save_resume(now_ns);
      break;
    case ReceivePhase::Checking: {
      const uint64_t total = g.total_size.load(std::memory_order_relaxed);
      const std::optional<uint64_t> checked = state.sink ? state.sink->check_progress() : std::nullopt;
      // The test for 0 also guards the division in the percentage.
      if (total != kUnknownCount && total != 0 && checked) {
        const uint64_t c = std::min(*checked, total);
        if (now_ns >= state.last_checking_ns + kCheckingEveryNs && has_feature(lane.conn, "checkprog")) {
          queue_msg(lane, state, MsgChecking{c});
          state.last_checking_ns = now_ns;
        }
        label = "(checking the file " + std::to_string(c * 100 / total) + "%)";
      } else {
        label = "(checking the file)";
      }
      break;
    }
  }
  // Made on the first pass after Idle, because the name and size come with the offer.
  if (!state.progress) {
    const uint64_t total = g.total_size.load(std::memory_order_relaxed);
    state.progress = start_progress_line(state.progress_enabled, state.name, total != kUnknownCount,
                                         total == kUnknownCount ? 0 : total, now_ns);
  }
  render_progress_line(*state.progress, now_ns, state.sink ? state.sink->held_total() : 0, 0, 0, 0, 0, label);
  return ReceiveStatus::Continue;
}

// Checking looks again every 5 ms to poll the sink, and Closing and Lingering sleep up to their
// deadline. The other phases name no time of their own.
std::optional<uint64_t> receive_wake_at(const ReceiveState& state, uint64_t now_ns) {
  switch (state.phase) {
    case ReceivePhase::Checking:
      return now_ns + kCheckingWaitNs;
    case ReceivePhase::Closing:
    case ReceivePhase::Lingering:
      return state.deadline_ns;
    default:
      return std::nullopt;
  }
}

Status join_lane_threads(ReceiveState& state, LaneGroup& group) {
  std::vector<Result<LaneStats>> ends = state.lane_threads.join_each();
  std::optional<Error> panic;
  // Goes through every result before judging, so the statistics of lanes that ended well are kept
  // even when another failed.
  for (Result<LaneStats>& end : ends) {
    if (end.ok()) {
      state.lane_results.push_back(*end);
    } else if (!panic) {
      panic = std::move(end).error().context("a lane thread failed");
    }
  }
  // A failure recorded by the group comes before a failed thread.
  if (std::optional<Error> first = group.failure.take()) return std::move(*first);
  if (panic) return std::move(*panic);
  return {};
}

}  // namespace tarlume
