/*
 * Keeps the token of a queued disconnect notice in the credential store when possible, and in the
 * notice's database row otherwise. An empty token column marks a row whose secret should be in the
 * entry named after the row's id. The database and the credential store share no transaction, so
 * the order of steps decides what an interruption leaves behind, and read_disconnect_notices
 * removes leftover entries.
 */
#include "sync/tokens/notice_secrets.h"

#include <set>

namespace tarlume {
namespace {

constexpr std::string_view kNoticePrefix = "notice-";

Status set_column(StateDb& db, int64_t id, std::string_view token) {
  TL_ASSIGN(SqlStatement st, db.prepare("UPDATE pending_disconnects SET token = ?2 WHERE id = ?1"));
  TL_TRY(st.bind_all(id, token));
  return st.run();
}

// Answers false on any failure, including an entry that is not there; the callers here ignore the
// answer, since a failed clean-up must not fail their own work.
bool drop_entry(TokenStore& store, CredentialStore& credentials, const std::string& user) {
  return run_credential_call<bool>(store.clock, [&](CredentialCancel& cancel) -> Result<bool> {
    TL_TRY(credentials.open_entry(user, cancel));
    TL_TRY(credentials.delete_secret(user, cancel));
    return true;
  }).ok();
}

}  // namespace

std::string notice_entry_user(int64_t id) { return std::string(kNoticePrefix) + std::to_string(id); }

Result<int64_t> queue_disconnect_notice(StateDb& db, TokenStore& store, std::string_view origin,
                                        std::string_view token, int64_t now_unix) {
  TL_ASSIGN(SqlTransaction tx, SqlTransaction::begin(db, SqlTransaction::Kind::kImmediate));
  // The row comes first because its id names the entry: id 7 gives "notice-7". Its token stays
  // empty unless the entry cannot be written.
  TL_ASSIGN(const int64_t id, queue_pending_disconnect(db, origin, "", now_unix));
  const std::string user = notice_entry_user(id);
  bool in_entry = false;
  CredentialStore* credentials = store.credential_store();
  if (credentials != nullptr) {
    in_entry = run_credential_call<bool>(store.clock, [&](CredentialCancel& cancel) -> Result<bool> {
                 TL_TRY(credentials->open_entry(user, cancel));
                 TL_TRY(credentials->set_secret(user, token, cancel));
                 return true;
               }).ok();
  }
  // With no store, or after a failed or timed-out call, the token goes into the row within the
  // same transaction.
  if (!in_entry) TL_TRY(set_column(db, id, token));
  if (Status committed = tx.commit(); !committed.ok()) {
    // Without its row the entry would belong to no notice, so it is taken back.
    if (in_entry) (void)drop_entry(store, *credentials, user);
    return std::move(committed).error();
  }
  return id;
}

Result<std::vector<PendingDisconnect>> read_disconnect_notices(StateDb& db, TokenStore& store) {
  TL_ASSIGN(std::vector<PendingDisconnect> notices, read_pending_disconnects(db));
  CredentialStore* credentials = store.credential_store();
  if (credentials == nullptr) return notices;
  std::set<std::string> wanted;
  for (PendingDisconnect& n : notices) {
    if (!n.token.empty()) continue;
    const std::string user = notice_entry_user(n.id);
    // Recorded before the lookup, so that an entry whose lookup fails is not swept away below. The
    // notice is then still returned, with an empty token.
    wanted.insert(user);
    using Found = std::optional<std::string>;
    Result<Found> got = run_credential_call<Found>(store.clock, [&](CredentialCancel& cancel) -> Result<Found> {
      TL_TRY(credentials->open_entry(user, cancel));
      return credentials->get_secret(user, cancel);
    });
    if (got.ok() && *got) n.token = std::move(**got);
  }
  // Entries a crash left between the entry's set and the row's commit.
  Result<std::vector<std::string>> users =
      run_credential_call<std::vector<std::string>>(store.clock, [&](CredentialCancel& cancel) {
        return credentials->users(cancel);
      });
  if (users.ok()) {
    for (const std::string& user : *users) {
      // The prefix spares the servers' own entries under the same service. A notice entry whose
      // row carries its token in the column is not in `wanted` and is dropped too.
      if (!user.starts_with(kNoticePrefix) || wanted.count(user) != 0) continue;
      (void)drop_entry(store, *credentials, user);
    }
  }
  return notices;
}

Status delete_disconnect_notice(StateDb& db, TokenStore& store, int64_t id) {
  // The row goes first: if that fails, the entry is untouched and the notice stays whole. If only
  // the entry's removal fails, a later read_disconnect_notices finds it without a row and tries
  // again.
  TL_TRY(delete_pending_disconnect(db, id));
  if (CredentialStore* credentials = store.credential_store(); credentials != nullptr) {
    (void)drop_entry(store, *credentials, notice_entry_user(id));
  }
  return {};
}

}  // namespace tarlume
