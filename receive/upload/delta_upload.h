// The upload half of delta over HTTPS: the local file is cut into content-defined
// chunks and hashed, its chunk list posted to the ticket's seed address, and the server
// answers how many bytes it could take from the copy it already holds.
//
//   look at the file ── "delta"? ── cut + hash (manifest asked alongside) ── post list
//        └── too short: nothing to reuse           ... "still working" every 500 ms ──┘
//                                                   reused / 404 / 30 s without change
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json_fields.h"
#include "base/result.h"
#include "engine/data/file_source.h"
#include "engine/delta/chunk_list.h"
#include "engine/ticket/ticket.h"
#include "receive/api/bounds.h"
#include "receive/api/ticket_types.h"
#include "receive/api/worker_lines.h"
#include "receive/download/delta_download.h"
#include "version/server_client.h"

namespace tarlume {

// Without a change of the server's checking.done for this long, the wait ends.
inline constexpr uint64_t kSeedPatienceNs = 30'000'000'000;

// A reply to the seed address: "reused" once the server has finished (null and absent
// alike mean not yet), its progress meanwhile, and what it is doing ("copy": copying
// reused chunks).
struct Answer {
  std::optional<uint64_t> reused;
  Checking checking;
  std::string step;
  bool operator==(const Answer&) const = default;
};
void json_fields(json::Fields& f, Answer& a);

// The waits of a preparation: the 500 ms between seed requests and the patience.
struct SeedOptions {
  WaitClock clock = WaitClock::system();
};

// Prepares the delta of an upload of `path` to the ticket's server, which holds a copy:
// a file that is not regular or shorter than kSmallestDeltaFile, or a server without
// "delta", gives nothing to reuse. The chunk size is chunk_size_for_file(size). A cached
// list of that chunk size and file size is used as it is (no known hash); otherwise the
// file is cut and hashed with file_chunks_hash (its whole BLAKE3 becomes the known
// hash, with the size and the modification time in whole seconds) while one manifest
// request lets the server start reading its copy. The list goes to
// kTicketApi "seed?lane=<first lane>&mtime=<seconds>&progress=1"; while the server is
// working, step lines ("reuse" for step "copy", else "server") and an empty post every
// 500 ms, until "reused" (the preparation with it), a 404 or 405 (reused 0), a false
// step line (reused 0), or kSeedPatienceNs without a change of checking.done (reused 0).
// Step lines go through `pacer`.
// Fails: "cannot read <path>" over the system's reason (the file cannot be looked at or
// opened); the hashing's failure ("stopped" when the pacer stopped it); "the ticket
// names no lane"; the request failures of ticket_request.h. Thread: the preparation's
// own (the manifest request runs on a thread of its own, joined before it returns).
Result<DeltaPreparation> ticket_seed_upload(const ServerClient& client, const Ticket& ticket,
                                            const std::filesystem::path& path,
                                            const std::optional<ChunkList>& cached, StepPacer& pacer,
                                            const SeedOptions& options = {});

// One POST of `body` (a chunk list, or nothing) to `seed_target` (the path and query of
// the seed address), as application/octet-stream, limit 3600 s.
// Fails: the request failures of ticket_request.h. Thread: any.
Result<Answer> ticket_post_chunks(const ServerClient& client, std::string_view seed_target, const Ticket& ticket,
                                  std::vector<uint8_t> body);

}  // namespace tarlume
