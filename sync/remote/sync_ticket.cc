/*
 * Moves one file to or from a sync server by first asking for a ticket and then spending it,
 * either through the client's carrier or by an HTTPS transfer on the calling thread. Upload and
 * download share the ticket request, the carrier choice, the opening of the ticket and the mapping
 * of failures to SyncError kinds. The ticket request needs the file's size, so an upload settles
 * its descriptor before it asks. A stop is not an error here: it comes back as an empty or false
 * result.
 */
#include "sync/remote/sync_ticket.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/json_write.h"
#include "base/refused.h"
#include "base/url_segment.h"
#include "receive/api/request_error.h"
#include "receive/api/ticket_request.h"
#include "receive/api/ticket_types.h"
#include "receive/download/ticket_download.h"
#include "receive/upload/ticket_upload.h"
#include "sync/remote/client_cache.h"
#include "sync/remote/sync_error.h"

namespace tarlume {
namespace {

// The reply as read: null and absent alike for the optional keys.
struct TicketReplyFields {
  // Must be present in the reply. The two below are optionals only while reading, so that null and
  // absent can both become a default in read_sync_ticket_reply.
  std::string ticket;
  std::optional<bool> fast;
  std::optional<std::string> id;
};
void json_fields(json::Fields& f, TicketReplyFields& r) {
  f.name("SyncTicketReply");
  f.required("ticket", r.ticket);
  f.optional("fast", r.fast);
  f.optional("id", r.id);
}

// Keeps the cause's text as the message and passes the cause along.
Error other(const Error& cause) { return sync_error(SyncErrorKind::Other, cause.text(), cause); }

// The descriptor an upload reads: the pass's, else the path opened without following a
// link (a link there is refused with ELOOP, and the upload reports it).
struct UploadSource {
  // Holds a descriptor only when it was opened here; fd is the number to read from in either case.
  // Closing follows own, so a descriptor borrowed from the pass is left open for its owner.
  UniqueFd own;
  int fd = -1;
  std::optional<Error> failure;
};
UploadSource upload_source(const std::filesystem::path& local, const SyncTransfer& transfer) {
  UploadSource s;
  // Preferred over the path, which could name another file by now. The descriptor is only
  // borrowed, so transfer.source must stay open until the upload ends.
  if (transfer.source && transfer.source->valid()) {
    s.fd = transfer.source->get();
    return s;
  }
  // O_NOFOLLOW concerns the last component only; links in the parent folders are still followed.
  s.own.reset(::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!s.own) {
    // The OS error is picked up before the message is built, as later calls may overwrite errno.
    s.failure = Error::last_os().context("cannot read " + local.string());
    return s;
  }
  s.fd = s.own.get();
  return s;
}

std::optional<uint64_t> size_of(int fd) {
  struct stat st {};
  // Only a regular file has a size that tells its length. A failed open (fd -1), a failed fstat, a
  // directory or a pipe gives none, which becomes a null sizeHint and rules out the carrier.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

std::string sync_ticket_body(const SyncTicketRequest& r) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.field("rootId", r.root_id).field("path", r.path).field("direction", r.direction);
  w.field("ifMatchVersion", r.if_match_version).field("ifNotExists", r.if_not_exists);
  w.field("sizeHint", r.size_hint);
  w.end_object();
  return body;
}

Result<SyncTicketReply> read_sync_ticket_reply(std::string_view body) {
  TicketReplyFields fields;
  TL_TRY(json::read(body, fields));
  return SyncTicketReply{std::move(fields.ticket), fields.fast.value_or(false), fields.id.value_or("")};
}

bool goes_to_carrier(bool has_carrier, std::optional<uint64_t> size, bool fast) {
  // size is tested before it is dereferenced. On a fast ticket 67,108,864 bytes qualifies and
  // 67,108,863 does not.
  return has_carrier && fast && size && *size >= kCarrierMinBytes;
}

std::optional<int64_t> modified_ns_from_unix(std::optional<int64_t> modified_unix) {
  constexpr int64_t kNsPerSecond = 1'000'000'000;
  if (!modified_unix) return std::nullopt;
  int64_t ns = 0;
  // Checked because signed overflow is undefined. 9,223,372,036 seconds still fits in 64 bits,
  // while 9,223,372,037 does not and gives none. Times before 1970 work too: -1 becomes
  // -1,000,000,000.
  if (__builtin_mul_overflow(*modified_unix, kNsPerSecond, &ns)) return std::nullopt;
  return ns;
}

void record_carry_phase(SharedTransferInfo& info, const StepReport& phase) {
  // The name and both counts are replaced together under the lock, so a reader holding it never
  // sees one phase's name with another's numbers.
  const std::lock_guard lock(info.mu);
  info.info.step = TransferStep{phase.kind == StepKind::Settle ? "settle" : "check", phase.done, phase.total};
}

std::optional<int> find_io_error(const Error& failure) {
  if (const OsFault* os = failure.find<OsFault>()) return os->code();
  return std::nullopt;
}

Error sync_error_from_transfer(const Error& failure) {
  const std::string text = failure.text();
  // The order of these tests decides the kind when a failure carries several causes: a server's
  // refusal first, then Mismatch, then Unreached, and the errno last. A connection failure that
  // also holds EACCES is therefore Unreachable, not Denied.
  if (const Refused* refused = failure.find<Refused>()) {
    const uint16_t status = refused->status();
    const std::string& code = refused->code();
    // Comes before the switch so that the code outranks the status: a 403 with code "quota_full"
    // is QuotaFull, not Forbidden.
    if (status == 507 || code == "no_room" || code == "quota_full") {
      return sync_error(SyncErrorKind::QuotaFull, text, failure);
    }
    switch (status) {
      case 403: return sync_error(SyncErrorKind::Forbidden, text, failure);
      case 404: return sync_error(SyncErrorKind::NotFound, "", failure);
      case 409: return sync_error(SyncErrorKind::Conflict, text, failure);
      case 426: return sync_error(SyncErrorKind::UpgradeRequired, text, failure);
      default: return sync_error(SyncErrorKind::Other, text, failure);
    }
  }
  if (failure.holds<Mismatch>()) return sync_error(SyncErrorKind::Other, text, failure);
  if (failure.holds<Unreached>()) return sync_error(SyncErrorKind::Unreachable, text, failure);
  if (const std::optional<int> code = find_io_error(failure)) {
    if (*code == EACCES || *code == EPERM) return sync_error(SyncErrorKind::Denied, text, failure);
    if (*code == ENOSPC || *code == EDQUOT) return sync_error(SyncErrorKind::DiskFull, text, failure);
  }
  return sync_error(SyncErrorKind::Other, text, failure);
}

Result<OpenedTicket> open_sync_ticket(const SyncClient& client, std::string_view ticket_text,
                                      std::shared_ptr<std::atomic<bool>> busy,
                                      std::shared_ptr<SharedTransferInfo> info) {
  // Parsed first, so a malformed ticket fails before a client is looked up or made.
  Result<Ticket> ticket = Ticket::parse(ticket_text);
  if (!ticket.ok()) return other(ticket.error());
  Result<ServerClient> shared = shared_server_client(client.origin, client.identity);
  if (!shared.ok()) return other(shared.error());
  OpenedTicket opened{*std::move(ticket), *std::move(shared)};
  // The hooks are set on this transfer's own client. Each captures its shared pointer, so the flag
  // and the information live as long as the hook does; a null pointer makes the hook do nothing.
  // Relaxed order is enough because the flag publishes no other data.
  opened.client.on_wait = std::make_shared<const std::function<void(bool)>>([busy = std::move(busy)](bool waiting) {
    if (busy) busy->store(waiting, std::memory_order_relaxed);
  });
  opened.client.on_check =
      std::make_shared<const std::function<void(const StepReport&)>>([info = std::move(info)](const StepReport& r) {
        if (info) record_carry_phase(*info, r);
      });
  return opened;
}

Result<SyncTicketReply> request_sync_ticket(const SyncClient& client, const SyncTicketRequest& request) {
  HttpRequest r;
  r.method = "POST";
  r.target = std::string(kSyncApi) + "ticket";
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = sync_ticket_body(request);
  TL_ASSIGN(SyncClient::Reply reply, client.send(std::move(r), SyncErrorKind::Unreachable));
  // Any status outside 200 to 299 is judged by check_sync_reply, before the body's own status is
  // looked at.
  if (reply.status < 200 || reply.status > 299) {
    return Error::make<SyncError>(check_sync_reply(reply.status, reply.body));
  }
  // Tested before parsing, so a body that failed to arrive is reported as that failure and not as
  // bad JSON.
  if (!reply.body_status.ok()) return other(reply.body_status.error());
  Result<SyncTicketReply> read = read_sync_ticket_reply(reply.body);
  if (!read.ok()) return other(read.error());
  return read;
}

Status cancel_upload_session(const ServerClient& client, std::string_view secret, std::string_view id) {
  HttpRequest request;
  request.method = "DELETE";
  // The id comes from the server, so it is encoded as one segment; a "/" in it would otherwise
  // change which path is deleted.
  request.target = std::string(kTicketApi) + "uploads/" + url_path_segment(id);
  add_ticket_header(request, secret);
  request.time_limit_s = kUploadCancelLimitSeconds;
  TL_ASSIGN(const HttpReply reply, ticket_send(client, request));
  TL_TRY(ticket_read_reply(client, reply));
  return {};
}

Result<std::optional<std::string>> sync_upload_file(const SyncClient& client, std::string_view root_id,
                                                    std::string_view path, const UploadCondition& condition,
                                                    const std::filesystem::path& local,
                                                    const SyncTransfer& transfer) {
  // Must live until the upload returns, since it may own the descriptor being read. A failed open
  // is held back until line-by-line setup below has opened the ticket; having no size, it cannot
  // take the carrier route.
  UploadSource source = upload_source(local, transfer);
  const std::optional<uint64_t> size = size_of(source.fd);
  TL_ASSIGN(const SyncTicketReply reply,
            request_sync_ticket(client, {std::string(root_id), std::string(path), "upload",
                                         condition.if_match_version, condition.if_not_exists, size}));
  // The pointer test guards the call inside, which is why goes_to_carrier is simply passed true.
  if (client.carrier && goes_to_carrier(true, size, reply.fast)) {
    return client.carrier->carry_upload(client.origin, reply.ticket, local, transfer);
  }
  TL_ASSIGN(const OpenedTicket opened, open_sync_ticket(client, reply.ticket, transfer.busy, transfer.info));
  // Goes through the same mapping as a transfer failure, so a file without read permission ends as
  // Denied.
  if (source.failure) return sync_error_from_transfer(*source.failure);

  UploadHook hook;
  hook.stop = transfer.stop;
  hook.counter = std::make_shared<std::atomic<uint64_t>>(0);
  hook.progress = transfer.throttle_progress;
  std::atomic<uint64_t> done{0};
  UploadOptions options;
  // The bytes are read from this descriptor, the same one whose size was sent as sizeHint.
  options.fd = source.fd;
  const ChosenFile file{"", local};
  Result<UploadResult> sent = ticket_https_upload(opened.client, opened.ticket.s, file, kSyncTransferThreads,
                                                  transfer.stop, done, {}, hook, options);
  if (!sent.ok()) return sync_error_from_transfer(sent.error());
  if (sent->complete) {
    (void)ticket_report_done(opened.client, opened.ticket.s);
    // The outcome of the done notice is dropped: the file is already stored, and a lost notice
    // must not turn that into a failure.
    return std::optional<std::string>(sent->blake3);
  }
  // Stopped: the session is cancelled so the next attempt starts afresh.
  (void)cancel_upload_session(opened.client, opened.ticket.s, sent->id);
  // A successful Result holding an empty optional, which tells the caller "stopped" apart from an
  // error. A failed cancel above does not change it.
  return std::optional<std::string>();
}

Result<bool> sync_download_file(const SyncClient& client, std::string_view root_id, std::string_view path,
                                const ServerFileEntry& entry, const std::filesystem::path& destination,
                                const SyncTransfer& transfer) {
  // The listing supplies the version and the size, so the ticket is asked for the version that was
  // listed and no local file is opened first.
  TL_ASSIGN(const SyncTicketReply reply,
            request_sync_ticket(client, {std::string(root_id), std::string(path), "download", entry.version, false,
                                         entry.size}));
  if (client.carrier && goes_to_carrier(true, entry.size, reply.fast)) {
    return client.carrier->carry_download(client.origin, reply.ticket, destination, entry.size, transfer);
  }
  TL_ASSIGN(const OpenedTicket opened, open_sync_ticket(client, reply.ticket, transfer.busy, transfer.info));
  const DownloadItem item{modified_ns_from_unix(entry.modified_unix), "", destination, entry.size};
  DownloadOptions options;
  options.threads = kSyncTransferThreads;
  options.stop = transfer.stop.get();
  // Either the pointer or the callable behind it may be empty; the option then keeps its default.
  if (transfer.throttle_progress && *transfer.throttle_progress) options.progress = *transfer.throttle_progress;
  // Passed as a span of one item, so item has to outlive this call.
  Result<DownloadResult> got = ticket_https_download(opened.client, opened.ticket.s, {&item, 1}, options);
  if (!got.ok()) return sync_error_from_transfer(got.error());
  // False without an error means the download ended early, as after a stop.
  return got->complete;
}

}  // namespace tarlume
