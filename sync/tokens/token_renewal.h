// Renews a server's sync token by the schedule in "renew_due" of sync-tokens.json, and
// turns a token that cannot be read into the server's token_unreadable problem.
//
//   flock(sync-tokens.renew, non-blocking) ─ held for the whole renewal; busy: return
//     └─ store lock: read, due?, old token ─ released
//        POST token (Bearer old token, 20 s) ─ no lock of the store held
//     └─ store lock: read again; schedule, save, remember_renewed_token ─ released
//
// Lock order: renewal lock, store lock, renewed-token map. Times come from the store's
// clock, counted from the start time S.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sync/store/state_db.h"
#include "sync/tokens/token_store.h"

namespace tarlume {

inline constexpr uint64_t kRenewMinSeconds = 60;
inline constexpr uint64_t kRenewUnsupportedSeconds = 86400;
inline constexpr uint64_t kRenewRetrySeconds = 300;
inline constexpr uint32_t kRenewLimitSeconds = 20;

inline constexpr std::string_view kTokenUnreadableTitle = "Tarlume cannot read its saved access to this server";
inline constexpr std::string_view kTokenUnreadableDetail =
    "If this computer asks whether Tarlume may use a saved password, allow it, then choose Try again. Otherwise "
    "remove this server and connect this computer again. Your files stay where they are.";

// Renews the server's token when it is due (or at once when `forced`): nothing when not
// due, when another renewal holds the renewal lock, or when there is no token.
// Due: S + max(tokenRenewSeconds, 60) after a new token; S + 86400 after 404 or 405;
// S + 300 after a failure of kind Other; unchanged after any other kind. A reply whose
// token was replaced meanwhile is dropped. A new token that could not be saved is still
// told to the renewed-token map (the server may have retired the old one), and the
// failure returned.
// Fails: a SyncError: the request's (Other for no reply, check_sync_reply's kinds);
// Other with the whole text of a store failure. Thread: any, blocking.
Status renew_token(TokenStore& store, std::string_view server_id, std::string_view origin, std::string_view identity,
                   bool forced);

// The server's token; on a failure, the server's token_unreadable problem is recorded
// (a failure to record it ignored), on success it is deleted.
// Fails: TokenStore::token_for_server's, unchanged. Thread: the connection's, blocking.
Result<std::string> check_token_readable(TokenStore& store, StateDb& db, std::string_view server_id);

}  // namespace tarlume
