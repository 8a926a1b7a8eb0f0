// The client of one sync server: its origin, the device's token, the program's identity
// and the carrier slot; every call of the sync API but file carriage is one of its
// methods. The HTTPS client comes from the process's cache (client_cache.h), the token
// sent from the process's map of renewed tokens.
//
//   call ──> request (origin + /api/v1/sync/..., form-encoded query, JSON body)
//        ──> authorize_request (renewed-token map, one lock) ──> shared ServerClient
//        ──> no reply: Unreachable (listing, feed, op, report) / Other, over the cause
//            2xx: the call's strict reader (body at most kMaxJsonReplyBytes)
//            else: check_sync_reply (body at most kMaxErrorBodyBytes)
//
// Nothing here retries, logs or keeps state between calls; no failure text holds the
// token.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sync/remote/sync_carrier.h"
#include "sync/remote/sync_error.h"
#include "sync/remote/sync_records.h"
#include "sync/remote/sync_remote.h"
#include "sync/remote/sync_report.h"
#include "version/server_client.h"

namespace tarlume {

// A request's limit when the call sets none; the change feed's own.
inline constexpr uint32_t kSyncRequestLimitSeconds = 60;
inline constexpr uint32_t kChangesLimitSeconds = 15;
// Entries asked for in one listing page and in one change-feed reply.
inline constexpr uint64_t kListPageLimit = 1000;
inline constexpr uint64_t kChangesPageLimit = 500;

// Every sync path begins with it.
inline constexpr std::string_view kSyncApi = "/api/v1/sync/";

// Adds "Authorization: Bearer <token>". A token with a control byte other than tab makes
// the request fail when it is sent, unsent, as a request that cannot be built (the
// failure names the header, never its value).
// Fails: never. Thread: any.
void add_bearer_auth(HttpRequest& request, std::string_view token);

// Records that `old_token` was renewed to `new_token`: every entry that led to the old
// one now leads to the new one, so one lookup always gives the newest token.
// Fails: never. Thread: any (the map's lock).
void remember_renewed_token(std::string_view old_token, std::string_view new_token);

// The device name proposed when pairing: `raw` trimmed of white space, every trailing
// ".local" removed (case-sensitive); none when nothing is left.
// Fails: never. Thread: any.
std::optional<std::string> clean_device_name(std::string_view raw);

// Sees every request a sync client sends, just before it goes (its limit can be read and
// shortened): a test's seam, empty in the program.
// Fails: never. Thread: any; the seam is called on the requesting thread.
void set_sync_request_seam(std::function<void(HttpRequest&)> seam);

struct SyncTicketRequest;
struct SyncTicketReply;

struct SyncClient final : public SyncRemote {
  // Trimmed of Unicode white space and of every trailing "/"; case kept.
  std::string origin;
  std::string identity;
  std::optional<std::string> token;  // none for the pairing calls
  std::shared_ptr<SyncCarrier> carrier;

  // Makes the client; no request is sent and no HTTPS client is built yet (a scheme-less
  // origin is accepted, and its requests fail as requests that cannot be built).
  // Fails: "build HTTP client" over "the identity text is not a valid header value" (a
  // control byte other than tab); "a server address starts https://; plain http would
  // send this computer's sync token in the clear" (http:// to a host that is no
  // loopback name). Thread: any.
  static Result<SyncClient> make(std::string_view origin, std::optional<std::string> token,
                                 std::string_view identity);

  // `request` with the Authorization header of the newest token this client's token was
  // renewed to (its own when never renewed); unchanged without a token.
  // Fails: never. Thread: any.
  HttpRequest authorize_request(HttpRequest request) const;

  // One page of the listing of `path`: GET list?root_id&path&recursive&limit[&after].
  // Fails: Unreachable (no reply, over the HTTPS client's failure); check_sync_reply's
  // kinds; Other with the JSON reader's text for a 2xx body that is no ServerListPage.
  // Thread: any, blocking.
  Result<ServerListPage> list_page(std::string_view root_id, std::string_view path, bool recursive,
                                   const std::optional<std::string>& after, uint64_t limit) const;

