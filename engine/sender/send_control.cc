/*
 * Runs lane 0's share of a send apart from the data itself. Messages enter through send_on_msg,
 * which changes the SendContext and the group's atomics that the other lanes read. The Accept has
 * to come first: an Until, the hash step and the progress step do nothing while `accepted` is
 * down. The Done handler compares size and hash, queues the Close and sets the linger deadline,
 * from which send_finish_check decides when lane 0 is finished. The rest turns the lanes'
 * published figures into a progress label, a peak rate and a JSON trace line.
 */
#include "engine/sender/send_control.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <type_traits>
#include <variant>

namespace tarlume {
namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr uint64_t kLingerMinNs = 2'000'000'000;
constexpr uint64_t kLingerMaxNs = 10'000'000'000;
constexpr uint64_t kTraceEveryNs = 100'000'000;
constexpr uint64_t kPeakSampleNs = 1'000'000'000;

// Stops at 0 where a plain unsigned difference would wrap: 3 - 5 gives 0. Callers use it for
// counters and clocks read at different moments, where the second may be ahead.
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Sums of what every lane published last; a lane's figures may be a turn old.
struct LaneSums {
  double pacing_rate = 0;
  double btl_bw = 0;
  uint64_t inflight = 0;
  uint64_t sent = 0;
  uint64_t retransmitted = 0;
  uint64_t lost = 0;
};

// The loads are relaxed and independent, so the sums are no snapshot: one lane's `lost` may be
// newer than its `sent`. That is enough for display and trace, but not for a decision that needs
// exact counts.
LaneSums lane_sums(const SendLaneGroup& group) {
  LaneSums s;
  for (const SendLaneStats& st : group.lane_stats) {
    s.pacing_rate += st.pacing_rate.load(std::memory_order_relaxed);
    s.btl_bw += st.btl_bw.load(std::memory_order_relaxed);
    s.inflight += st.inflight.load(std::memory_order_relaxed);
    s.sent += st.sent.load(std::memory_order_relaxed);
    s.retransmitted += st.retransmitted.load(std::memory_order_relaxed);
    s.lost += st.lost.load(std::memory_order_relaxed);
  }
  return s;
}

// Marks the blocks the receiver holds, tells the source what to skip, restarts the clocks and
// raises `accepted` last. With blocks of 1000 bytes and a payload of 3500, the pair 2-3 marks two
// blocks, adds 1500 to `skipped` and becomes the byte range 2000 to 3500.
void on_accept(SendLane& lane, SendContext& ctx, const MsgAccept& m, uint64_t now_ns) {
  SendLaneGroup& g = *lane.group;
  // A repeated Accept must not run again: the plain store below could lower a credit raised since,
  // and the clocks would restart in the middle of the send.
  if (g.accepted.load()) return;
  g.credit.store(m.max_data);
  // The baseline for receiver_written, which takes credit growth beyond this value as bytes
  // written.
  ctx.accept_max_data = m.max_data;
  std::vector<ByteRange> ranges;
  ranges.reserve(m.have.size());
  uint64_t skipped = 0;
  for (const auto& [a, b] : m.have) {
    // Pairs are inclusive at both ends, so b has to be below block_count. The bound also keeps b +
    // 1 from wrapping and lets the loop over the blocks end.
    if (a > b || b >= g.block_count) {
      lane.failure = Error::msg("the receiver claims blocks " + std::to_string(a) + "-" +
                                std::to_string(b) + " of " + std::to_string(g.block_count));
      // Pairs before the bad one are already marked, but `accepted` stays down, so no lane starts
      // sending on them.
      return;
    }
    for (uint64_t block = a; block <= b; ++block) {
      // Counted once per block, so overlapping pairs do not count a block twice.
      if (g.mark_acked(block)) skipped += g.block_bytes(block);
    }
    // The end is exclusive and cut to the payload size, since the last block may be short.
    ranges.emplace_back(a * g.block_size, std::min((b + 1) * g.block_size, g.payload_size));
  }
  ctx.skip_ranges = std::move(ranges);
  ctx.outcome.resumed_bytes = g.acked_bytes.load();
  if (ctx.source != nullptr) ctx.source->skip_ranges(ctx.skip_ranges);
  lane.start_ns = now_ns;
  lane.next_send_ns = now_ns;
  lane.rec.last_ack_ns = now_ns;
  lane.rec.last_acked_ns = now_ns;
  // Held bytes were not delivered by this send: the peak rate counts from here.
  ctx.peak_sample_ns = now_ns;
  ctx.peak_sample_bytes = g.acked_bytes.load();
  // Before `accepted`: the lanes compare the credit with claimed + skipped from their
  // first send on.
  g.skipped_bytes.store(skipped);
  // With nothing left to send no lane ever asks for a chunk; the payload counts as
  // handed out now, so that the Hash still goes out.
  if (g.acked_blocks.load() >= g.block_count) g.all_handed.store(true);
  // The last step on purpose: a lane that sees the flag also sees the credit, the skipped bytes
  // and the marked blocks stored before it.
  g.accepted.store(true);
}

// Treats the blocks from m.block on as acked, so the lanes stop sending them, and widens the
// source's skip ranges to match. The cut moves only towards the start: an Until at or past the
// previous one is ignored.
void on_until(SendLane& lane, SendContext& ctx, const MsgUntil& m) {
  SendLaneGroup& g = *lane.group;
  if (!g.accepted.load() || m.block >= ctx.until_block) return;
  // Blocks from the previous cut on were marked by the earlier Until, so the loop covers just the
  // new stretch. Before the first Until, until_block is the largest value and the block count is
  // the bound.
  const uint64_t end = std::min(ctx.until_block, g.block_count);
  for (uint64_t block = m.block; block < end; ++block) g.mark_acked(block);
  ctx.until_block = m.block;
  // A block at or past the end would overflow the product; its cut is the end anyway.
  const uint64_t cut =
      m.block >= g.block_count ? g.payload_size : std::min(m.block * g.block_size, g.payload_size);
  std::vector<ByteRange>& r = ctx.skip_ranges;
  // Ranges that start at or past the cut are swallowed by the one that will run to the end. With
  // ranges 0-100 and 300-400, a cut at 200 drops the second and appends 200 to the end; a cut at
  // 350 keeps both and stretches the second to the end.
  r.erase(std::remove_if(r.begin(), r.end(), [cut](const ByteRange& x) { return x.first >= cut; }),
          r.end());
  if (!r.empty() && r.back().second >= cut) {
    r.back().second = g.payload_size;
  } else if (cut < g.payload_size) {
    r.emplace_back(cut, g.payload_size);
  }
  if (ctx.source != nullptr) ctx.source->skip_ranges(r);
}

// Settles the send's verdict and queues the Close that carries it. A size mismatch or two
// differing hashes make it a refusal; if either side has no hash, hash_state stays NotCompared and
// the size alone decides.
void on_done(SendLane& lane, SendContext& ctx, const MsgDone& m, uint64_t now_ns) {
  // One Close per send: a Done after it changes nothing.
  if (ctx.linger_deadline || ctx.close_ns) return;
  SendLaneGroup& g = *lane.group;
  SendOutcome& out = ctx.outcome;
  out.receiver_rcvbuf_drops = m.rcvbuf_drops;
  out.receiver_cpu_s = m.cpu_s;
  out.receiver_stalls = m.stalls;
  out.receiver_stall_ms = m.stall_ms;

  // The Done can arrive before source_hash_step has run, and the comparison below needs the
  // source's hash. A failure here returns before a Close is queued or a deadline set, so the send
  // ends through lane.failure.
  if (ctx.source_hash_pending && ctx.source != nullptr) {
    Result<std::optional<std::string>> h = ctx.source->finish();
    if (!h.ok()) {
      lane.failure = std::move(h).error();
      return;
    }
    // Cleared so that source_hash_step does not finish the source a second time.
    ctx.source_hash_pending = false;
    ctx.source_hash = std::move(h).value();
  }

  bool ok = true;
  std::optional<std::string> reason;
  if (m.bytes != g.payload_size) {
    ok = false;
    reason = "size mismatch: sent " + std::to_string(g.payload_size) + ", received " +
             std::to_string(m.bytes);
  }
  bool equal = false;
  if (ctx.source_hash && m.blake3) {
    equal = *ctx.source_hash == *m.blake3;
    if (equal) {
      out.hash_state = HashState::Match;
    } else {
      out.hash_state = HashState::Mismatch;
      ok = false;
      reason = "hash mismatch";
    }
  }
  out.receiver_blake3 = m.blake3;
  // A mismatch fails the send through hash_state; any other refusal through its
  // reason, since the receiver drops the file either way.
  if (!ok && out.hash_state != HashState::Mismatch) ctx.failed_close_reason = reason;

  // Done for a refusal too: with every block acked, send_possible turns false for all lanes and no
  // more data goes out while the Close is under way.
  g.mark_all_acked();
  ctrl_queue_msg(lane.conn, Msg{MsgClose{ok, reason, equal && ok}});
  ctx.close_ns = now_ns;
  if (equal && m.committed) {
    // Nothing to wait for but the Close leaving: a receiver that never hears it would
    // linger for its own deadline.
    out.closed = true;
    ctx.finish_when_close_sent = true;
  }
  // Set on both paths, as send_finish_check reads the deadline without a test once
  // finish_when_close_sent is up.
  ctx.linger_deadline = now_ns + close_linger_ns(lane.rec.srtt_ns);
}

// snprintf returns the length it wanted to write, which can exceed the buffer, so the append is
// cut to what the buffer holds without its terminator.
void append_fixed(std::string& out, double v, int decimals) {
  // Room for the widest double in fixed notation (309 digits) and its decimals.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

void append_uint(std::string& out, uint64_t v) {
  // A 64-bit value has at most 20 digits, so to_chars cannot run out of room and its error code
  // needs no look.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_bool(std::string& out, bool v) { out.append(v ? "true" : "false"); }

// The tests run from the latest stage back to the earliest, then forward: closing wins over all
// else, and the check is named only once all blocks are acked and the credit shows them written.
// It reuses the capacity of `out`, as it runs at each progress step.
void progress_label_into(std::string& out, const SendLane& lane, const SendContext& ctx) {
  const SendLaneGroup& g = *lane.group;
  out.clear();
  if (ctx.linger_deadline) {
    out.append("(closing)");
  } else if (g.acked_blocks.load(std::memory_order_relaxed) < g.block_count) {
    // Blocks still going out: the figures speak for themselves.
  } else if (receiver_written(lane, ctx) < g.payload_size) {
    out.append("(receiver writing to disk)");
  } else if (ctx.checked_bytes && g.payload_size != 0) {
    // Capped so that a report beyond the payload still shows 100%. For example, 50 checked bytes
    // of 200 give 5000 / 200 = 25.
    const uint64_t checked = std::min(*ctx.checked_bytes, g.payload_size);
    // Past 2^64 / 100 checked bytes the product would wrap; a hundredth of the size
    // is as good a divisor there.
    const uint64_t p = checked <= ~uint64_t{0} / 100 ? checked * 100 / g.payload_size
                                                     : checked / (g.payload_size / 100);
    out.append("(receiver checking the file ");
    append_uint(out, p);
    out.append("%)");
  } else {
    out.append("(receiver checking the file)");
  }
}

}  // namespace

void send_on_msg(SendLane& lane, SendContext& ctx, const Msg& msg, uint64_t now_ns) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, MsgAccept>) {
          on_accept(lane, ctx, m, now_ns);
        } else if constexpr (std::is_same_v<M, MsgUntil>) {
          on_until(lane, ctx, m);
        } else if constexpr (std::is_same_v<M, MsgChecking>) {
          // The latest report replaces the one before, even if it is smaller.
          ctx.checked_bytes = m.done;
        } else if constexpr (std::is_same_v<M, MsgDone>) {
          on_done(lane, ctx, m, now_ns);
        }
      },
      msg);
}

