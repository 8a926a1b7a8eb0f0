// The process's HTTPS clients of sync servers: one ServerClient per (origin, identity
// text), made at the first request that needs it and shared by every sync client and
// ticket client of that server; all are dropped once the trusted certificates change,
// so the next request trusts what the user added or removed.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "version/server_client.h"

namespace tarlume {

// The shared client of `origin` (the server's trust: system, built-in and the user's
// added certificates, as ServerClient::make takes them). A failure is not kept: the next
// call tries again.
// Fails: ServerClient::make's failures ("<origin> is not a server address", "could not
// set up HTTPS"). Thread: any; one lock is held while a client is looked up or built,
// so two threads never build two clients of one key.
Result<ServerClient> shared_server_client(std::string_view origin, std::string_view identity);

// Clients built by shared_server_client since the process started (tests count them).
// Fails: never. Thread: any.
uint64_t shared_server_client_builds();

}  // namespace tarlume
