/*
 * Runs the download's planning over the basis file and repacks the chunk list and reused count for
 * the worker main; a failed plan is returned as it came.
 */
#include "desktop/delta_steps.h"
#include "receive/delta_download.h"

namespace tarlume {

Result<DeltaFound> plan_download_delta(const ServerClient& client, const Ticket& ticket,
                                       const std::filesystem::path& basis, const std::optional<ChunkList>& cached,
                                       StepPacer& pacer) {
  TL_ASSIGN(DownloadDelta plan, ticket_plan_download_basis(client, ticket, basis, cached, pacer));
  return DeltaFound{std::nullopt, std::move(plan.list), plan.reused};
}

}  // namespace tarlume