// The test of `accepted` matters for an empty payload: its block count is 0, so the comparison of
// acked blocks holds from the start.
bool source_hash_due(const SendLane& lane, const SendContext& ctx) {
  const SendLaneGroup& g = *lane.group;
  if (!ctx.source_hash_pending || !g.accepted.load()) return false;
  // Once the receiver holds every block no lane asks for another chunk, so after an
  // Until the chunks past its cut never reach a lane: the payload counts as handed out.
  return g.all_handed.load() || g.acked_blocks.load(std::memory_order_acquire) >= g.block_count;
}

Status source_hash_step(SendLane& lane, SendContext& ctx) {
  if (!source_hash_due(lane, ctx)) return {};
  TL_ASSIGN(std::optional<std::string> hash, ctx.source->finish());
  // Cleared even when the source gives no hash, or the step would stay due and send_wait_deadline
  // would keep returning the current time.
  ctx.source_hash_pending = false;
  ctx.source_hash = std::move(hash);
  if (ctx.source_hash) {
    ctrl_queue_msg(lane.conn, Msg{MsgHash{lane.group->payload_size, *ctx.source_hash}});
  }
  return {};
}

bool send_finish_check(SendLane& lane, SendContext& ctx, uint64_t now_ns) {
  if (ctx.finish_when_close_sent) {
    // An empty queue is enough here, as the outcome is already marked closed; a Close still queued
    // at the deadline is given up.
    if (lane.conn.ctrl_queue.empty() || now_ns > *ctx.linger_deadline) ctx.finished = true;
  } else if (ctx.linger_deadline) {
    // Nothing queued and nothing in flight means that the Close was acknowledged. Passing the
    // deadline instead also finishes the lane, but leaves `closed` false.
    if (!lane.conn.in_flight && lane.conn.ctrl_queue.empty()) {
      ctx.outcome.closed = true;
      ctx.finished = true;
    } else if (now_ns > *ctx.linger_deadline) {
      ctx.finished = true;
    }
  }
  return ctx.finished;
}

