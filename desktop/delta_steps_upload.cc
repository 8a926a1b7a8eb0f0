/*
 * Runs the upload's seeding and moves its known hash, chunk list and reused count into the
 * worker's record; a failure returns before anything is built.
 */
#include "desktop/delta_steps.h"
#include "receive/delta_upload.h"

namespace tarlume {

Result<DeltaFound> seed_upload_delta(const ServerClient& client, const Ticket& ticket, const std::filesystem::path& path,
                                     const std::optional<ChunkList>& cached, StepPacer& pacer) {
  TL_ASSIGN(DeltaPreparation prep, ticket_seed_upload(client, ticket, path, cached, pacer));
  return DeltaFound{std::move(prep.known), std::move(prep.list), prep.reused};
}

}  // namespace tarlume
