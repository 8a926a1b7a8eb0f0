// What the server holds for a ticket's lane: the size and time of its copy of the file
// and, once it has computed it, the copy's whole-file BLAKE3; asked once, or asked again
// every second while the server is still computing the checksum.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json_fields.h"
#include "base/result.h"
#include "engine/ticket/ticket.h"
#include "base/clock.h"
#include "receive/api/ticket_types.h"
#include "version/server_client.h"

namespace tarlume {

// The server's copy of a lane's file; every field absent when the server gave null or
// nothing. `checking` is present while the server is still computing the checksum.
// The array form lists the fields in this order.
struct RemoteFile {
  std::optional<uint64_t> bytes;
  std::optional<std::string> modified_at;           // "modifiedAt", as the server writes it
  std::optional<std::string> checksum;              // lower-case hex BLAKE3
  std::optional<std::string> checksum_unavailable;  // "checksumUnavailable": why there is none
  std::optional<Checking> checking;
  bool operator==(const RemoteFile&) const = default;
};
void json_fields(json::Fields& f, RemoteFile& r);

// How far the server's checksum has got; answers whether to go on waiting.
using ServerFileProgress = std::function<bool(uint64_t done, uint64_t total)>;

// How long ticket_wait_server_file waits without any change of the server's `done`.
inline constexpr uint64_t kServerFileStallNs = 30'000'000'000;

// POST .../file with the ticket header, time limit 30 s and {"bytes": <bytes>,
// "checksum": false (only when the checksum is not wanted), "lane": <first lane id>};
// answers the reply's "file" (read as {"file": RemoteFile or null}, a missing key being
// null): none when the server has no copy.
// Fails: "the ticket names no lane" without sending anything; describe_request_error's
// Unreached when no reply came; the ticket reply errors (Refused, Mismatch) of an error
// status, 404 included; "<address> answered in a way this version does not understand"
// over the cause for an unreadable 2xx body. Thread: any; blocks for up to about 30 s.
Result<std::optional<RemoteFile>> ticket_server_file(const ServerClient& client, const Ticket& ticket, uint64_t bytes,
                                                     bool want_checksum);

// Asks with the checksum wanted, and while the answer's file is still `checking`, tells
// `progress` its done and total, sleeps 1 s on `clock` and asks again. Ends with the last
// answer when one has no file or no `checking`, when `progress` answers false, or when
// kServerFileStallNs have passed on `clock` without a change of `done` (the answer then
// still has `checking`): no overall limit while the server's count keeps moving.
// Fails: the first failure of ticket_server_file, at once. Thread: any; `progress` is
// called on the calling thread.
Result<std::optional<RemoteFile>> ticket_wait_server_file(const ServerClient& client, const Ticket& ticket,
                                                          uint64_t bytes, const ServerFileProgress& progress,
                                                          const WaitClock& clock = WaitClock::system());

}  // namespace tarlume