// An RTT of 100 ms gives 800 ms, raised to 2 s; 500 ms gives 4 s. From 1.25 s on the maximum is
// returned at once, which also keeps 8 * srtt_ns from overflowing.
uint64_t close_linger_ns(uint64_t srtt_ns) {
  if (srtt_ns >= kLingerMaxNs / 8) return kLingerMaxNs;
  return std::clamp(8 * srtt_ns, kLingerMinNs, kLingerMaxNs);
}

// Adds the credit's growth since the Accept to the bytes held before it. With 300 bytes resumed, a
// first credit of 1000 and a credit of 1500 now, the result is 800, or the payload size if that is
// smaller.
uint64_t receiver_written(const SendLane& lane, const SendContext& ctx) {
  const SendLaneGroup& g = *lane.group;
  const uint64_t grown = saturating_sub(g.credit.load(std::memory_order_relaxed), ctx.accept_max_data);
  const uint64_t resumed = ctx.outcome.resumed_bytes;
  // The sum cannot wrap past the payload size that bounds it.
  return grown >= g.payload_size ? g.payload_size : std::min(g.payload_size, resumed + grown);
}

std::string send_progress_label(const SendLane& lane, const SendContext& ctx) {
  std::string label;
  progress_label_into(label, lane, ctx);
  return label;
}

