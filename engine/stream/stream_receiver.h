// The receiving side of one transfer over keyed streams: takes the offer on stream 0,
// opens the sink, tells the sender what it holds, collects the chunks of every stream
// through one reader thread each, checks the counts once every end frame and the Eof
// are in, lets the sink finish and check the file, reports in Done, and puts the file
// in place when the sender's Close says so.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "engine/stream/stream_sender.h"
#include "engine/stream/stream_set.h"
#include "engine/tree/sink_open.h"

namespace tarlume {

struct StreamReceiveOptions {
  bool verify = true;
  bool fsync = false;
  bool report = false;  // draw the progress line
  StreamTimeouts timeouts;
  // Frame buffers go back to the reader threads instead of being freed: a fresh
  // 1 MiB buffer per frame costs its page faults every time.
  bool recycle_buffers = true;
  StreamHeld* held = nullptr;  // filled once the offer is accepted; null: not asked
  // The rate in bytes per second that taking data keeps to (a download's limit), read
  // at every frame; none or 0: no limit. Its waits go by `clock`.
  std::shared_ptr<const std::atomic<uint64_t>> drain_rate;
  WaitClock clock = WaitClock::system();
};

// The progress line's note while the sink checks the file: "(checking the file N%)"
// with N = min(checked, size) * 100 / size, or "(checking the file)" without a count
// (a tree) or without a non-zero size. Fails: never. Thread: any.
std::string stream_check_tail(std::optional<uint64_t> checked, std::optional<uint64_t> size);

// Receives one offer over `streams` (at least one) into the sink `open_sink` makes,
// and always closes the streams before it returns. One "tarlume-rx" reader thread per
// stream feeds it; close_streams joins them, so none is left when it returns.
// Fails: "sender: <message>" (the sender's Error, Close with ok false, as a
// PeerError); "unexpected first message <msg>"; the opener's failure (sent as the
// Reject's reason); "data past the end of the file"; "expected <e> bytes, got <r>";
// "all streams closed before the transfer ended"; a reader's failure text; "sender
// closed early: <reason>"; the sink's errors as they are; "between 1 and 64 streams"
// (none given). Every failure not from the sender is reported to it in an Error.
// Thread: the session's.
Result<StreamReport> receive_over_streams(std::vector<StreamPair> streams, const SinkOpener& open_sink,
                                          const StreamReceiveOptions& options);

}  // namespace tarlume
