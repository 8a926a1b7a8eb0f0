// The whole life of a transfer worker: the job on standard input, the window's trusted
// certificates, the ticket, the delta preparation of a single file, the route (the fast
// route, or HTTPS), the ticket check after a fast route that got no answer, the chunk
// list kept for next time, and one Outcome line on standard output.
//
//   job ─> trust ─> ticket ─> prepare (v1) ─> route ─┬─> outcome
//                                                    └─ fast route, no answer: still open? ─> HTTPS | note
//
// The operations of the other modules that it calls sit in WorkerParts, the real ones
// by default, so that the route choice is tested with stand-ins.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "desktop/worker/file_stamp.h"
#include "engine/data/file_source.h"
#include "engine/delta/chunk_list.h"
#include "engine/ticket/ticket.h"
#include "receive/api/worker_lines.h"
#include "receive/download/delta_download.h"
#include "receive/files/ticket_listing.h"
#include "receive/route/worker_job.h"
#include "version/server_client.h"

namespace tarlume {

struct WorkerParts {
  // Whether the server holds a copy of the file an upload sends (size 0: unknown).
  std::function<Result<bool>(const ServerClient&, const Ticket&, uint64_t size)> server_has_file;
  std::function<Result<DeltaPreparation>(const ServerClient&, const Ticket&, const std::filesystem::path&,
                                   const std::optional<ChunkList>& cached, StepPacer&)>
      seed_upload;
  std::function<Result<DeltaPreparation>(const ServerClient&, const Ticket&, const std::filesystem::path& basis,
                                   const std::optional<ChunkList>& cached, StepPacer&, DeltaUse)>
      plan_download;
  std::function<Outcome(const Ticket&, const WorkerJob&, const std::optional<KnownFileHash>&)> fast_route;
  // The HTTPS-only route, handed what the preparation found.
  std::function<Outcome(const Ticket&, const WorkerJob&, const std::optional<KnownFileHash>&, uint64_t reused)>
      https_route;
  // The automatic HTTPS ticket route; none: this build has none, take the fast route.
  std::function<std::optional<Outcome>(const ServerClient&, const Ticket&, const WorkerJob&,
                                       const std::optional<KnownFileHash>&, uint64_t reused)>
      ticket_route;
  std::function<TicketCheck(const ServerClient&, std::string_view secret)> still_open;
  std::function<std::vector<std::string>(const ServerClient&)> capabilities;

  // The operations of this build. Fails: never. Thread: any.
  static WorkerParts real();
};

// The outcome of a job already read: ticket, the local paths (a full `local` and `to`,
// the one file sent readable, something chosen for a set sent) before anything is
// contacted, preparation, route, fallback (a ticket check that the server refuses gives
// its refusal), chunk list kept; "reused_bytes" is the preparation's count after the
// fast route, and what the HTTPS route reports it really reused after that one. Writes
// the worker's lines on
// standard error, nothing on standard output.
// Fails: never; every failure is in the Outcome. Thread: the worker's main thread.
Outcome run_worker_job(const WorkerJob& job, const WorkerParts& parts);

// Reads the job on standard input, trusts what the window handed it
// (install_handed_trust), runs the job and writes the Outcome line on standard output;
// answers the exit status (0 when ok, else 1). A job that cannot be read gives the
// failure outcome at once, without any other line.
// Fails: never. Thread: the process's main thread.
int transfer_worker_main(const WorkerParts& parts = WorkerParts::real());

// Ends this process when its parent ends (PR_SET_PDEATHSIG with SIGKILL), and at once
// when the parent `parent` is already gone (the signal is armed only for a parent alive
// at the call), so that a crashed window leaves no worker writing beside the next
// attempt. The kernel sends the signal when the thread that started this process
// ends, so the parent starts workers from a thread that outlives them (the job's
// runner, which waits for its worker). Fails: never. Thread: the main thread, first
// thing.
void end_with_parent(pid_t parent);

}  // namespace tarlume
