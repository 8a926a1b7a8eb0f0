/*
 * Turns calls on a sync server into HTTP requests and their replies into records or SyncErrors.
 * Each request built here goes through send(), which adds the newest token, runs the seam, takes
 * the shared client and gathers a bounded body; the caller then judges the status, mostly through
 * read_reply. File transfers and tickets are handed on to the ticket functions together with this
 * client. Two process-wide states, the renewed tokens and the seam, sit behind a mutex each, so a
 * token renewed through one client reaches the others at their next request.
 */
#include "sync/remote/sync_client.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/form_urlencode.h"
#include "base/json_write.h"
#include "base/unicode_case.h"
#include "base/unicode_space.h"
#include "base/url_segment.h"
#include "receive/api/bounds.h"
#include "sync/remote/client_cache.h"
#include "sync/remote/sync_ticket.h"

namespace tarlume {
namespace {

// A client keeps the token it was made with, so this map is what lets it go on after a renewal. No
// value may be an outdated token, because authorize_request looks up once and follows no chain.
struct RenewedTokens {
  std::mutex mu;
  std::unordered_map<std::string, std::string> newest;  // old token -> current token
};

RenewedTokens& renewed_tokens() {
  static RenewedTokens r;
  return r;
}

// The function is held by shared pointer so that a request can copy it under the lock and call it
// afterwards; replacing it meanwhile does not destroy the one being run.
struct Seam {
  std::mutex mu;
  std::shared_ptr<const std::function<void(HttpRequest&)>> fn;
};

Seam& seam() {
  static Seam s;
  return s;
}

// Gathers a reply's body: a 2xx one up to kMaxJsonReplyBytes (more fails it), a refusal's
// first kMaxErrorBodyBytes (the rest is not read).
class BoundedBody final : public BodyReceiver {
 public:
  // Must come before data(): the limit is 0 until the status has chosen one, and any byte would be
  // over it.
  Status head(const HttpReply& reply) override {
    success_ = reply.status >= 200 && reply.status <= 299;
    limit_ = success_ ? kMaxJsonReplyBytes : kMaxErrorBodyBytes;
    return {};
  }
  Status data(std::span<const uint8_t> bytes) override {
    // Cannot wrap, since no branch below lets body_ grow past limit_.
    const uint64_t room = limit_ - body_.size();
    if (bytes.size() > room) {
      // An oversized success fails outright, as a cut record could not be read. An oversized
      // refusal keeps the bytes that fit and sets truncated_, by which send() tells this
      // deliberate stop from a connection that broke.
      if (success_) return Error::msg("the reply's body is larger than " + std::to_string(limit_) + " bytes");
      body_.append(reinterpret_cast<const char*>(bytes.data()), room);
      truncated_ = true;
      return Error::msg("the refusal's body is longer than " + std::to_string(limit_) + " bytes");
    }
    body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  std::string& body() { return body_; }
  bool truncated() const { return truncated_; }

 private:
  bool success_ = false;
  bool truncated_ = false;
  uint64_t limit_ = 0;
  std::string body_;
};

// The cursor is added only when there is one; a listing starts without it. It is escaped
// separately because the fixed pairs are already encoded by then.
std::string list_target(std::string_view root_id, std::string_view path, bool recursive,
                        const std::optional<std::string>& after, uint64_t limit) {
  std::string t(kSyncApi);
  t += "list?";
  const std::string limit_text = std::to_string(limit);
  t += form_urlencode({{"root_id", root_id}, {"path", path}, {"recursive", recursive ? "true" : "false"},
                       {"limit", limit_text}});
  if (after) {
    t += "&after=";
    append_form_escaped(t, *after);
  }
  return t;
}

// A 2xx reply read as a record, or the refusal's SyncError.
template <class T>
Result<T> read_reply(Result<SyncClient::Reply> sent, Result<T> (*reader)(std::string_view)) {
  TL_ASSIGN(SyncClient::Reply reply, std::move(sent));
  // The status is judged before the body, so a refusal whose body was lost still gives the error
  // for its status rather than a reading error.
  if (reply.status < 200 || reply.status > 299) {
    return Error::make<SyncError>(check_sync_reply(reply.status, reply.body));
  }
  // A success whose body did not arrive whole is never handed to the reader, which could otherwise
  // see part of a record.
  if (!reply.body_status.ok()) {
    const Error& e = reply.body_status.error();
    return sync_error(SyncErrorKind::Other, e.text(), e);
  }
  Result<T> read = reader(reply.body);
  if (!read.ok()) return sync_error(SyncErrorKind::Other, read.error().text());
  return read;
}

HttpRequest checksum_job_request(std::string method, std::string_view job_id) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::string(kSyncApi) + "checksums/" + url_path_segment(job_id);
  return r;
}

}  // namespace

void add_bearer_auth(HttpRequest& request, std::string_view token) {
  request.headers.push_back({"Authorization", "Bearer " + std::string(token)});
}

// Keeps every known token one step from the current one. After A is renewed to B the map holds A
// to B; when B is renewed to C, the loop turns that into A to C and the insert adds B to C.
// Without the loop a client still holding A would send the outdated B.
void remember_renewed_token(std::string_view old_token, std::string_view new_token) {
  RenewedTokens& r = renewed_tokens();
  const std::lock_guard lock(r.mu);
  for (auto& [key, value] : r.newest) {
    if (value == old_token) value = std::string(new_token);
  }
  r.newest.insert_or_assign(std::string(old_token), std::string(new_token));
}

// Trimming comes first so that trailing space cannot hide the suffix: " desk.local " gives "desk".
// A name of nothing but space or ".local" gives none.
std::optional<std::string> clean_device_name(std::string_view raw) {
  std::string_view name = trim_unicode_space(raw);
  while (name.ends_with(".local")) name.remove_suffix(6);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// An empty function clears the seam. Requests that already copied the old one still run it.
void set_sync_request_seam(std::function<void(HttpRequest&)> fn) {
  Seam& s = seam();
  const std::lock_guard lock(s.mu);
  s.fn = fn ? std::make_shared<const std::function<void(HttpRequest&)>>(std::move(fn)) : nullptr;
}

Result<SyncClient> SyncClient::make(std::string_view origin, std::optional<std::string> token,
                                    std::string_view identity) {
  for (char ch : identity) {
    // Compared as unsigned, so bytes from 0x80 up, as in UTF-8 text, pass; with a signed char they
    // would be negative and count as control characters.
    const auto b = static_cast<uint8_t>(ch);
    if ((b < 0x20 && b != '\t') || b == 0x7f) {
      return Error::msg("the identity text is not a valid header value").context("build HTTP client");
    }
  }
  std::string_view o = trim_unicode_space(origin);
  while (o.ends_with('/')) o.remove_suffix(1);
  if (o.size() >= 7 && starts_with_ascii_nocase(o, "http://") && !origin_host_is_loopback(o.substr(7))) {
    return Error::msg("a server address starts https://; plain http would send this computer's sync token in the clear");
  }
  SyncClient c;
  c.origin = std::string(o);
  c.identity = std::string(identity);
  c.token = std::move(token);
  return c;
}

// Looks up by the token the client was made with, at each request, so a renewal needs no change to
// existing clients. A token that was never renewed is sent as it is, and a client without one
// sends no Authorization header.
HttpRequest SyncClient::authorize_request(HttpRequest request) const {
  if (!token) return request;
  RenewedTokens& r = renewed_tokens();
  const std::lock_guard lock(r.mu);
  const auto it = r.newest.find(*token);
  add_bearer_auth(request, it == r.newest.end() ? *token : it->second);
  return request;
}

// Any reply, refusals included, comes back as a Reply, so callers must check its status. An error
// here means that no reply was had, and no_reply is the kind it gets.
Result<SyncClient::Reply> SyncClient::send(HttpRequest request, SyncErrorKind no_reply) const {
  // Only a default: get_changes sets its own limit beforehand.
  if (!request.time_limit_s) request.time_limit_s = kSyncRequestLimitSeconds;
  request = authorize_request(std::move(request));
  std::shared_ptr<const std::function<void(HttpRequest&)>> fn;
  {
    Seam& s = seam();
    const std::lock_guard lock(s.mu);
    fn = s.fn;
  }
  // Called after the token is added, so the seam sees the request as it will be sent and may alter
  // it, and outside the lock, so it may itself call set_sync_request_seam without deadlock.
  if (fn) (*fn)(request);
  // Asked for at each request instead of being kept in the SyncClient, so that a change of the
  // trusted certificates takes effect at the next request.
  Result<ServerClient> http = shared_server_client(origin, identity);
  if (!http.ok()) {
    const Error e = std::move(http).error().context("the request to " + origin + " cannot be built");
    return sync_error(no_reply, e.text(), e);
  }
  BoundedBody body;
  Result<HttpReply> sent = http->send(request, body);
  if (!sent.ok()) {
    const Error& e = sent.error();
    return sync_error(no_reply, e.text(), e);
  }
  Reply reply;
  reply.status = sent->status;
  reply.body = std::move(body.body());
  // A refusal cut at its bound is read from what came; one whose body broke off counts
  // as empty, as does any body that could not be read.
  if (!body.truncated()) reply.body_status = std::move(sent->body_status);
  if (!reply.body_status.ok() && (reply.status < 200 || reply.status > 299)) reply.body.clear();
  return reply;
}

Result<ServerListPage> SyncClient::list_page(std::string_view root_id, std::string_view path, bool recursive,
                                             const std::optional<std::string>& after, uint64_t limit) const {
  HttpRequest r;
  r.target = list_target(root_id, path, recursive, after, limit);
  return read_reply<ServerListPage>(send(std::move(r), SyncErrorKind::Unreachable), &read_list_page);
}

// Follows the cursor through all pages, keeps the folders and sorts them once at the end. A
// failure on any page fails the whole call; no partial list is returned.
Result<std::vector<ServerFileEntry>> SyncClient::list_dir(std::string_view root_id, std::string_view path) const {
  std::vector<ServerFileEntry> folders;
  std::set<std::string, std::less<>> sent;
  std::optional<std::string> cursor;
  for (;;) {
    TL_ASSIGN(ServerListPage page, list_page(root_id, path, false, cursor, kListPageLimit));
    for (ServerFileEntry& e : page.entries) {
      if (e.kind == "folder") folders.push_back(std::move(e));
    }
    if (!page.next) break;
    // Without this a server that hands back a cursor already followed would be listed
    // forever: the listing has no cancel.
    if (!sent.insert(*page.next).second) {
      return sync_error(SyncErrorKind::Other, "the server repeated its listing cursor");
    }
    cursor = std::move(page.next);
  }
  // Each path is lowered once here rather than at every comparison. Folders "b" and "A" give the
  // keys ("b", 0) and ("a", 1), which sort to "A", "b".
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(folders.size());
  for (size_t i = 0; i < folders.size(); ++i) keys.emplace_back(unicode_lower(folders[i].path), i);
  // Stable, so paths that differ only in case keep the order in which the server listed them.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ServerFileEntry> sorted;
  sorted.reserve(folders.size());
  // Each index occurs once in keys, so no entry is moved from twice.
  for (const auto& k : keys) sorted.push_back(std::move(folders[k.second]));
  return sorted;
}

// The usage comes along with a listing page, so a page of at most one entry is asked for and its
// entries are dropped.
Result<std::optional<ServerUsage>> SyncClient::fetch_usage(std::string_view root_id, std::string_view path) const {
  TL_ASSIGN(ServerListPage page, list_page(root_id, path, false, std::nullopt, 1));
  return std::move(page.usage);
}

// Fetches a single page; to go on, the caller passes that page's next back as after.
Result<ServerListPage> SyncClient::list_tree_page(std::string_view root_id, std::string_view path,
                                                  const std::optional<std::string>& after) const {
  return list_page(root_id, path, true, after, kListPageLimit);
}

Result<ChangesPage> SyncClient::get_changes(std::string_view root_id, std::string_view path, int64_t since) const {
  HttpRequest r;
  const std::string since_text = std::to_string(since);
  const std::string limit_text = std::to_string(kChangesPageLimit);
  r.target = std::string(kSyncApi) + "changes?" +
             form_urlencode({{"root_id", root_id}, {"path", path}, {"since", since_text}, {"wait_secs", "0"},
                             {"limit", limit_text}});
  r.time_limit_s = kChangesLimitSeconds;
  return read_reply<ChangesPage>(send(std::move(r), SyncErrorKind::Unreachable), &read_changes_page);
}

// Does not use read_reply, which would fail a success with an unreadable body. Here the server has
// already accepted the operation, so only the position is lost.
Result<int64_t> SyncClient::post_op(const SyncOp& op) const {
  HttpRequest r;
  r.method = "POST";
  r.target = std::string(kSyncApi) + "op";
  r.headers.push_back({"Content-Type", "application/json"});
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.field("op", op.op).field("rootId", op.root_id).field("path", op.path).field("toPath", op.to_path);
  w.field("ifMatchVersion", op.if_match_version).field("ifUnchangedSince", op.if_unchanged_since);
  w.end_object();
  r.body = std::move(body);
  TL_ASSIGN(Reply reply, send(std::move(r), SyncErrorKind::Unreachable));
  if (reply.status < 200 || reply.status > 299) {
    return Error::make<SyncError>(check_sync_reply(reply.status, reply.body));
  }
  // An unreadable body counts as empty: position 0.
  return reply.body_status.ok() ? read_op_head_seq(reply.body) : 0;
}

Status SyncClient::post_report(const SyncReport& report) const {
  HttpRequest r;
  r.method = "POST";
  r.target = std::string(kSyncApi) + "report";
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = sync_report_json(report);
  TL_ASSIGN(Reply reply, send(std::move(r), SyncErrorKind::Unreachable));
  if (reply.status < 200 || reply.status > 299) {
    return Error::make<SyncError>(check_sync_reply(reply.status, reply.body));
  }
  // The body of an accepted report is not looked at, not even when it failed to arrive.
  return {};
}

Result<SyncTicketReply> SyncClient::request_ticket(const SyncTicketRequest& request) const {
  return request_sync_ticket(*this, request);
}

Result<std::optional<std::string>> SyncClient::upload_file(std::string_view root_id, std::string_view path,
                                                           const UploadCondition& condition,
                                                           const std::filesystem::path& local,
                                                           const SyncTransfer& transfer) const {
  return sync_upload_file(*this, root_id, path, condition, local, transfer);
}

Result<bool> SyncClient::download_file(std::string_view root_id, std::string_view path, const ServerFileEntry& entry,
                                       const std::filesystem::path& destination,
                                       const SyncTransfer& transfer) const {
  return sync_download_file(*this, root_id, path, entry, destination, transfer);
}

Result<ChecksumJobInfo> SyncClient::start_checksum_job(std::string_view root_id, std::string_view path) const {
  HttpRequest r;
  r.method = "POST";
  r.target = std::string(kSyncApi) + "checksums";
  r.headers.push_back({"Content-Type", "application/json"});
  std::string body;
  json::Writer(body).begin_object().field("rootId", root_id).field("path", path).end_object();
  r.body = std::move(body);
  // Checksum calls report a missing reply as Other, where listings, changes, operations and
  // reports give Unreachable.
  return read_reply<ChecksumJobInfo>(send(std::move(r), SyncErrorKind::Other), &read_checksum_job);
}

Result<ChecksumJobInfo> SyncClient::get_checksum_job(std::string_view job_id) const {
  return read_reply<ChecksumJobInfo>(send(checksum_job_request("GET", job_id), SyncErrorKind::Other),
                                     &read_checksum_job);
}

// Best effort: the result is dropped, so the caller does not learn whether the server was reached
// or refused.
void SyncClient::cancel_checksum_job(std::string_view job_id) const {
  (void)send(checksum_job_request("DELETE", job_id), SyncErrorKind::Other);
}

Status SyncClient::disconnect_device() const {
  HttpRequest r;
  r.method = "DELETE";
  r.target = std::string(kSyncApi) + "self";
  TL_ASSIGN(Reply reply, send(std::move(r), SyncErrorKind::Other));
  // A 401 counts as done, since the server no longer accepts this device's token and there is
  // nothing left to disconnect. Other refusals are errors.
  if ((reply.status >= 200 && reply.status <= 299) || reply.status == 401) return {};
  return Error::make<SyncError>(check_sync_reply(reply.status, reply.body));
}

}  // namespace tarlume