// Refreshes the display from relaxed figures on each call, while the peak rate and the trace line
// keep their own, slower clocks.
void send_progress_step(SendLane& lane, SendContext& ctx, uint64_t now_ns) {
  SendLaneGroup& g = *lane.group;
  if (!g.accepted.load()) return;
  const LaneSums sums = lane_sums(g);
  progress_label_into(ctx.progress_label, lane, ctx);
  render_progress_line(ctx.progress, now_ns, receiver_written(lane, ctx), lane.rec.srtt_ns, sums.lost,
                       sums.sent, sums.pacing_rate, ctx.progress_label);

  // The first test keeps the unsigned difference from wrapping. The rate is taken over the time
  // that really passed, not a nominal second: 250,000,000 bytes acked in 2 s give 1000 Mbit/s.
  if (now_ns >= ctx.peak_sample_ns && now_ns - ctx.peak_sample_ns >= kPeakSampleNs) {
    const uint64_t acked = g.acked_bytes.load(std::memory_order_relaxed);
    const double seconds = static_cast<double>(now_ns - ctx.peak_sample_ns) / 1e9;
    const double mbps =
        static_cast<double>(saturating_sub(acked, ctx.peak_sample_bytes)) * 8 / seconds / 1e6;
    ctx.outcome.peak_mbps = std::max(ctx.outcome.peak_mbps, mbps);
    ctx.peak_sample_ns = now_ns;
    ctx.peak_sample_bytes = acked;
  }

  if (ctx.trace && now_ns >= ctx.next_trace_ns) {
    // Counted from now rather than from the previous due time, so a late step does not cause a
    // burst of trace lines.
    ctx.next_trace_ns = now_ns + kTraceEveryNs;
    ctx.trace_line.clear();
    falcon_trace_append(ctx.trace_line, falcon_trace_fields(lane, now_ns));
    ctx.trace->write(ctx.trace_line);
  }
}

