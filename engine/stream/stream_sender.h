// The sending side of one transfer over keyed streams: offers the source on stream 0,
// skips the chunks the receiver holds, hands chunks of STREAM_BLOCK bytes to one
// writer thread per stream (paced when a rate is set), then reports the byte count
// and hash and waits for the receiver's word that the file is checked and kept.
//
//   S Offer -> R Accept(have) -> S data on every stream, end frames -> S Eof
//   -> R Done(bytes, blake3) -> S Close(ok, verified) -> R Close(ok)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "engine/data/data_source.h"
#include "engine/disk/held_ranges.h"
#include "engine/stream/stream_frame.h"
#include "engine/stream/stream_set.h"
#include "proto/msg.h"

namespace tarlume {

// Every chunk but the last, the offer's block and the unit of resume ranges: 1 MiB
// less 512, so 736 source blocks of 1424 bytes.
inline constexpr uint64_t STREAM_BLOCK = 1048064;
// The source's block size for a stream send; STREAM_BLOCK is its chunk.
inline constexpr uint64_t kStreamSourceBlock = 1424;
// Longest lag the pacer's schedule may have behind the clock.
inline constexpr uint64_t kPaceDebtNs = 100'000'000;

enum class StreamVerified : uint8_t { NotChecked, Verified };

// The result of a transfer over streams, on either side.
struct StreamReport {
  uint64_t streams = 0;
  uint64_t bytes = 0;    // bytes of the offer the receiver now holds (resumed included)
  uint64_t resumed = 0;  // bytes it held before
  double seconds = 0;    // from the start of the data phase to the end of the exchange
  StreamVerified verified = StreamVerified::NotChecked;
  // The whole file's BLAKE3 hex: the hash both ends agreed on, when they compared.
  std::optional<std::string> blake3;
};

// What the receiving side holds once the offer was accepted, for a caller that must
// say so after a failure too. Sending: the bytes it held before, then the count of its
// Done. Receiving: the sink's held bytes when the exchange ended.
struct StreamHeld {
  bool accepted = false;
  uint64_t bytes = 0;
  uint64_t resumed = 0;
};

struct StreamSendOptions {
  double max_rate = 0;  // bytes per second for the whole transfer; 0 or less: no limit
  bool resume = true;   // the offer's resume field
  bool report = false;  // draw the progress line
  StreamTimeouts timeouts;
  StreamHeld* held = nullptr;  // filled as the transfer learns it; null: not asked
  WaitClock clock = WaitClock::system();  // the pacing's and the progress line's time
};

// Where the pacer lets the next send go: advances `next_send_ns` by `bytes` at `rate`
// from no earlier than kPaceDebtNs before `now_ns`, and answers how long to sleep
// first (0 without a positive rate).
// Fails: never. Thread: the sender's.
uint64_t pace_wait(uint64_t& next_send_ns, uint64_t bytes, double rate, uint64_t now_ns);

// The byte ranges [a * STREAM_BLOCK, min(size, (b + 1) * STREAM_BLOCK)) of a receiver's
// inclusive block ranges [a, b].
// Fails: "the receiver claims chunks <a>-<b> of <nblocks>" (a > b, or b >= nblocks).
// Thread: any.
Result<std::vector<ByteRange>> stream_resume_ranges(const PairList& have, uint64_t size);

// Sends `source` over the streams (readers, writers and set from split_stream_set;
// at least one stream). The writers are handed to the writer threads during the data
// phase and put back when they are joined; after a failure between the two the list
// is left empty, so the caller has no writer 0 to report on. Threads left behind go to
// `set.left`. The streams are not closed.
// Fails: the source's errors as they are; "receiver: refused: <reason>", "receiver:
// <message>" (the receiver's own words, as a PeerError); "unexpected answer <msg>";
// the resume-range text; "all streams failed"; "stream thread failed"; a writer's
// error; "receiver has <b> bytes, expected <e>"; "the file check failed: the
// receiver's BLAKE3 hash differs from ours"; "the receiver closed the connection
// without confirming that the file was saved"; "the receiver did not confirm the copy"
// (with ": <msg>" for an answer other than Close ok). Thread: the session's.
Result<StreamReport> send_over_streams(std::vector<StreamReader>& readers, std::vector<StreamWriter>& writers,
                                       StreamSet& set, DataSource& source, const StreamSendOptions& options);

}  // namespace tarlume
