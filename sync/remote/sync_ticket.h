// How one file reaches or leaves a sync server: a ticket asked for that one file, then
// either the desktop's carrier (a large file on a fast ticket) or the landed HTTPS
// ticket transfer on the calling thread, and the transfer's failure turned into the
// SyncError kind the pass acts on.
//
//   upload_file / download_file
//     ──> POST ticket {rootId, path, direction, ifMatchVersion, ifNotExists, sizeHint}
//     ──> fast, carrier set, size >= kCarrierMinBytes ──> SyncCarrier (its result as is)
//     ──> else open_sync_ticket: Ticket::parse + a copy of the cached ServerClient whose
//         on_wait writes the busy flag and on_check the transfer's step
//         ──> ticket_https_upload (2 senders; done notice; a stopped one's DELETE)
//             ticket_https_download (2 threads; it sends the done notice)
//         ──> failure: sync_error_from_transfer
//
// No text made here holds a ticket text or its secret.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "engine/ticket/ticket.h"
#include "sync/remote/sync_client.h"
#include "sync/remote/sync_remote.h"
#include "version/server_client.h"

namespace tarlume {

// A file at or above this size on a fast ticket goes to the carrier when one is set.
inline constexpr uint64_t kCarrierMinBytes = 67'108'864;
// Part senders of an upload and copying threads of a download in process.
inline constexpr unsigned kSyncTransferThreads = 2;
// The time limit of the DELETE that cancels a stopped upload's session.
inline constexpr uint32_t kUploadCancelLimitSeconds = 30;

// The body of POST ticket; every key is always written (null for none).
struct SyncTicketRequest {
  std::string root_id;
  std::string path;
  std::string direction;  // "upload" or "download"
  std::optional<std::string> if_match_version;
  bool if_not_exists = false;
  std::optional<uint64_t> size_hint;
  bool operator==(const SyncTicketRequest&) const = default;
};

// The compact JSON body, keys in the order above. Fails: never. Thread: any.
std::string sync_ticket_body(const SyncTicketRequest& request);

struct SyncTicketReply {
  std::string ticket;  // the transfer ticket text
  bool fast = false;   // absent or null: false
  std::string id;      // absent or null: empty; read, not used
  bool operator==(const SyncTicketReply&) const = default;
};

// Reads a 2xx reply strictly (exact keys, unknown ones skipped, `ticket` required).
// Fails: the JSON reader's text (a missing `ticket`, a duplicate key, a wrong type,
// text after the object). Thread: any.
Result<SyncTicketReply> read_sync_ticket_reply(std::string_view body);

// Whether a transfer goes to the carrier: a carrier is set, the size is known and at
// least kCarrierMinBytes, and the ticket is fast. Fails: never. Thread: any.
bool goes_to_carrier(bool has_carrier, std::optional<uint64_t> size, bool fast);

// A listing's modifiedUnix in nanoseconds; none for none and for a product that does
// not fit in 64 bits. Fails: never. Thread: any.
std::optional<int64_t> modified_ns_from_unix(std::optional<int64_t> modified_unix);

// Stores a phase of the server's check ("check") or settling ("settle") as the step,
// under the information's lock. Fails: never. Thread: any.
void record_carry_phase(SharedTransferInfo& info, const StepReport& phase);

// The errno of the operating-system failure at the root of `failure`, if it is one.
// Fails: never. Thread: any.
std::optional<int> find_io_error(const Error& failure);

// The SyncError a failed in-process transfer gives, its text the failure's whole text:
// a Refused of status 507 or code "no_room"/"quota_full" QuotaFull, else 403 Forbidden,
// 404 NotFound, 409 Conflict, 426 UpgradeRequired, other statuses Other; a Mismatch
// Other; an Unreached Unreachable; an OS error EACCES/EPERM Denied, ENOSPC/EDQUOT
// DiskFull, others Other; anything else Other.
// Fails: never (it makes the failure). Thread: any.
Error sync_error_from_transfer(const Error& failure);

// The parsed ticket and this transfer's copy of the server's shared client.
struct OpenedTicket {
  Ticket ticket;
  ServerClient client;
};

// Parses `ticket_text` and copies the client of (origin, identity) from the shared
// cache (so tickets and listings share one trust and one pool of connections), its
// on_wait writing `busy` and its on_check running record_carry_phase on `info`.
// Fails: Other with the parse failure's whole text ("this does not look like a transfer
// ticket: ..."); Other with the client's failure when it cannot be made.
// Thread: any.
Result<OpenedTicket> open_sync_ticket(const SyncClient& client, std::string_view ticket_text,
                                      std::shared_ptr<std::atomic<bool>> busy,
                                      std::shared_ptr<SharedTransferInfo> info);

// POST ticket. Fails: Unreachable (no reply); check_sync_reply's kinds; Other with the
// JSON reader's text for a 2xx reply that does not read. Thread: any, blocking.
Result<SyncTicketReply> request_sync_ticket(const SyncClient& client, const SyncTicketRequest& request);

// DELETE uploads/<id as one segment> with the ticket's secret, 30 s; its outcome is
// the caller's to ignore. Fails: the request failures of the ticket API. Thread: any.
Status cancel_upload_session(const ServerClient& client, std::string_view secret, std::string_view id);

// SyncClient::upload_file: the stored file's BLAKE3, none when stopped first. The file
// read is the transfer's `source` descriptor, else `local` opened without following a
// link; its size comes from that descriptor (none: "sizeHint": null and no carrier).
// Fails: as request_sync_ticket; the carrier's SyncError; open_sync_ticket's;
// sync_error_from_transfer's. Thread: a transfer thread, blocking.
Result<std::optional<std::string>> sync_upload_file(const SyncClient& client, std::string_view root_id,
                                                    std::string_view path, const UploadCondition& condition,
                                                    const std::filesystem::path& local,
                                                    const SyncTransfer& transfer);

// SyncClient::download_file: true when the file stands whole at `destination`.
// Fails: as sync_upload_file. Thread: a transfer thread, blocking.
Result<bool> sync_download_file(const SyncClient& client, std::string_view root_id, std::string_view path,
                                const ServerFileEntry& entry, const std::filesystem::path& destination,
                                const SyncTransfer& transfer);

}  // namespace tarlume
