/*
 * Runs the sending half of a transfer: one thread reads the source chunk by chunk, and the writer
 * threads put the chunks on the streams. Filled buffers go out through one bounded channel and
 * spent ones come back through another, so a slow network holds the reading back. The control
 * messages use reader 0 and writer 0. Writer 0 is lent to a thread during the data phase, so Eof
 * and Close have to wait until the threads are joined. The helpers turn the receiver's answers
 * into errors, resume ranges and the pace of sending.
 */
#include "engine/stream/stream_sender.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "base/channel.h"
#include "base/clock.h"
#include "base/thread.h"
#include "engine/stream/stream_threads.h"
#include "engine/util/progress_line.h"
#include "proto/peer_error.h"

namespace tarlume {

namespace {

// How long to wait before asking the source again for a chunk it has not read yet.
constexpr uint64_t kNotYetPauseNs = 200'000;

constexpr std::string_view kCheckingTail = "(receiver checking the file)";

// Whether [start, end) lies wholly inside one of `ranges`.
bool held_whole(std::span<const ByteRange> ranges, uint64_t start, uint64_t end) {
  // Resume ranges and chunks are both cut at multiples of STREAM_BLOCK, or at the file's end, so a
  // chunk is never partly held.
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const ByteRange& r) { return r.first <= start && end <= r.second; });
}

// The PeerError type marks the words as the receiver's own, which lets a caller tell them from a
// local failure.
Error receiver_error(std::string_view text) { return peer_error("receiver: " + tidy_error_text(text)); }

// A source that does not know its size leaves the field empty here, while the send loop treats it
// as 0.
Msg offer_for(const DataSource& source, bool resume) {
  MsgOffer offer;
  offer.file_id = 0;
  offer.name = source.name();
  offer.size = source.size();
  offer.block = static_cast<uint32_t>(STREAM_BLOCK);
  offer.synthetic = source.synthetic();
  offer.mode = source.mode();
  offer.mtime = source.mtime();
  offer.resume = resume;
  offer.tree = source.is_tree();
  offer.index_len = source.index_len();
  return offer;
}

// Success means the answer holds a MsgAccept; the caller's std::get relies on that.
Status check_offer_answer(const Msg& answer) {
  if (std::holds_alternative<MsgAccept>(answer)) return {};
  if (const auto* reject = std::get_if<MsgReject>(&answer)) {
    return peer_error("receiver: refused: " + tidy_error_text(reject->reason));
  }
  if (const auto* error = std::get_if<MsgError>(&answer)) return receiver_error(error->msg);
  return Error::msg("unexpected answer " + msg_debug_fmt(answer));
}

Msg close_msg(bool ok, std::optional<std::string> reason, bool verified) {
  return MsgClose{ok, std::move(reason), verified};
}

// Reads control messages until Done; an Error is the receiver's word, the rest is
// noise (Checking and the like).
Result<MsgDone> wait_for_done(StreamReader& reader) {
  // The loop has no deadline of its own: each message read starts a new wait, and a failed read
  // ends it.
  for (;;) {
    TL_ASSIGN(Msg msg, read_control_msg(reader));
    if (auto* done = std::get_if<MsgDone>(&msg)) return std::move(*done);
    if (const auto* error = std::get_if<MsgError>(&msg)) return receiver_error(error->msg);
  }
}

// The receiver's last word after our Close: its own Close with ok true.
Status wait_for_confirmation(StreamReader& reader) {
  FrameBuffer frame;
  for (;;) {
    Result<FrameHead> head = read_stream_frame(reader, frame);
    // A time-out, a closed connection and a data frame all end here alike: without a Close there
    // is no proof that the file was kept.
    if (!head.ok() || head.value().type != FRAME_CONTROL) {
      return Error::msg("the receiver closed the connection without confirming that the file was saved");
    }
    const std::span<const uint8_t> payload = std::as_const(frame).payload();
    Result<std::optional<Msg>> decoded =
        msg_from_json(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (!decoded.ok()) return Error::msg("the receiver did not confirm the copy");
    if (!decoded.value()) continue;  // a kind this program does not know
    const Msg& msg = *decoded.value();
    // A Close with ok false does not match and falls through to the last error below.
    if (const auto* close = std::get_if<MsgClose>(&msg); close != nullptr && close->ok) return {};
    if (const auto* error = std::get_if<MsgError>(&msg)) return receiver_error(error->msg);
    return Error::msg("the receiver did not confirm the copy: " + msg_debug_fmt(msg));
  }
}

}  // namespace

