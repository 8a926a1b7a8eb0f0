#include "engine/stream/stream_receiver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/channel.h"
#include "base/clock.h"
#include "base/thread.h"
#include "engine/disk/held_ranges.h"
#include "engine/stream/read_pacer.h"
#include "engine/stream/stream_threads.h"
#include "engine/util/progress_line.h"
#include "proto/peer_error.h"

namespace tarlume {

namespace {

constexpr auto kFinishingWait = std::chrono::milliseconds(5);
constexpr auto kCollectingWait = std::chrono::milliseconds(500);
constexpr std::string_view kSenderPrefix = "sender: ";

// Whether [offset, offset + len) leaves the offered size, or, without one, the
// largest offset a file can have; written so that no sum can wrap.
bool past_the_end(uint64_t offset, uint64_t len, std::optional<uint64_t> size) {
  const uint64_t limit = size ? *size : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return len > limit || offset > limit - len;
}

// Bytes the announced blocks hold, the last short block counted as it is.
uint64_t resumed_bytes(const PairList& have, uint64_t size) {
  uint64_t total = 0;
  for (const auto& [a, b] : have) {
    const uint64_t lo = a * STREAM_BLOCK;
    const uint64_t hi = std::min(size, (b + 1) * STREAM_BLOCK);
    if (hi > lo) total += hi - lo;
  }
  return total;
}

struct Collect {
  uint64_t received = 0;
  uint64_t ends = 0;
  uint64_t ends_total = 0;
  bool eof_seen = false;
  uint64_t eof_bytes = 0;
  uint64_t resumed = 0;
  bool finishing = false;
  bool done_sent = false;
  std::optional<std::string> blake3;  // what the sink's check computed
};

// Everything between the split and the close: the sink and the event channel are
// its locals, so both are gone before the caller reports a failure and closes.
Result<StreamReport> receive_exchange(SplitStreams& split, const SinkOpener& open_sink,
                                      const StreamReceiveOptions& options) {
  const uint64_t n = split.readers.size();
  TL_ASSIGN(const Msg first, read_control_msg(split.readers[0]));
  if (const auto* error = std::get_if<MsgError>(&first)) {
    return peer_error(std::string(kSenderPrefix) + tidy_error_text(error->msg));
  }
  const auto* offered = std::get_if<MsgOffer>(&first);
  if (offered == nullptr) return Error::msg("unexpected first message " + msg_debug_fmt(first));
  const MsgOffer offer = *offered;
  const std::vector<int> fds = split.set.socket_fds();
  set_stream_timeouts(fds, options.timeouts);

  Collect st;
  // On every way out once the offer is accepted, after the sink has gone: its drop
  // writes what is queued, and what it then holds is what its record claims (a full
  // disk holds less than arrived).
  struct TellHeld {
    StreamHeld* held;
    const Collect& st;
    std::shared_ptr<const std::atomic<uint64_t>> counter;
    ~TellHeld() {
      if (held != nullptr && counter) *held = StreamHeld{true, counter->load(std::memory_order_relaxed), st.resumed};
    }
  } tell_held{options.held, st, nullptr};

  Result<std::unique_ptr<DataSink>> opened = open_sink(offer);
  if (!opened.ok()) {
    TL_TRY(send_control_msg(split.writers[0], MsgReject{opened.error().text()}));
    return std::move(opened).error();
  }
  std::unique_ptr<DataSink> sink = std::move(opened).value();

  MsgAccept accept;
  if (offer.size) {
    const std::vector<ByteRange> held = accept_ranges(sink->have_ranges());
    accept.have = ranges_to_whole_blocks(held, STREAM_BLOCK, *offer.size);
    st.resumed = resumed_bytes(accept.have, *offer.size);
  }
  TL_TRY(send_control_msg(split.writers[0], accept));
  tell_held.counter = sink->held_counter();
  const uint64_t start_ns = options.clock.now_ns();
  ProgressLine line =
      start_progress_line(options.report, sink->path_text(), offer.size.has_value(), offer.size.value_or(0), start_ns);

  // Kept here, since the reader itself moves into its thread.
  const std::shared_ptr<std::atomic<bool>> control_unhurried = split.readers[0].unhurried;
  auto [spare_tx, spare_rx] = bounded_channel<HugeBytes>(4 * n);
  std::optional<Receiver<StreamEvent>> events;
  {
    auto [events_tx, events_rx] = bounded_channel<StreamEvent>(4 * n);
    events.emplace(std::move(events_rx));
    for (uint64_t i = 0; i < n; ++i) {
      std::optional<Receiver<HugeBytes>> recycled;
      if (options.recycle_buffers) recycled = spare_rx;
      TL_ASSIGN(Thread<void> thread,
                spawn_thread("tarlume-rx", [tx = events_tx, reader = std::move(split.readers[i]), i,
                                            spare = std::move(recycled)]() mutable {
                  read_stream_frames(std::move(tx), std::move(reader), i, std::move(spare));
                }));
      split.set.left.keep(std::move(thread));
    }
  }

  ReadPacer pacer;
  for (;;) {
    if (!st.finishing && st.eof_seen && st.ends == n) {
      const bool agree = st.received == st.eof_bytes && st.received == st.ends_total &&
                         (!offer.size || st.resumed + st.ends_total == *offer.size);
      if (!agree) {
        return Error::msg("expected " + std::to_string(st.eof_bytes) + " bytes, got " + std::to_string(st.received));
      }
      TL_TRY(sink->finish(options.verify, options.fsync));
      st.finishing = true;
    }
    if (st.finishing && !st.done_sent) {
      render_progress_line(line, options.clock.now_ns(), sink->held_bytes(), 0, 0, 0, 0,
                           stream_check_tail(sink->check_progress(), offer.size));
      if (std::optional<FinishResult> result = sink->poll_finish()) {
        if (!result->ok()) return std::move(*result).error();
        MsgDone done;
        done.bytes = st.received + st.resumed;
        done.blake3 = std::move(*result).value();
        st.blake3 = done.blake3;
        TL_TRY(send_control_msg(split.writers[0], done));
        st.done_sent = true;
      }
    }

    RecvResult<StreamEvent> next =
        events->recv_for(st.finishing ? kFinishingWait : kCollectingWait);
    if (next.status == RecvStatus::Timeout) continue;
    if (!next.ok()) return Error::msg("all streams closed before the transfer ended");
    StreamEvent& event = *next.value;

    if (auto* data = std::get_if<StreamData>(&event)) {
      const uint64_t len = data->bytes.length;
      if (past_the_end(data->offset, len, offer.size)) return Error::msg("data past the end of the file");
      TL_TRY(sink->write_at(data->offset, data->bytes.payload()));
      st.received += len;
      if (options.drain_rate) {
        // Frames taken late leave the sender's windows full: it slows to the rate.
        const uint64_t rate = options.drain_rate->load(std::memory_order_relaxed);
        if (const uint64_t wait = pacer.take(len, rate, options.clock.now_ns()); wait > 0) {
          options.clock.sleep_ns(wait);
        }
      }
      const uint64_t now = options.clock.now_ns();
      sink->maybe_save_resume(now);
      render_progress_line(line, now, sink->held_bytes(), 0, 0, 0, 0, "");
      // A full spare channel means the readers have buffers enough; this one is freed.
      if (options.recycle_buffers) (void)spare_tx.try_send(std::move(data->bytes.bytes));
    } else if (const auto* end = std::get_if<StreamEnd>(&event)) {
      st.ends += 1;
      st.ends_total += end->bytes;
      // From here the sender hashes and the sink checks, and stream 0 carries nothing
      // until Done: its reader must outwait the socket's read limit. The flag stays set
      // to the end: the reader's wait that spans Done began under it, and clearing it
      // would let that wait's next time-out fail before the sender's Close arrives.
      if (st.ends == n) control_unhurried->store(true);
    } else if (auto* control = std::get_if<StreamControl>(&event)) {
      if (const auto* eof = std::get_if<MsgEof>(&control->msg)) {
        st.eof_seen = true;
        st.eof_bytes = eof->bytes;
      } else if (const auto* close = std::get_if<MsgClose>(&control->msg)) {
        if (!st.done_sent) return Error::msg("sender closed early: " + close->reason.value_or(""));
        if (!close->ok) {
          sink->stop_saving();
          return peer_error(std::string(kSenderPrefix) + close->reason.value_or("copy failed"));
        }
        TL_TRY(sink->commit(offer.mode));
        MsgClose confirm;
        confirm.ok = true;
        confirm.verified = close->verified;
        TL_TRY(send_control_msg(split.writers[0], confirm));
        const uint64_t now = options.clock.now_ns();
        finish_progress_line(line, now, st.received + st.resumed);
        StreamReport report;
        report.streams = n;
        report.bytes = st.received + st.resumed;
        report.resumed = st.resumed;
        report.seconds = static_cast<double>(now - start_ns) / 1e9;
        report.verified = close->verified ? StreamVerified::Verified : StreamVerified::NotChecked;
        if (close->verified) report.blake3 = st.blake3;
        return report;
      } else if (const auto* error = std::get_if<MsgError>(&control->msg)) {
        return peer_error(std::string(kSenderPrefix) + tidy_error_text(error->msg));
      }
    } else if (const auto* failed = std::get_if<StreamFailed>(&event)) {
      return Error::msg(failed->text);
    }
  }
}

}  // namespace

std::string stream_check_tail(std::optional<uint64_t> checked, std::optional<uint64_t> size) {
  if (!checked || !size || *size == 0) return "(checking the file)";
  uint64_t c = std::min(*checked, *size);
  uint64_t total = *size;
  // Past 184 PB the product would wrap: drop the low bits of both first.
  if (c > std::numeric_limits<uint64_t>::max() / 100) {
    c >>= 7;
    total >>= 7;
  }
  const uint64_t pct = c * 100 / total;
  return "(checking the file " + std::to_string(pct) + "%)";
}

Result<StreamReport> receive_over_streams(std::vector<StreamPair> streams, const SinkOpener& open_sink,
                                          const StreamReceiveOptions& options) {
  SplitStreams split = split_stream_set(std::move(streams));
  if (split.readers.empty() || split.writers.empty()) return Error::msg("between 1 and 64 streams");
  Result<StreamReport> out = receive_exchange(split, open_sink, options);
  // The sender's own report (a PeerError) needs no answer.
  if (!out.ok() && !out.error().holds<PeerError>()) {
    // The sender may be gone already; what counts is our own failure.
    (void)send_control_msg(split.writers[0], MsgError{tidy_error_text(out.error().text())});
  }
  close_streams(std::move(split.writers), std::move(split.set));
  return out;
}

}  // namespace tarlume
