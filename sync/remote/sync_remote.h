// The six operations through which a folder pass reaches its sync server (list, changes,
// upload, download, op, report), and the records of one file transfer that the pass
// hands to the two file operations. SyncClient is the program's implementation; the
// tests run the pass on one that keeps a server in memory as well.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "sync/remote/sync_records.h"
#include "sync/remote/sync_report.h"

namespace tarlume {

// What a running transfer says of itself, read by the pass. All fields start empty.
struct TransferStep {
  std::string kind;
  uint64_t done = 0;
  uint64_t total = 0;
  bool operator==(const TransferStep&) const = default;
};
struct TransferMessage {
  std::string text;
  uint64_t at_ns = 0;  // monotonic (clock_now_ns) when it was set
  bool operator==(const TransferMessage&) const = default;
};
struct TransferInfo {
  std::optional<TransferStep> step;
  std::optional<std::string> route;  // "udp", "tcp" or "https"
  std::optional<TransferMessage> message;
  bool probing = false;  // over HTTPS while a faster route is looked for
  bool operator==(const TransferInfo&) const = default;
};

// TransferInfo under its lock, shared by the transfer (writes) and the pass (reads).
struct SharedTransferInfo {
  std::mutex mu;
  TransferInfo info;
};

// The per-file record a pass hands to upload_file or download_file; every member is
// shared, so a copy is the same transfer. The progress callbacks take the bytes of the
// file done so far (counting a part already there); the counting one answers the bytes
// moved by this transfer.
struct SyncTransfer {
  bool rate_limit_on = false;
  uint64_t rate = 0;  // bytes per second
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const std::function<void(uint64_t)>> throttle_progress;
  std::shared_ptr<const std::function<uint64_t(uint64_t)>> count_progress;
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SharedTransferInfo> info = std::make_shared<SharedTransferInfo>();
  std::shared_ptr<std::atomic<uint64_t>> bytes_moved = std::make_shared<std::atomic<uint64_t>>(0);
  // The file an upload sends, opened and checked by the pass without following a link:
  // the upload reads only it (size from fstat). Null: upload_file opens the local path
  // itself, without following a link.
  std::shared_ptr<const UniqueFd> source;
};

// When an upload may replace what the server has.
struct UploadCondition {
  std::optional<std::string> if_match_version;
  bool if_not_exists = false;
  bool operator==(const UploadCondition&) const = default;
};

// One operation on the server's tree ("mkdir", "delete").
struct SyncOp {
  std::string op;
  std::string root_id;
  std::string path;
  std::optional<std::string> to_path;
  std::optional<std::string> if_match_version;
  std::optional<int64_t> if_unchanged_since;
  bool operator==(const SyncOp&) const = default;
};

// An implementation keeps no state between calls that the pass relies on.
// Fails (every operation): an Error whose root is a SyncError (sync/remote/sync_error.h):
// Unreachable when the server gave no reply, the reply check's kinds for a refusal,
// Other for a reply that does not read; the file operations also DiskFull and Denied.
// Thread: any; the pass's thread and its transfer threads may call one remote at once,
// each call blocking its caller.
class SyncRemote {
 public:
  virtual ~SyncRemote() = default;

  // One page of the whole subtree under `path`, after the cursor (none: the first).
  virtual Result<ServerListPage> list_tree_page(std::string_view root_id, std::string_view path,
                                                const std::optional<std::string>& after) const = 0;
  // The feed's changes of `path` after position `since`, at most 500.
  virtual Result<ChangesPage> get_changes(std::string_view root_id, std::string_view path, int64_t since) const = 0;
  // The stored file's BLAKE3 (lower-case hex); none when the transfer stopped first.
  virtual Result<std::optional<std::string>> upload_file(std::string_view root_id, std::string_view path,
                                                         const UploadCondition& condition,
                                                         const std::filesystem::path& local,
                                                         const SyncTransfer& transfer) const = 0;
  // True when the file was fetched whole to `destination`, false when it stopped first.
  virtual Result<bool> download_file(std::string_view root_id, std::string_view path, const ServerFileEntry& entry,
                                     const std::filesystem::path& destination,
                                     const SyncTransfer& transfer) const = 0;
  // The server's feed position after the operation.
  virtual Result<int64_t> post_op(const SyncOp& op) const = 0;
  virtual Status post_report(const SyncReport& report) const = 0;
};

}  // namespace tarlume