// Rates come in bytes per second, and 125,000 of those are 1 Mbit/s, so 12,500,000 becomes 100.
// Delays are divided by 1000 to turn microseconds into milliseconds.
void falcon_trace_controller_fields(FalconTraceFields& f, const Falcon& c) {
  f.phase = falcon_phase_name(c.phase());
  f.lane0_rate_mbps = c.pacing_rate() / 125'000;
  f.q_ms = c.queue_delay() / 1000;
  f.q_target_ms = c.delay_target() / 1000;
  f.jitter_ms = c.jitter() / 1000;
  f.loss_round = c.loss_round();
  f.loss_base = c.loss_base();
  f.base_mbps = c.rate() / 125'000;
  f.gain = c.gain();
  f.slope = c.slope();
  f.slope_z = c.slope_z();
  f.probes = c.probes();
  f.cuts_slope = c.cuts_slope();
  f.cuts_delay = c.cuts_delay();
  f.cuts_loss = c.cuts_loss();
  f.cuts_skipped = c.cuts_skipped();
  f.holds = c.holds();
  f.stalls = c.stalls();
  f.ack_gaps = c.ack_gaps();
  f.compete_entries = c.compete_entries();
  f.share = c.share();
  f.last_beta = c.last_beta();
  f.ceiling_mbps = c.ceiling() / 125'000;
  f.hold = c.hold();
}

// Mixes two scopes: rates, inflight and packet counts are summed over the group, while the RTTs
// and the controller's fields are those of the given lane.
FalconTraceFields falcon_trace_fields(const SendLane& lane, uint64_t now_ns) {
  const SendLaneGroup& g = *lane.group;
  const LaneSums sums = lane_sums(g);
  FalconTraceFields f;
  falcon_trace_controller_fields(f, lane.controller);
  f.t = static_cast<double>(saturating_sub(now_ns, lane.start_ns)) / static_cast<double>(kNsPerSecond);
  f.rate_mbps = sums.pacing_rate * 8 / 1e6;
  f.btl_bw_mbps = sums.btl_bw * 8 / 1e6;
  f.srtt_ms = static_cast<double>(lane.rec.srtt_ns) / 1e6;
  // Stays 0 until there is a first RTT sample, so that no placeholder shows up as a measurement.
  f.min_rtt_ms = lane.rec.rtt_valid ? static_cast<double>(lane.rec.min_rtt_ns) / 1e6 : 0;
  f.inflight = sums.inflight;
  f.acked_bytes = g.acked_bytes.load(std::memory_order_relaxed);
  f.sent = sums.sent;
  f.retx = sums.retransmitted;
  f.lost = sums.lost;
  return f;
}

