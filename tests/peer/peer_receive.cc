#include "tests/peer/peer_receive.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/thread.h"
#include "engine/data/file_sink.h"
#include "engine/receiver/receive_control.h"
#include "engine/receiver/receive_loop.h"
#include "engine/receiver/receiver_lane.h"
#include "engine/sys/osutil.h"
#include "engine/tree/sink_open.h"
#include "proto/peer_error.h"
#include "proto/wire.h"

namespace tarlume::testpeer {
namespace {

namespace fs = std::filesystem;

// Header, data fields and tag around one block.
constexpr uint64_t kBlockOverhead = 48;
// Where an opened data packet keeps its block number, and its bytes begin.
constexpr size_t kBlockNumberAt = kHeaderLen + 8;
constexpr size_t kBlockBytesAt = 32;
// Where an opened control packet keeps its JSON length, and its text begins.
constexpr size_t kJsonLenAt = kHeaderLen + 8;
constexpr size_t kJsonAt = kHeaderLen + kCtrlFixedLen;
constexpr uint64_t kSilentWaitNs = 50'000'000;
// How long the peer's own failure is sent again at most: the tests read its text on the
// sender's side, so it waits for the acknowledgement well beyond the engine's 600 ms
// (a sender that has gone ends the wait at once: its lane's port refuses).
constexpr uint64_t kErrorWaitNs = 5'000'000'000;
// The longest a throttled writer waits before it looks at the sink's stop flag again.
constexpr uint64_t kThrottleStepNs = 5'000'000;

void raise_to(std::atomic<uint64_t>& value, uint64_t at_least) {
  uint64_t seen = value.load(std::memory_order_relaxed);
  while (seen < at_least && !value.compare_exchange_weak(seen, at_least)) {
  }
}

// The write gate of a throttled sink: before each run, the writer waits until the
// bytes written since the open fit the rate. The rate is the point, so the clock sets
// the wait; the peer's stop ends it at once.
struct Throttle {
  explicit Throttle(ReceiveStop& s) : peer_stop(s) {}
  ReceiveStop& peer_stop;  // the peer's, which outlives every sink it opens
  uint64_t rate = 0;
  uint64_t start_ns = 0;
  uint64_t base = 0;
  // Set once the sink is open (base and start_ns before it); inside the sink, which
  // outlives its writer thread (a shared owner here would keep the sink alive through
  // its own gate).
  std::atomic<const std::atomic<uint64_t>*> written{nullptr};

