// HTTPS lanes beside the fast route: while Tarlume UDP moves one file from its start,
// each lane claims pieces of the same file from its end and moves them with one
// request per piece, until the pieces left lie behind the fast route's front.
//
//   pieces  [0,P) [P,2P) … [(k-1)P, S)      claimed last first, under `left`'s lock
//   download lane: GET /content Range ──206──> part file (its own descriptor)
//                  └─ ranges written, with their BLAKE3 subtrees ──> BesideRanges ──> the receive session
//   upload lane:   PUT /range Content-Range ──204──> x-tarlume-front ──> `front`
//
// A download lane writes only the piece it asked for: a 206 whose Content-Range names
// another range is refused before a byte is written. Between each read of the body and
// its write the lane looks at both stop flags and the fast route's front again, and every
// write goes through the record's begin_write, so nothing lands once the receive
// session has closed the record to hash the file. Each write ends on a mebibyte of the
// file and is hashed as aligned subtrees, which the session's check joins instead of
// reading those bytes back. The part file is opened without following a link.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/first_failure.h"
#include "base/rate_budget.h"
#include "engine/disk/held_ranges.h"
#include "engine/config/beside_ranges.h"
#include "receive/download/ticket_download.h"
#include "receive/api/ticket_types.h"
#include "version/server_client.h"

namespace tarlume {

// The time limit of one lane request, in seconds.
inline constexpr uint32_t kLaneRequestLimitSeconds = 1800;
// The pause before an upload piece is sent again to a server not yet ready for it.
inline constexpr uint64_t kNotReadyPauseNs = 100'000'000;

// What the lanes of one race share; the race owns it and it outlives every lane.
struct LaneShare {
  // The race's stop flag, set when the fast route has ended. Never null while a lane runs.
  const std::atomic<bool>* stop = nullptr;
  // The first failure of any lane, kept for the race once every lane has ended, and
  // the lanes' own stop flag beside it: raised by that failure, or by the race
  // (request_stop) when the lanes no longer pay.
  FirstFailure failure;
  uint64_t piece = 0;  // bytes of a piece
  uint32_t lane = 0;   // the ticket's first lane id
  std::atomic<uint64_t> lane_bytes{0};
  // The pause before a piece goes again and the waits for the limit; the real clock by
  // default.
  WaitClock clock = WaitClock::system();
  // The job's speed limit, which the fast route takes from too; null: none.
  RateBudget* budget = nullptr;

  // Download: the one file, its part file (already at its full size), the source text
  // and the record shared with the receive session.
  DownloadItem item;
  std::filesystem::path part;
  std::string source;
  std::shared_ptr<BesideRanges> beside;

  // Upload: the local file's size, the largest front the server reported, the file.
  uint64_t size = 0;
  std::atomic<uint64_t> front{0};
  ChosenFile file;

  // Sets `left` to the number of pieces of `total` bytes in `piece`-byte pieces.
  // Fails: never. Thread: before the lanes start.
  void set_pieces(uint64_t total);

  // Claims the next piece from the end: [(n-1) × piece, min(n × piece, total)), or none
  // once every piece is claimed. Fails: never. Thread: any.
  std::optional<ByteRange> claim();

  // No lane claims again. Fails: never. Thread: any.
  void claim_none();

 private:
  std::mutex left_mutex_;
  uint64_t left_ = 0;
  uint64_t total_ = 0;
};

// "bytes=<start>-<end - 1>". Fails: never. Thread: any.
std::string lane_range_header(uint64_t start, uint64_t end);
// "bytes <start>-<end - 1>/<size>". Fails: never. Thread: any.
std::string lane_content_range(uint64_t start, uint64_t end, uint64_t size);
// "<bytes>:<modified>", modified 0 when the listing gave none. Fails: never. Thread: any.
std::string lane_source_text(const DownloadItem& item);
// The value of x-tarlume-front: a decimal u64 made only of visible ASCII and tabs, else
// 0 (absent, empty, anything else). Fails: never. Thread: any.
uint64_t read_front_header(const std::string* value);

// Runs one download lane until no piece is left, the receive session holds the pieces
// left, a stop flag is set or a lane failed. Its own failure goes into the share:
// describe_request_error; ticket_read_reply's failure or "<address> did not send the
// range asked for" for a reply other than a 206 of exactly the piece; "cannot write
// <part>"; "the download from <address> broke off"; "<address> sent more than was
// asked for". Thread: a lane thread of its own.
void ticket_get_content(LaneShare& share, const ServerClient& client, std::string_view secret);

// Runs one upload lane likewise: a piece refused with "session_not_ready" goes again
// 100 ms later. Its failure goes into the share: "cannot read <local path>" (a short
// file: "failed to fill whole buffer"); describe_request_error; ticket_read_reply's
// failure or "<address> did not take the range sent". Thread: a lane thread of its own.
void ticket_put_range(LaneShare& share, const ServerClient& client, std::string_view secret);

}  // namespace tarlume