// Example: chunks of 1048064 bytes at 104806400 bytes per second take about 10 ms each. After a
// long pause the schedule restarts 100 ms behind the clock, so about ten chunks go out without a
// sleep before the pace holds again.
uint64_t pace_wait(uint64_t& next_send_ns, uint64_t bytes, double rate, uint64_t now_ns) {
  // Written as a negation so that a NaN rate also counts as no limit. Moving the schedule to now
  // leaves no credit for a later call with a rate.
  if (!(rate > 0)) {
    next_send_ns = now_ns;
    return 0;
  }
  // Early on a clock that starts near 0 the subtraction would wrap, so the floor stays at 0.
  const uint64_t floor_ns = now_ns > kPaceDebtNs ? now_ns - kPaceDebtNs : 0;
  const uint64_t base = std::max(next_send_ns, floor_ns);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const double step = static_cast<double>(bytes) / rate * 1e9;
  // 2^64 as a double: anything at or above it does not fit.
  constexpr double kTwo64 = 18446744073709551616.0;
  uint64_t step_ns = 0;
  // Converting a double that does not fit into uint64_t is undefined, so a tiny rate saturates
  // instead.
  if (step >= kTwo64) {
    step_ns = kMax;
  } else if (step > 0) {
    step_ns = static_cast<uint64_t>(step);
  }
  // The sum saturates too; a wrapped one would put the schedule in the past and drop the limit.
  next_send_ns = step_ns > kMax - base ? kMax : base + step_ns;
  return next_send_ns > now_ns ? next_send_ns - now_ns : 0;
}

Result<std::vector<ByteRange>> stream_resume_ranges(const PairList& have, uint64_t size) {
  // Rounds up without adding to size first, which could wrap. 3000000 bytes make 3 blocks, and the
  // pair [1, 2] becomes [1048064, 3000000). Size 0 makes no blocks, so any claimed pair is
  // refused.
  const uint64_t nblocks = size / STREAM_BLOCK + (size % STREAM_BLOCK != 0 ? 1 : 0);
  std::vector<ByteRange> out;
  out.reserve(have.size());
  for (const auto& [a, b] : have) {
    if (a > b || b >= nblocks) {
      return Error::msg("the receiver claims chunks " + std::to_string(a) + "-" + std::to_string(b) + " of " +
                        std::to_string(nblocks));
    }
    // b < nblocks, so (b + 1) * STREAM_BLOCK stays within size + STREAM_BLOCK.
    out.emplace_back(a * STREAM_BLOCK, std::min(size, (b + 1) * STREAM_BLOCK));
  }
  return out;
}

