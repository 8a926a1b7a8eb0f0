// One whole send: route memory, reaching the other side, the transfer over lanes or
// streams, the report, the route remembered, and the receiver's confirmation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "engine/data/data_source.h"
#include "engine/session/endpoint.h"
#include "engine/session/session_report.h"
#include "engine/util/transfer_settings.h"

namespace tarlume {

// Payloads below this size go over one lane unless a lane count was chosen.
inline constexpr uint64_t kSmallPayload = 524'288;

// The settings a send runs with: `settings` adjusted by route memory, and one lane for
// a payload of known size below kSmallPayload when no lane count was chosen (a given
// count stands). `now_unix` as for apply_route_memory.
// Fails: never. Thread: any.
TransferSettings send_session_settings(const Endpoint& endpoint, const TransferSettings& settings,
                                       std::optional<uint64_t> size,
                                       std::optional<uint64_t> now_unix = std::nullopt);

// Sends `source` to the other side of `endpoint`. `settings` are not changed; the
// session works on a copy adjusted by route memory.
// Fails: boot_remote_side's failures; "cannot create log <path>"; the transfer's
// failure; "the server did not confirm that it saved the file, so it may not be there;
// send it again"; wait_remote_exit's failures.
// Thread: the caller's, which runs lane 0.
Status run_send_session(const Endpoint& endpoint, DataSource& source,
                        const std::optional<std::string>& remote_target,
                        const TransferSettings& settings, SessionReport& report);

}  // namespace tarlume
