// The race beside the fast route: while Tarlume UDP moves one file, 2 to 4 HTTPS lanes
// move it from its end (ticket_range.h), and every 5 seconds the race asks whether the
// lanes still carry a useful share; when they do not it halts them.
//
//   checks ──> (download: wait for the session's state 1, part file whole)
//          ──> "tarlume-route: udp+https <n>" ──> n lanes ──> watch: a look every 20 ms,
//              a decision every 5 s ──> lanes ended ──> "tarlume-route: udp"
//                                                   └─> "tarlume: HTTPS stopped beside
//                                                        Tarlume (UDP): <failure>"
//
// Nothing of the race changes the transfer's outcome; a lane's failure is only told.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/config/beside_ranges.h"
#include "receive/download/ticket_download.h"
#include "receive/api/ticket_types.h"
#include "version/server_client.h"

namespace tarlume {

// How often the watch looks, and how often it decides.
inline constexpr uint64_t kRaceLookNs = 20'000'000;
inline constexpr uint64_t kRaceDecisionNs = 5'000'000'000;

// What the race reads of the ticket route: the direction, the one item, the driver's
// threads, the client, the ticket's lane ids and secret, and the reused bytes.
struct BesideJob {
  std::string direction;               // "download" or "upload"
  std::vector<DownloadItem> downloads;  // a download's items
  std::vector<ChosenFile> uploads;      // an upload's items
  unsigned threads = 8;
  ServerClient client;
  std::vector<uint32_t> lane_ids;
  std::string secret;
  uint64_t reused = 0;
};

// Lanes, piece size and pieces of a race.
struct RaceSizes {
  uint64_t lanes = 0;
  uint64_t piece = 0;
  uint64_t pieces = 0;
  bool operator==(const RaceSizes&) const = default;
};

// n = max(2, min(threads, 4)); P = size / (8n) held to 1..8 MiB; pieces = size / P
// rounded up. Fails: never. Thread: any.
RaceSizes race_sizes(unsigned threads, uint64_t size);

// The decisions of the watch, apart from its clock and its lanes.
class RaceWatch {
 public:
  // The first decision falls 5 s after `start_ns`; an upload takes its first baseline
  // only once its lanes moved a byte.
  RaceWatch(uint64_t start_ns, bool upload) : deadline_ns_(start_ns + kRaceDecisionNs), upload_(upload) {}

  // One look at `now_ns` with the lanes' bytes and the fast route's front. True: halt
  // the lanes. At the first decision the lanes stay only when they moved more than the
  // fast route; later they stay while they move at least a tenth of both together. A
  // window in which neither moved decides nothing. Fails: never. Thread: the race's.
  bool look(uint64_t now_ns, uint64_t lane_bytes, uint64_t front);

 private:
  uint64_t deadline_ns_;
  bool upload_;
  std::optional<std::pair<uint64_t, uint64_t>> baseline_;
  bool first_to_come_ = true;
};

// Runs the race to its end and returns once every lane it started has ended. `beside`
// is the record the receive session of a download shares; `stop` is set by the route
// once the fast route has returned. Writes the route and note lines on standard error.
// Fails: never; a failure is only told in the note line. Thread: one of its own, beside
// the fast route's.
void race_https_beside_udp(const BesideJob& job, const std::shared_ptr<BesideRanges>& beside,
                           const std::atomic<bool>& stop, const WaitClock& clock = WaitClock::system());

}  // namespace tarlume
