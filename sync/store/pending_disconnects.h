// The disconnect notices that still have to reach a server, rows of
// pending_disconnects: queued when telling a server that this device leaves fails,
// read back in queue order, deleted once handled. The rows outlive their server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sync/store/state_db.h"

namespace tarlume {

// One queued notice as read back.
struct PendingDisconnect {
  int64_t id = 0;  // queue order
  std::string origin;
  // The sync token the notice authenticates with, when no secret store took it; empty
  // when the secret store holds it for this notice.
  std::string token;

  bool operator==(const PendingDisconnect&) const = default;
};

// Queues a notice to `origin` with `token` in the column (empty when the caller put the
// token in the secret store) at `now_unix` (0 before 1970). Answers the row id.
// Fails: SQLite's error. Thread: the connection's.
Result<int64_t> queue_pending_disconnect(StateDb& db, std::string_view origin, std::string_view token,
                                         int64_t now_unix);

// Every queued notice, oldest first. Fails: SQLite's error; naming the row and its column
// ("pending_disconnects row 3: token is null, expected text"). Thread: the connection's.
Result<std::vector<PendingDisconnect>> read_pending_disconnects(StateDb& db);

// Deleting nothing is success. Fails: SQLite's error. Thread: the connection's.
Status delete_pending_disconnect(StateDb& db, int64_t id);

}  // namespace tarlume