  void gate(const std::atomic<bool>& stop) const {
    const std::atomic<uint64_t>* counter = written.load(std::memory_order_acquire);
    if (counter == nullptr) return;
    const uint64_t bytes = counter->load(std::memory_order_relaxed) - base;
    const uint64_t due =
        start_ns + static_cast<uint64_t>(static_cast<double>(bytes) * 1e9 / static_cast<double>(rate));
    for (uint64_t now = clock_now_ns(); now < due && !stop.load(std::memory_order_relaxed); now = clock_now_ns()) {
      if (peer_stop.wait(std::min(due - now, kThrottleStepNs))) return;
    }
  }
};

// What the peer's own pieces of one receive share across its lanes.
struct Ctx {
  Ctx(const ReceiveScript& s, ReceiveWatch& w, ReceiveStop& st) : script(s), watch(w), stop(st) {}
  const ReceiveScript& script;
  ReceiveWatch& watch;
  ReceiveStop& stop;
  std::shared_ptr<LaneGroup> group;
  // The sink's written counter, for the lead of arriving blocks; null before the offer.
  std::shared_ptr<const std::atomic<uint64_t>> written_owner;
  std::atomic<const std::atomic<uint64_t>*> written{nullptr};
  std::atomic<bool> silenced{false};
  std::atomic<bool> until_active{false};
  // With an Until and no sink rate, the drain rate the credit grows by: 1 byte a second
  // holds the credit at its first value below the Until's block until the sender has
  // acknowledged the Until; 0 then opens the whole window.
  std::shared_ptr<std::atomic<uint64_t>> until_hold;
  // Lane 0's alone.
  bool accept_queued = false;
  bool until_queued = false;
  uint32_t until_seq = 0;
  bool drop_control = false;
};

Result<std::unique_ptr<DataSink>> open_sink(Ctx& ctx, const MsgOffer& offer) {
  const ReceiveScript& script = ctx.script;
  if (script.reject_text) return Error::msg(*script.reject_text);
  std::unique_ptr<DataSink> sink;
  if (script.sink_rate == 0) {
    const SinkOpenCall call(ReceiveDest{ReceiveDest::Named{script.folder, script.save_as.value_or(offer.name)}},
                            script.resume,
                            script.verify);
    TL_ASSIGN(sink, call.sink_open_call_mut(offer));
  } else {
    auto throttle = std::make_shared<Throttle>(ctx.stop);
    throttle->rate = script.sink_rate;
    FileSinkOptions options;
    options.write_gate = [throttle](const std::atomic<bool>& stop) { throttle->gate(stop); };
    const fs::path target = fs::path(script.folder) / fs::path(script.save_as.value_or(offer.name)).filename();
    TL_ASSIGN(std::unique_ptr<FileSink> file, FileSink::open(target, offer.size, script.verify, offer.mtime,
                                                              offer.resume && script.resume, std::move(options)));
    throttle->base = file->held_bytes();
    throttle->start_ns = clock_now_ns();
    throttle->written.store(file->held_counter().get(), std::memory_order_release);
    sink = std::move(file);
  }
  ctx.written_owner = sink->held_counter();
  ctx.written.store(ctx.written_owner.get(), std::memory_order_release);
  return sink;
}

void spoil_done(const ReceiveScript& script, MsgDone& done) {
  switch (script.done_fault) {
    case DoneFault::None:
      break;
    case DoneFault::NotCommitted:
      done.committed = false;
      break;
    case DoneFault::WrongSize:
      done.bytes += 1;
      break;
    case DoneFault::WrongHash:
      if (!done.blake3 || done.blake3->empty()) {
        done.blake3 = std::string(64, '0');
      } else {
        (*done.blake3)[0] = (*done.blake3)[0] == '0' ? '1' : '0';
      }
      break;
    case DoneFault::NoHash:
      done.blake3.reset();
      break;
  }
}

constexpr uint64_t kNone = UINT64_MAX;

// What one batch's arrivals are measured against, read once per batch so that the
// lanes touch no shared counter per packet; and what the lane found, published once
// per pass.
struct Watching {
  uint64_t count = kUnknownCount;
  uint64_t total = kUnknownCount;
  uint64_t block_size = 1;
  uint64_t written = kNone;  // kNone before the sink exists
  uint64_t until = kNone;    // kNone until the Until is queued
  uint64_t lead = 0;
  uint64_t past_until = 0;
};

void watch_batch(const Ctx& ctx, Watching& w) {
  const LaneGroup& g = *ctx.group;
  w.count = g.block_count.load(std::memory_order_relaxed);
  w.total = g.total_size.load(std::memory_order_relaxed);
  w.block_size = g.block_size;
  const std::atomic<uint64_t>* written = ctx.written.load(std::memory_order_acquire);
  w.written = written != nullptr ? written->load(std::memory_order_relaxed) : kNone;
  w.until = ctx.until_active.load(std::memory_order_relaxed) ? *ctx.script.until : kNone;
}

void watch_publish(Ctx& ctx, Watching& w) {
  if (w.lead != 0) raise_to(ctx.watch.largest_lead, w.lead);
  if (w.past_until != 0) ctx.watch.past_until.fetch_add(w.past_until, std::memory_order_relaxed);
  w.lead = 0;
  w.past_until = 0;
}

void observe_data(Watching& w, std::span<const uint8_t> datagram) {
  if (datagram.size() < kBlockBytesAt + kTagLen) return;
  const uint64_t block = load_be64(datagram.data() + kBlockNumberAt);
  // A packet that did not open holds no block number; one beyond the file tells it.
  if (w.count == kUnknownCount || w.total == kUnknownCount || block >= w.count) return;
  if (w.until != kNone && block >= w.until) ++w.past_until;
  if (w.written != kNone) {
    const uint64_t end = std::min((block + 1) * w.block_size, w.total);
    if (end > w.written) w.lead = std::max(w.lead, end - w.written);
  }
}

void observe_control(Ctx& ctx, std::span<const uint8_t> datagram) {
  if (datagram.size() < kJsonAt + kTagLen || !ctx.watch.on_message) return;
  const size_t len = size_t{datagram[kJsonLenAt]} << 8 | datagram[kJsonLenAt + 1];
  if (kJsonAt + len + kTagLen > datagram.size()) return;
  const Result<Msg> msg =
      msg_deserialize(std::string_view(reinterpret_cast<const char*>(datagram.data()) + kJsonAt, len));
  if (msg.ok()) ctx.watch.on_message(*msg);
}

void take(Ctx& ctx, Watching& w, ReceiverLane& lane, ReceiveState* state, std::span<uint8_t> datagram,
          const LaneBatch& batch) {
  const Result<PacketHeader> header = header_decode(datagram);
  if (header.ok() && header->packet_type == PacketType::Control && lane.index == 0 && ctx.drop_control) return;
  const uint32_t delivered = lane.conn.ack;
  receive_handle_datagram(lane, state, datagram, batch);
  if (!header.ok()) return;
  if (header->packet_type == PacketType::Data) {
    observe_data(w, datagram);
  } else if (header->packet_type == PacketType::Control && lane.index == 0 && lane.conn.ack != delivered) {
    observe_control(ctx, datagram);
  }
}

// Lane 0's own steps after the engine's housekeeping.
void lane0_after(Ctx& ctx, ReceiverLane& lane) {
  if (!ctx.accept_queued) return;
  if (ctx.script.silent_after_accept && lane.conn.ctrl_queue.empty()) {
    ctx.silenced.store(true, std::memory_order_relaxed);
  }
  const uint64_t after = ctx.script.silent_after_bytes;
  if (after != 0 && lane.group->bytes_here.load(std::memory_order_relaxed) >= after) {
    ctx.silenced.store(true, std::memory_order_relaxed);
  }
  if (ctx.script.until && !ctx.until_queued) {
    ctrl_queue_msg(lane.conn, MsgUntil{0, *ctx.script.until});
    ctx.until_seq = ctrl_newest_seq(lane.conn);
    ctx.until_queued = true;
    ctx.until_active.store(true, std::memory_order_relaxed);
  }
  // The sender takes a message before it acknowledges it, so no block past the Until
  // can be on its way once the credit opens.
  if (ctx.until_hold && ctx.until_queued && ctrl_acknowledged(lane.conn, ctx.until_seq)) {
    ctx.until_hold->store(0, std::memory_order_relaxed);
  }
}

// The peer's filters and observations around each datagram of one lane's passes.
struct PeerTap {
  Ctx& ctx;
  Watching w;
};

// The engine's loop for one lane, with the peer's tap around each datagram and its own
// steps after each pass: what the lane saw is published, lane 0 takes its steps, a
// silenced peer holds the lane still (looking at the stop flag every 50 ms), and an
// Until that every block before it has reached ends the receive.
ReceiveLoop peer_loop(PeerTap& tap) {
  Ctx& ctx = tap.ctx;
  ReceiveLoop loop;
  loop.stop = &ctx.stop.stop;
  loop.handler.context = &tap;
  loop.handler.handle = [](void* c, ReceiverLane& l, ReceiveState* s, std::span<uint8_t> datagram,
                           const LaneBatch& batch) {
    auto* t = static_cast<PeerTap*>(c);
    take(t->ctx, t->w, l, s, datagram, batch);
  };
  loop.handler.batch_begins = [](void* c) {
    auto* t = static_cast<PeerTap*>(c);
    watch_batch(t->ctx, t->w);
  };
  loop.after_pass = [&tap, &ctx](ReceiverLane& lane, ReceiveState* state, PassEnd end) -> Status {
    watch_publish(ctx, tap.w);
    if (end == PassEnd::Failed) return {};
    if (state != nullptr) lane0_after(ctx, lane);
    while (ctx.silenced.load(std::memory_order_relaxed) && !ctx.stop.stop.load(std::memory_order_relaxed)) {
      (void)ctx.stop.wait(kSilentWaitNs);
    }
    // Nothing past the Until will come, and nothing fills the rest of the file: with
    // every block before it here, the receive ends and tells the sender why.
    if (end == PassEnd::Again && state != nullptr && ctx.until_queued && ctx.script.end_at_until &&
        lane.group->blocks_here.load(std::memory_order_relaxed) >= *ctx.script.until) {
      return Error::msg("the test peer has every block before its Until " + std::to_string(*ctx.script.until));
    }
    return {};
  };
  return loop;
}

// A lane thread: the engine's, through the peer's loop.
LaneStats lane_thread(Ctx& ctx, ReceiverLane lane) {
  PeerTap tap{ctx, {}};
  return receiver_lane_thread(std::move(lane), peer_loop(tap));
}

}  // namespace

void ReceiveStop::request() {
  {
    const std::lock_guard lock(mutex);
    stop.store(true);
  }
  wake.notify_all();
}

bool ReceiveStop::wait(uint64_t timeout_ns) {
  std::unique_lock lock(mutex);
  return wake.wait_for(lock, std::chrono::nanoseconds(timeout_ns), [&] { return stop.load(); });
}

ReceiveOutcome peer_receive_run(std::vector<Conn> lanes, const ReceiveScript& script, ReceiveWatch& watch,
                                ReceiveStop& stop) {
  Ctx ctx(script, watch, stop);
  const uint64_t n = lanes.size();
  uint64_t smallest = lanes.front().datagram_size;
  for (const Conn& c : lanes) smallest = std::min(smallest, c.datagram_size);
  // A throttled sink announces its rate as the drain rate, as a receiver that knows its disk does.
  std::shared_ptr<const std::atomic<uint64_t>> drain;
  if (script.sink_rate != 0) {
    drain = std::make_shared<const std::atomic<uint64_t>>(script.sink_rate);
  } else if (script.until) {
    ctx.until_hold = std::make_shared<std::atomic<uint64_t>>(1);
    drain = ctx.until_hold;
  }
  ctx.group = std::make_shared<LaneGroup>(n, smallest - kBlockOverhead, std::move(drain));
  std::error_code ignored;
  fs::create_directories(script.folder, ignored);

  const uint64_t now = clock_now_ns();
  ReceiveState state;
  state.sink_opener = [&ctx](const MsgOffer& offer) { return open_sink(ctx, offer); };
  state.finish_verify = script.verify;
  if (script.await_close_ns) state.await_close_idle_ns = *script.await_close_ns;
  state.in_errors_at_start = read_udp_rcvbuf_errors();
  state.accepted_at_ns = now;
  ReceiverLane lane0 = receiver_lane_new(0, ctx.group, std::move(lanes[0]), std::nullopt, now);
  state.on_queue = [&ctx, &lane0](Msg& msg) {
    if (std::holds_alternative<MsgAccept>(msg)) ctx.accept_queued = true;
    auto* done = std::get_if<MsgDone>(&msg);
    if (done == nullptr) return;
    const uint64_t total = ctx.group->total_size.load(std::memory_order_relaxed);
    for (uint64_t i = 1; i <= ctx.script.checking && total != kUnknownCount; ++i) {
      ctrl_queue_msg(lane0.conn, MsgChecking{total * i / (ctx.script.checking + 1)});
    }
    spoil_done(ctx.script, *done);
    if (ctx.script.ignore_close) ctx.drop_control = true;
  };

  Status status;
  for (uint64_t i = 1; i < n && status.ok(); ++i) {
    auto [tx, rx] = bounded_channel<LaneWriterHandoff>(1);
    ReceiverLane lane = receiver_lane_new(i, ctx.group, std::move(lanes[i]), std::move(rx), now);
    state.lane_senders.push_back(std::move(tx));
    Status started = state.lane_threads.spawn(
        "tl-peer-lane", [&ctx, lane = std::move(lane)]() mutable { return lane_thread(ctx, std::move(lane)); });
    if (!started.ok()) status = std::move(started).error().context("cannot start a lane thread");
  }
  if (status.ok()) {
    PeerTap tap{ctx, {}};
    status = receiver_lane_run(lane0, &state, peer_loop(tap));
  }
  ctx.group->failure.request_stop();
  Status joined = join_lane_threads(state, *ctx.group);
  if (status.ok()) status = std::move(joined);
  if (!status.ok() && !status.error().holds<PeerError>() && !stop.stop.load()) {
    // Until the sender has acknowledged it, or the peer stops.
    conn_send_error(lane0.conn, status.error().text(), CtrlErrorWaitOptions{.wait_ns = kErrorWaitNs, .stop = &stop.stop});
  }

  ReceiveOutcome out;
  out.ended = true;
  if (!status.ok()) out.status = status.error().text();
  out.committed = state.committed;
  out.path = state.target_path;
  out.bytes = ctx.group->bytes_here.load(std::memory_order_relaxed);
  out.blake3 = state.local_blake3;
  return out;
}

}  // namespace tarlume::testpeer
