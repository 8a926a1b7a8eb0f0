// Prepares the delta of a download: asks the server for its file's chunk list (the
// manifest), cuts the local copy the same way, and writes a plan beside the part file
// saying which runs of the new file the old one already holds. The download then
// copies those runs first and fetches only the rest.
//
//   basis ≥ 8 MiB, server offers "delta" ──> POST /manifest ─┬─ 200 list + stamp
//                                               ^  1 s        ├─ 202 checking ─┐
//                                               └─────────────┼────────────────┘ (≤ 30 s without progress)
//                                                             └─ 204, 404, 405: nothing to reuse
//   list ≥ 8 MiB ──> resume record with ranges? keep its plan : hash basis, match, write plan
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/result.h"
#include "engine/data/file_source.h"
#include "engine/delta/chunk_list.h"
#include "engine/ticket/ticket.h"
#include "receive/api/bounds.h"
#include "receive/api/ticket_types.h"
#include "receive/api/worker_lines.h"
#include "receive/download/ticket_download.h"
#include "version/server_client.h"

namespace tarlume {

inline constexpr uint32_t kManifestLimitSeconds = 30;
inline constexpr uint64_t kManifestPatienceSeconds = 30;

// What the manifest request answered.
struct ManifestReply {
  enum class Kind : uint8_t { Ready, Checking, Absent };
  Kind kind = Kind::Absent;
  ChunkList list;        // Ready: the server's list of its file
  int64_t mtime = 0;     // Ready: the server file's stamp, ns since the Unix epoch
  Checking checking;     // Checking: how far the server has read its file
};

// What a delta preparation gives the transfer: the local file's hash when the
// preparation made it (never for a download), a chunk list (a download's: the server's
// manifest whenever one came; an upload's: the local file's), and the bytes the other
// side can reuse. Nothing to reuse is the empty record.
struct DeltaPreparation {
  std::optional<KnownFileHash> known;
  std::optional<ChunkList> list;
  uint64_t reused = 0;
  // The list is the cached one the caller gave (its cache holds it already); a list
  // made or received afresh is worth keeping.
  bool list_cached = false;
};

// Which route can use a download's plan: any (the fast route's sink finds it by the
// offer's stamp), or HTTPS alone, which finds it by the listing's "modified" and can use
// none without one.
enum class DeltaUse : uint8_t { AnyRoute, HttpsOnly };

// POST /manifest {"lane": first lane id}, 30 s limit. 200 gives Ready (the
// x-tarlume-mtime header read as a signed decimal before the body), 202 Checking (its
// {"checking": {...}} body), 204 and any other 2xx with a JSON body Absent.
// Fails: "the ticket names no lane"; describe_request_error (also for a 200 body that
// did not arrive); "the server did not say when its file was changed"; the failure of
// chunk_list_decode; "<address> answered in a way this version does not understand"
// for an unreadable 202 body; ticket_read_reply's failures. Thread: any.
Result<ManifestReply> ticket_fetch_manifest(const ServerClient& client, const Ticket& ticket);

// Plans the reuse of `basis` (the local file the download replaces) and writes the plan
// beside its part file. Gives nothing to reuse without a request for a basis under 8 MiB
// and, after asking, without the "delta" capability, for no manifest (204, 404, 405),
// a server reading its file 30 s without progress (on `clock`), a basis that cannot be
// opened or hashed, and no common chunk; a server file under 8 MiB gives its list and
// reused 0. An interrupted download (a resume record with ranges) keeps the plan it
// has. Step lines go out through `pacer`; its false answer ends the preparation with
// nothing more reused. With DeltaUse::HttpsOnly the listing is asked first (a failed
// listing or one whose first file has no "modified" equal to the manifest's stamp
// gives nothing to reuse, and removes any plan beside the part file), so that no basis
// is hashed and no plan written that the download could not take.
// Fails: the manifest's failures other than 404/405; a failure to look at the open
// basis; "bad file name <basis>"; "the old file has no modification time"; "path
// contains invalid UTF-8 characters"; "cannot write beside <part>" over the cause.
// Thread: the preparation's own.
Result<DeltaPreparation> ticket_plan_download_basis(const ServerClient& client, const Ticket& ticket,
                                                 const std::filesystem::path& basis,
                                                 const std::optional<ChunkList>& cached, StepPacer& pacer,
                                                 const WaitClock& clock = WaitClock::system(),
                                                 DeltaUse use = DeltaUse::AnyRoute);

}  // namespace tarlume
