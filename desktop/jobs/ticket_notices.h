// Sends the small fire-and-forget notices that tell a ticket's server what became of a
// transfer, each on a short-lived thread of its own, so that a slow or silent server
// never holds up a command, a runner or the quit; and builds a server origin's client.
//
//   caller ──parse──> spawn "tarlume-stop"    ──> ticket_stop (5 s)   answer dropped
//                     spawn "tarlume-outcome" ──> POST …/outcome (30 s) answer dropped
//
// The stop notice's thread goes back to the caller, who watches it (finished()) for at
// most about 2 s and then lets it go (release_thread); the outcome's thread is let go at
// once. Neither thread takes the AppState lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/thread.h"
#include "desktop/jobs/run_handle.h"
#include "version/server_client.h"

namespace tarlume {

// The outcome notice's time limit, in whole seconds.
inline constexpr uint32_t kOutcomeLimitSeconds = 30;

// The client of a server origin, with the program's identity text.
// Fails: ServerClient::make's failures (an origin it cannot read). Thread: any.
Result<ServerClient> make_server_client(std::string_view origin);

// Starts the stop notice of a ticket ("paused", or "canceled" for kStopCancel) on a
// thread named "tarlume-stop" and answers it; none, starting nothing, without ticket
// text, for a text that does not parse or when no thread can be started. The thread's
// failures (the client, the server) are dropped.
// Fails: never. Thread: any.
std::optional<Thread<void>> ticket_post_stop(const std::optional<std::string>& ticket_text, StopReason reason);

// Starts the outcome notice of a ticket on a released thread named "tarlume-outcome":
// POST …/ticket/outcome with the ticket header, kOutcomeLimitSeconds and the body
// {"bytes":<bytes>,"lane":<first lane id>,"outcome":<word>}. A text that does not parse
// (and so a ticket without lane ids) starts nothing; every failure is dropped.
// Fails: never. Thread: any; returns without waiting for the server.
void ticket_post_outcome(std::string_view ticket_text, std::string_view outcome, uint64_t bytes);

}  // namespace tarlume