Result<StreamReport> send_over_streams(std::vector<StreamReader>& readers, std::vector<StreamWriter>& writers,
                                       StreamSet& set, DataSource& source, const StreamSendOptions& options) {
  if (readers.empty() || writers.empty()) return Error::msg("no streams to send over");
  const size_t n = writers.size();
  // Files and packed folders know their size; a source without one offers none and
  // has nothing to chunk.
  const uint64_t size = source.size().value_or(0);

  // A source that cannot start fails here, before the receiver has heard of the offer.
  TL_TRY(source.start(kStreamSourceBlock));
  TL_TRY(send_control_msg(writers[0], offer_for(source, options.resume)));
  TL_ASSIGN(Msg answer, read_control_msg(readers[0]));
  TL_TRY(check_offer_answer(answer));
  // Set once the offer is answered, so these limits do not cover the wait for that answer.
  set_stream_timeouts(set.socket_fds(), options.timeouts);

  TL_ASSIGN(std::vector<ByteRange> held, stream_resume_ranges(std::get<MsgAccept>(answer).have, size));
  // The source gets the same ranges that the loop below skips, so it is not asked for those
  // chunks.
  source.skip_ranges(held);
  uint64_t resumed = 0;
  for (const ByteRange& r : held) resumed += r.second - r.first;
  // Filled before any data goes out, so the caller has the count even if the next step fails.
  if (options.held != nullptr) *options.held = StreamHeld{true, resumed, resumed};

  const uint64_t start_ns = options.clock.now_ns();
  const double pace = options.max_rate > 0 ? options.max_rate : 0;
  ProgressLine progress =
      start_progress_line(options.report, source.name(), source.size().has_value(), size, start_ns);

  // At most 2n chunks wait here; a further send blocks until a writer thread takes one.
  auto [data_tx, data_rx] = bounded_channel<StreamWorkItem>(2 * n);
  auto [pool_tx, pool_rx] = bounded_channel<HugeBytes>(4 * n);

  std::vector<Thread<StreamWriterEnd>> threads;
  threads.reserve(n);
  // Threads that are not joined here end once the data channel closes, which it does
  // on every way out of this function; the set joins them after the streams are shut.
  auto leave_threads = [&](size_t from) {
    for (size_t i = from; i < threads.size(); ++i) set.left.keep(std::move(threads[i]));
    threads.clear();
  };
  for (size_t i = 0; i < n; ++i) {
    Result<Thread<StreamWriterEnd>> spawned =
        spawn_thread("tarlume-tx", [rx = data_rx, tx = pool_tx, writer = std::move(writers[i])]() mutable {
          return stream_send_thread(std::move(rx), std::move(tx), std::move(writer));
        });
    if (!spawned.ok()) {
      // Some writers have already moved into threads, so the list is emptied rather than left with
      // unusable entries.
      writers.clear();
      leave_threads(0);
      return std::move(spawned).error();
    }
    threads.push_back(std::move(spawned).value());
  }
  writers.clear();
  // Only the writer threads may hold these, so that the channels tell when they are gone.
  { auto drop_rx = std::move(data_rx); }
  { auto drop_tx = std::move(pool_tx); }

  std::optional<Error> loop_error;
  uint64_t offset = 0;
  uint64_t chunks = 0;
  uint64_t next_send_ns = 0;
  while (offset < size) {
    const uint64_t len = std::min(size - offset, STREAM_BLOCK);
    // Held chunks move the offset on but are neither paced nor counted in the Eof's chunks.
    if (held_whole(held, offset, offset + len)) {
      offset += len;
      continue;
    }
    // Does not wait: when no spent buffer is back yet, a new one is made.
    RecvResult<HugeBytes> pooled = pool_rx.try_recv();
    HugeBytes buffer = pooled.ok() ? std::move(*pooled.value) : HugeBytes();
    // The payload is read in behind the space for the frame header, so the frame can be completed
    // around it without copying. The span is taken after the resize, which may move the storage.
    buffer.resize(len + kFrameOverhead);
    const std::span<uint8_t> payload(buffer.data() + kFrameHeaderLen, len);
    for (;;) {
      Result<ReadAtStatus> read = source.read_at(offset, payload);
      if (!read.ok()) {
        leave_threads(0);
        return std::move(read).error();
      }
      if (read.value() == ReadAtStatus::Served) break;
      options.clock.sleep_ns(kNotYetPauseNs);
    }
    // Fails once every writer thread has dropped its receiving end. The loop then breaks instead
    // of returning, so that the threads are still joined and the writers recovered.
    if (!data_tx.send(StreamWorkItem{offset, std::move(buffer)}).ok()) {
      loop_error.emplace(Error::msg("all streams failed"));
      break;
    }
    offset += len;
    render_progress_line(progress, options.clock.now_ns(), offset, 0, 0, 0, pace, "");
    if (options.max_rate > 0) {
      if (const uint64_t wait = pace_wait(next_send_ns, len, options.max_rate, options.clock.now_ns()); wait > 0) {
        options.clock.sleep_ns(wait);
      }
    }
    ++chunks;
  }

  // Must come before the joins: the threads end only when this channel closes.
  data_tx.close();
  std::vector<StreamWriter> back;
  back.reserve(n);
  uint64_t sent = 0;
  std::optional<Error> writer_error;
  // Joining in index order puts stream 0's writer back at the front, where the control messages
  // expect it. A writer comes back even if its thread reports an error, and the first such error
  // is kept.
  for (size_t i = 0; i < threads.size(); ++i) {
    Result<StreamWriterEnd> end = threads[i].join();
    if (!end.ok()) {
      leave_threads(i + 1);
      return Error::msg("stream thread failed");
    }
    back.push_back(std::move(end.value().writer));
    if (end.value().bytes.ok()) {
      sent += end.value().bytes.value();
    } else if (!writer_error) {
      writer_error.emplace(std::move(end.value().bytes).error());
    }
  }
  threads.clear();
  // Restored before the errors are returned, so the caller can still use writer 0 to report them.
  writers = std::move(back);
  if (loop_error) return std::move(*loop_error);
  if (writer_error) return std::move(*writer_error);

  render_progress_line(progress, options.clock.now_ns(), offset, 0, 0, 0, pace, kCheckingTail);
  TL_ASSIGN(std::optional<std::string> our_hash, source.finish());
  // Goes out after the joins, since the byte count is the sum of what the threads report.
  TL_TRY(send_control_msg(writers[0], MsgEof{chunks, sent}));

  // The socket's read limit bounds the wait: a receiver that reads a large file back
  // says so in Checking messages, each of which starts the limit again, while one that
  // stays silent (alive to keepalive, but holding its answer) is given up on.
  Result<MsgDone> waited = wait_for_done(readers[0]);
  if (!waited.ok()) {
    const OsFault* os = waited.error().find<OsFault>();
    // These codes are how a socket read reports that its receive time-out ran out. The limit is
    // shown in whole seconds where it can be: 30000 gives "30 s", 1500 gives "1500 ms".
    if (os != nullptr && (os->code() == EAGAIN || os->code() == EWOULDBLOCK)) {
      const uint64_t ms = options.timeouts.io_limit_ms;
      const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
      return std::move(waited).error().context("no word from the receiver for " + limit +
                                               " after the last of the data");
    }
  }
  TL_ASSIGN(MsgDone done, std::move(waited));
  if (options.held != nullptr) options.held->bytes = done.bytes;

  // Done counts resumed bytes as well. With 3000000 bytes and blocks 1 and 2 held, 1048064 sent
  // plus 1951936 resumed must give 3000000.
  const uint64_t expected = sent + resumed;
  finish_progress_line(progress, options.clock.now_ns(), expected);
  if (done.bytes != expected) {
    // The receiver commits the file only on a Close with ok true, so this one keeps a wrong copy
    // from being put in place.
    TL_TRY(send_control_msg(writers[0], close_msg(false, "byte count differs", false)));
    return Error::msg("receiver has " + std::to_string(done.bytes) + " bytes, expected " +
                      std::to_string(expected));
  }
  // Compared only when both ends have a hash; otherwise the copy is accepted but reported as not
  // checked.
  if (our_hash && done.blake3 && *our_hash != *done.blake3) {
    TL_TRY(send_control_msg(writers[0], close_msg(false, "BLAKE3 mismatch", false)));
    return Error::msg("the file check failed: the receiver's BLAKE3 hash differs from ours");
  }
  const bool verified = our_hash.has_value() && done.blake3.has_value();
  TL_TRY(send_control_msg(writers[0], close_msg(true, std::nullopt, verified)));
  // Taken before the last wait, so the time the receiver needs to put the file in place is not
  // counted.
  const double seconds = static_cast<double>(options.clock.now_ns() - start_ns) / 1e9;

  // The receiver confirms after its commit, so success is not reported before the file is in
  // place.
  TL_TRY(wait_for_confirmation(readers[0]));

  StreamReport report;
  report.streams = n;
  report.bytes = expected;
  report.resumed = resumed;
  report.seconds = seconds;
  report.verified = verified ? StreamVerified::Verified : StreamVerified::NotChecked;
  if (verified) report.blake3 = std::move(our_hash);
  return report;
}

}  // namespace tarlume
