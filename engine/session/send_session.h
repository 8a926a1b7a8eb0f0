// One whole send: route memory, reaching the other side, the transfer over lanes or
// streams, the report, the route remembered, and the receiver's confirmation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "engine/data/data_source.h"
#include "engine/sender/send_control.h"
#include "engine/session/endpoint.h"
#include "engine/session/session_report.h"
#include "engine/config/transfer_settings.h"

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

// The rate route memory keeps of a UDP send: the smaller of the lanes' last pacing
// rate and their bottleneck estimate (the estimate alone when the rate is not a
// number). Fails: never. Thread: any.
double send_route_rate(const SendOutcome& outcome);

// Sends `source` to the other side of `endpoint`. `settings` are not changed; the
// session works on a copy adjusted by route memory. A failure after the receiver
// accepted the offer leaves in the report what it holds (`bytes`, `resumed_bytes`);
// route memory is written only after a UDP send that succeeded.
// Fails: boot_remote_side's failures; "cannot create log <path>"; the transfer's
// failure; "the server did not confirm that it saved the file, so it may not be there;
// send it again"; wait_remote_exit's failures.
// Thread: the caller's, which runs lane 0.
Status run_send_session(const Endpoint& endpoint, DataSource& source,
                        const std::optional<std::string>& remote_target,
                        const TransferSettings& settings, SessionReport& report);

}  // namespace tarlume
