// Asks an upload ticket's server which chosen names it already holds, waits while it
// computes the checksums of its copies, and tells it to replace named files.
//
//   ticket_wait_clashes: ask ──any clash "checking"?── no ──> clashes
//                         ^            │ yes: progress(done, total); stop when the
//                         └── 1 s ─────┘      callback says no or done has not moved
//                                             for 30 s
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"
#include "engine/ticket/ticket.h"
#include "base/clock.h"
#include "receive/api/ticket_types.h"
#include "version/server_client.h"

namespace tarlume {

// Another transfer is still sending a file of the clashing name; passed on unread.
struct Arriving {
  std::optional<uint64_t> bytes;
  std::optional<uint64_t> total;
  uint64_t done = 0;
  std::string started_at;
  bool operator==(const Arriving&) const = default;
};
void json_fields(json::Fields& f, Arriving& a);

// One chosen name the server already holds. Every key may be missing; null stands for
// absence of the optional ones.
struct Clash {
  std::string path;
  bool folder = false;  // the server holds a folder under this name
  std::optional<uint64_t> bytes;
  std::optional<std::string> modified_at;  // as the server writes it
  std::optional<std::string> checksum;     // BLAKE3 hex of the server's copy
  std::optional<Checking> checking;        // the checksum is still being computed
  // Why there is no checksum: "disabled", "notStored", or another word (it failed).
  std::optional<std::string> checksum_unavailable;
  std::optional<Arriving> arriving;
  bool operator==(const Clash&) const = default;
};
void json_fields(json::Fields& f, Clash& c);

// Answers whether to keep waiting, given the summed done and total of the clashes still
// being checked.
using ClashProgress = std::function<bool(uint64_t done, uint64_t total)>;

// How long the checksum wait goes on without the server's done moving, and its pause.
inline constexpr uint64_t kClashStallSeconds = 29;  // the wait ends once elapsed exceeds it
inline constexpr uint64_t kClashPauseNs = 1'000'000'000;

// POSTs {"checksum": false (only when `checksums` is false), "files": ticket_files_json,
// "lane": the ticket's first lane} to the ticket's clashes, with a 30 s limit, and
// returns the clashes in the server's order. `ticket` is as Ticket::parse gives it, with
// at least one lane.
// Fails: describe_request_error's Unreached; the reply's Refused or Mismatch;
// not_understood for a reply without "clashes" or with a clash it cannot read.
// Thread: any; blocks.
Result<std::vector<Clash>> ticket_find_clashes(const ServerClient& client, const Ticket& ticket,
                                               std::span<const PlannedFile> files, bool checksums);

// Asks with checksums wanted until no clash is "checking", the callback answers no, or
// the summed done has stayed the same for more than 29 whole seconds; asks again 1 s
// after each answer. The last two return the clashes as they are, some still checking.
// Fails: the failure of any ticket_find_clashes (nothing is retried). Thread: any; blocks.
Result<std::vector<Clash>> ticket_wait_clashes(const ServerClient& client, const Ticket& ticket,
                                               std::span<const PlannedFile> files, const ClashProgress& progress,
                                               const WaitClock& clock = WaitClock::system());

// POSTs {"lane", "paths"} to the ticket's replace, under the client's default limit;
// the reply must carry a whole number "replacing".
// Fails: as ticket_find_clashes. Thread: any; blocks.
Status ticket_replace(const ServerClient& client, const Ticket& ticket, std::span<const std::string> paths);

}  // namespace tarlume