  // The folders directly inside `path` from every page, stably sorted by their full
  // lower-case path (byte order).
  // Fails: the first failing page's; Other "the server repeated its listing cursor" when
  // a `next` already sent in this listing comes back. Thread: any, blocking.
  Result<std::vector<ServerFileEntry>> list_dir(std::string_view root_id, std::string_view path) const;

  // The `usage` of one page of limit 1. Fails: as list_page. Thread: any, blocking.
  Result<std::optional<ServerUsage>> fetch_usage(std::string_view root_id, std::string_view path) const;

  // list_page recursive, 1000 a page. Fails: as list_page. Thread: any, blocking.
  Result<ServerListPage> list_tree_page(std::string_view root_id, std::string_view path,
                                        const std::optional<std::string>& after) const override;

  // GET changes?root_id&path&since&wait_secs=0&limit=500 within 15 s.
  // Fails: as list_page, for a ChangesPage. Thread: any, blocking.
  Result<ChangesPage> get_changes(std::string_view root_id, std::string_view path, int64_t since) const override;

  // POST op with all six keys; the reply's headSeq, 0 when it has none (a 2xx never fails).
  // Fails: Unreachable; check_sync_reply's kinds. Thread: any, blocking.
  Result<int64_t> post_op(const SyncOp& op) const override;

  // POST report; the 2xx reply's body is not read.
  // Fails: Unreachable; check_sync_reply's kinds. Thread: any, blocking.
  Status post_report(const SyncReport& report) const override;

  // POST ticket for one file (sync_ticket.h). Fails: Unreachable; check_sync_reply's
  // kinds; Other for a 2xx reply that does not read. Thread: any, blocking.
  Result<SyncTicketReply> request_ticket(const SyncTicketRequest& request) const;

  // One file each way with a ticket of its own, through the carrier or in process
  // (sync_ticket.h's sync_upload_file and sync_download_file).
  // Fails: as those. Thread: a transfer thread, blocking.
  Result<std::optional<std::string>> upload_file(std::string_view root_id, std::string_view path,
                                                 const UploadCondition& condition,
                                                 const std::filesystem::path& local,
                                                 const SyncTransfer& transfer) const override;
  Result<bool> download_file(std::string_view root_id, std::string_view path, const ServerFileEntry& entry,
                             const std::filesystem::path& destination, const SyncTransfer& transfer) const override;

  // POST checksums {"rootId","path"}: the server starts recomputing the checksums of
  // every file under `path`.
  // Fails: Other (no reply, over the HTTPS client's failure; a 2xx body that is no
  // ChecksumJobInfo, with the JSON reader's text); check_sync_reply's kinds.
  // Thread: any, blocking.
  Result<ChecksumJobInfo> start_checksum_job(std::string_view root_id, std::string_view path) const;

  // GET checksums/<id>, the id one escaped path segment, so that no id a server hands
  // out (".." or "../self") reaches another endpoint.
  // Fails: as start_checksum_job (NotFound for an unknown job). Thread: any, blocking.
  Result<ChecksumJobInfo> get_checksum_job(std::string_view job_id) const;

  // DELETE checksums/<id> (escaped as above); the reply, or its absence, is dropped.
  // Fails: never. Thread: any, blocking.
  void cancel_checksum_job(std::string_view job_id) const;

  // DELETE self: this device leaves the server. 401 is success too (the token was
  // already withdrawn).
  // Fails: Other (no reply); check_sync_reply's kinds for any other refusal.
  // Thread: any, blocking.
  Status disconnect_device() const;

  // The reply of one request of this client, its body bounded as the diagram says.
  struct Reply {
    uint16_t status = 0;
    std::string body;
    Status body_status;  // how reading a 2xx body ended
  };
  // Sends `request` (target under kSyncApi) through the cache and the seam, with the
  // default limit unless it has one; `no_reply` is the kind of a request that got no
  // reply. A status outside 200..299 is no failure here.
  // Fails: `no_reply` over the failure (its whole text). Thread: any, blocking.
  Result<Reply> send(HttpRequest request, SyncErrorKind no_reply) const;
};

}  // namespace tarlume
