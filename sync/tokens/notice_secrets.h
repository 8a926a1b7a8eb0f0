// The tokens of queued disconnect notices, kept as the token store keeps tokens: in a
// credential-store entry of the notice's own ("notice-<row id>", never a server's
// "srv-…"), the row's token column then empty; in the column only when no credential
// store takes it.
//
// Queueing runs in one transaction that commits after the entry is set, so a crash
// leaves either a deliverable notice or none, plus at most an entry without a row,
// which the next read removes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sync/store/pending_disconnects.h"
#include "sync/tokens/token_store.h"

namespace tarlume {

// "notice-<id>". Fails: never. Thread: any.
std::string notice_entry_user(int64_t id);

// Queues a notice to `origin` at `now_unix` and answers its row id; the token goes to
// the notice's entry when the store uses a credential store that takes it, else to the
// column. Fails: SQLite's errors (nothing queued then). Thread: the connection's, blocking.
Result<int64_t> queue_disconnect_notice(StateDb& db, TokenStore& store, std::string_view origin,
                                        std::string_view token, int64_t now_unix);

// Every queued notice, oldest first, an empty column filled from the notice's entry (a
// notice whose entry cannot be read keeps it empty); entries of notices that have no
// row, or whose row holds its token, are deleted.
// Fails: read_pending_disconnects's. Thread: the connection's, blocking.
Result<std::vector<PendingDisconnect>> read_disconnect_notices(StateDb& db, TokenStore& store);

// Deletes the notice's row, then its entry (a failure of the entry ignored).
// Fails: SQLite's error. Thread: the connection's, blocking.
Status delete_disconnect_notice(StateDb& db, TokenStore& store, int64_t id);

}  // namespace tarlume