// Writes the keys by hand in a fixed order, with a fixed number of decimals for each double: a `t`
// of 1.5 becomes 1.500. The phase goes in without escaping, so phase names must hold no quotes or
// backslashes.
void falcon_trace_append(std::string& out, const FalconTraceFields& f) {
  out.append("{\"t\":");
  append_fixed(out, f.t, 3);
  out.append(",\"phase\":\"");
  out.append(f.phase);
  out.append("\",\"rate_mbps\":");
  append_fixed(out, f.rate_mbps, 2);
  out.append(",\"lane0_rate_mbps\":");
  append_fixed(out, f.lane0_rate_mbps, 2);
  out.append(",\"btl_bw_mbps\":");
  append_fixed(out, f.btl_bw_mbps, 2);
  out.append(",\"q_ms\":");
  append_fixed(out, f.q_ms, 3);
  out.append(",\"q_target_ms\":");
  append_fixed(out, f.q_target_ms, 3);
  out.append(",\"jitter_ms\":");
  append_fixed(out, f.jitter_ms, 3);
  out.append(",\"srtt_ms\":");
  append_fixed(out, f.srtt_ms, 2);
  out.append(",\"min_rtt_ms\":");
  append_fixed(out, f.min_rtt_ms, 2);
  out.append(",\"inflight\":");
  append_uint(out, f.inflight);
  out.append(",\"acked_bytes\":");
  append_uint(out, f.acked_bytes);
  out.append(",\"sent\":");
  append_uint(out, f.sent);
  out.append(",\"retx\":");
  append_uint(out, f.retx);
  out.append(",\"lost\":");
  append_uint(out, f.lost);
  out.append(",\"loss_round\":");
  append_fixed(out, f.loss_round, 4);
  out.append(",\"loss_base\":");
  append_fixed(out, f.loss_base, 4);
  out.append(",\"cc\":\"falcon\",\"base_mbps\":");
  append_fixed(out, f.base_mbps, 1);
  out.append(",\"gain\":");
  append_fixed(out, f.gain, 2);
  out.append(",\"slope\":");
  append_fixed(out, f.slope, 3);
  out.append(",\"slope_z\":");
  append_fixed(out, f.slope_z, 1);
  out.append(",\"probes\":");
  append_uint(out, f.probes);
  out.append(",\"cuts_slope\":");
  append_uint(out, f.cuts_slope);
  out.append(",\"cuts_delay\":");
  append_uint(out, f.cuts_delay);
  out.append(",\"cuts_loss\":");
  append_uint(out, f.cuts_loss);
  out.append(",\"cuts_skipped\":");
  append_uint(out, f.cuts_skipped);
  out.append(",\"holds\":");
  append_uint(out, f.holds);
  out.append(",\"stalls\":");
  append_uint(out, f.stalls);
  out.append(",\"ack_gaps\":");
  append_uint(out, f.ack_gaps);
  out.append(",\"compete_entries\":");
  append_uint(out, f.compete_entries);
  out.append(",\"share\":");
  append_fixed(out, f.share, 2);
  out.append(",\"last_beta\":");
  append_fixed(out, f.last_beta, 3);
  out.append(",\"ceiling_mbps\":");
  append_fixed(out, f.ceiling_mbps, 0);
  out.append(",\"hold\":");
  append_bool(out, f.hold);
  out.append("}\n");
}

}  // namespace tarlume
