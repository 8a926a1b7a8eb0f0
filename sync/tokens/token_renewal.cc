/*
 * Renews one server's token in three stages: pick the old token under the store lock, ask the
 * server with that lock released, then lock and read the file again to record the outcome. Where
 * it can be taken, the renewal lock spans all three, so two renewals do not send the same token at
 * once. RenewReply carries the outcome from the second stage to the third. Separately,
 * check_token_readable mirrors whether a token can be read into the problem rows.
 */
#include "sync/tokens/token_renewal.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>

#include "sync/remote/sync_client.h"
#include "sync/store/problem_rows.h"
#include "sync/tokens/pairing_records.h"

namespace tarlume {
namespace {

Error as_other(const Error& e) { return sync_error(SyncErrorKind::Other, e.text()); }

// What the renewal request gave: a new token, a server that does not renew (404, 405),
// or a failure.
struct RenewReply {
  // At most one of the two is set; both empty means 404 or 405.
  std::optional<RenewedToken> renewed;
  std::optional<Error> failure;
};

RenewReply request_renewal(const SyncClient& client, std::string_view old_token) {
  HttpRequest r;
  r.method = "POST";
  r.target = std::string(kSyncApi) + "token";
  r.time_limit_s = kRenewLimitSeconds;
  // Empty, yet sent with its length: some servers refuse a POST without one.
  r.body = std::string();
  // The old token itself, not the newest the map knows: this renews that token.
  add_bearer_auth(r, old_token);
  Result<SyncClient::Reply> sent = client.send(std::move(r), SyncErrorKind::Other);
  if (!sent.ok()) return {std::nullopt, std::move(sent).error()};
  const SyncClient::Reply& reply = *sent;
  if (reply.status == 404 || reply.status == 405) return {};
  if (reply.status < 200 || reply.status > 299) {
    return {std::nullopt, Error::make<SyncError>(check_sync_reply(reply.status, reply.body))};
  }
  if (!reply.body_status.ok()) return {std::nullopt, as_other(reply.body_status.error())};
  Result<RenewedToken> read = read_renewed_token(reply.body);
  if (!read.ok()) return {std::nullopt, as_other(read.error())};
  return {std::move(read).value(), std::nullopt};
}

}  // namespace

Status renew_token(TokenStore& store, std::string_view server_id, std::string_view origin, std::string_view identity,
                   bool forced) {
  // Due times count from here, not from the reply: a start of 1000 and 3600 seconds give 4600 even
  // if the request took 20.
  const uint64_t start = store.clock.unix_secs();
  const std::string id(server_id);

  std::optional<UniqueFd> renew_lock = store.open_lock_file("renew");
  if (renew_lock) {
    int rc = 0;
    do {
      rc = ::flock(renew_lock->get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    // Just a busy lock ends the call, as success; without a lock file, or on another flock error,
    // the renewal goes on without this lock.
    if (rc != 0 && errno == EWOULDBLOCK) return {};
  }

  std::string old_token;
  {
    TokenLock held = store.lock();
    Result<TokenFile> file = TokenFile::read(store);
    if (!file.ok()) return as_other(file.error());
    if (!forced) {
      const auto due = file->renew_due.find(id);
      // A server without an entry is due, and so is one whose time has just come: with 1300
      // stored, 1299 returns and 1300 goes on.
      if (due != file->renew_due.end() && start < due->second) return {};
    }
    Result<std::optional<std::string>> token = store.lookup_token(*file, server_id);
    if (!token.ok()) return as_other(token.error());
    if (!*token) return {};
    old_token = std::move(**token);
  }

  Result<SyncClient> client = SyncClient::make(origin, old_token, identity);
  if (!client.ok()) return as_other(client.error());
  RenewReply reply = request_renewal(*client, old_token);

  // The file may have changed during the request, so the first copy must not be written back.
  TokenLock held = store.lock();
  Result<TokenFile> file = TokenFile::read(store);
  if (!file.ok()) return as_other(file.error());
  if (reply.failure) {
    // Kinds other than Other leave the schedule alone, so a due token stays due; Other waits 300
    // seconds.
    if (sync_error_kind(*reply.failure) != SyncErrorKind::Other) return std::move(*reply.failure);
    file->renew_due[id] = start + kRenewRetrySeconds;
    if (Status written = TokenFile::write(store, *file); !written.ok()) return as_other(written.error());
    return std::move(*reply.failure);
  }
  Result<std::optional<std::string>> now_token = store.lookup_token(*file, server_id);
  if (!now_token.ok()) return as_other(now_token.error());
  // Renewed, replaced or removed meanwhile: that change stands.
  if (!*now_token || **now_token != old_token) return {};
  if (!reply.renewed) {
    file->renew_due[id] = start + kRenewUnsupportedSeconds;
    if (Status written = TokenFile::write(store, *file); !written.ok()) return as_other(written.error());
    return {};
  }
  file->renew_due[id] = start + std::max(reply.renewed->token_renew_seconds, kRenewMinSeconds);
  // save_token writes the whole file, so the due time set above is stored in the same write.
  const Status saved = store.save_token(*file, server_id, reply.renewed->token);
  // The server may already have retired the old token: clients must send the new one
  // even when it could not be kept.
  remember_renewed_token(old_token, reply.renewed->token);
  if (!saved.ok()) return as_other(saved.error());
  return {};
}

Result<std::string> check_token_readable(TokenStore& store, StateDb& db, std::string_view server_id) {
  // A missing token is a failure here too, so it records the same problem as an unreadable store.
  Result<std::string> token = store.token_for_server(server_id);
  if (!token.ok()) {
    ProblemRecord problem;
    problem.server_id = server_id;
    problem.kind = ProblemKind::TokenUnreadable;
    problem.title = kTokenUnreadableTitle;
    problem.detail = kTokenUnreadableDetail;
    problem.meta_json = "{}";
    (void)record_problem(db, problem, static_cast<int64_t>(store.clock.unix_secs()));
    return token;
  }
  // Removes the row of the server as a whole, not those of its folders; a database failure is
  // ignored, since the token itself was read.
  if (Result<SqlStatement> st =
          db.prepare("DELETE FROM problems WHERE server_id = ?1 AND kind = ?2 AND folder_id IS NULL");
      st.ok()) {
    if (st->bind_all(server_id, std::string_view("token_unreadable")).ok()) (void)st->run();
  }
  return token;
}

}  // namespace tarlume
