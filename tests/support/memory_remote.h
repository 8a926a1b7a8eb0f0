// A sync server kept in memory behind the SyncRemote interface, for the pass and the
// model tests: roots of files and folders with versions, a change feed with the acting
// device, listings in pages, conditional uploads and operations, and the reports posted.
// A test edits as another device and makes a chosen call fail next.
//
// Paths are as the server lists them: relative to the root, "/" between parts. Thread:
// any; one lock guards the whole server, held only while a call reads or changes it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sync/remote/sync_error.h"
#include "sync/remote/sync_remote.h"

namespace tarlume::test {

enum class RemoteCall : uint8_t { ListTreePage, GetChanges, UploadFile, DownloadFile, PostOp, PostReport };

class MemoryRemote final : public SyncRemote {
 public:
  // `device_id` acts for the pass: its uploads and operations carry it in the feed.
  explicit MemoryRemote(std::string device_id, size_t page_entries = 1000);

  // Edits as `device_id` (parent folders made), each with its change in the feed; the
  // change's seq is returned.
  int64_t put_file(const std::string& device_id, const std::string& root_id, const std::string& path,
                   const std::string& content, int64_t mtime_unix = 0);
  int64_t put_folder(const std::string& device_id, const std::string& root_id, const std::string& path);
  int64_t remove(const std::string& device_id, const std::string& root_id, const std::string& path);

  // The item at `path`: its content (none for a folder or nothing there) and version.
  std::optional<std::string> content(const std::string& root_id, const std::string& path) const;
  std::optional<std::string> version(const std::string& root_id, const std::string& path) const;
  // Every path of the root, in byte order, folders with a trailing "/".
  std::vector<std::string> tree(const std::string& root_id) const;

  void set_usage(std::optional<ServerUsage> usage);
  void set_reset_required(bool on);
  // The next call of that kind fails with `kind` and `text` (a queue per call).
  void fail_next(RemoteCall call, SyncErrorKind kind, std::string text = "refused");
  size_t calls(RemoteCall call) const;
  std::vector<SyncReport> reports() const;
  int64_t head_seq() const;

  Result<ServerListPage> list_tree_page(std::string_view root_id, std::string_view path,
                                        const std::optional<std::string>& after) const override;
  Result<ChangesPage> get_changes(std::string_view root_id, std::string_view path, int64_t since) const override;
  Result<std::optional<std::string>> upload_file(std::string_view root_id, std::string_view path,
                                                 const UploadCondition& condition, const std::filesystem::path& local,
                                                 const SyncTransfer& transfer) const override;
  Result<bool> download_file(std::string_view root_id, std::string_view path, const ServerFileEntry& entry,
                             const std::filesystem::path& destination, const SyncTransfer& transfer) const override;
  Result<int64_t> post_op(const SyncOp& op) const override;
  Status post_report(const SyncReport& report) const override;

 private:
  struct Item {
    bool folder = false;
    std::string content;
    uint64_t version = 1;
    int64_t mtime_unix = 0;
  };
  struct Failure {
    SyncErrorKind kind;
    std::string text;
  };

  // The lock is held by the caller of each of these.
  std::optional<Error> take_failure(RemoteCall call) const;
  int64_t record(const std::string& device, const std::string& root, const std::string& path, const std::string& kind,
                 std::optional<std::string> checksum = std::nullopt) const;
  void make_parents(std::map<std::string, Item>& root, const std::string& path) const;
  void store(const std::string& device, const std::string& root_id, const std::string& path, Item item) const;

  const std::string device_id_;
  const size_t page_entries_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::map<std::string, Item>> roots_;
  mutable std::vector<ServerChange> feed_;
  mutable int64_t next_seq_ = 1;
  std::optional<ServerUsage> usage_;
  bool reset_required_ = false;
  mutable std::map<RemoteCall, std::deque<Failure>> failures_;
  mutable std::map<RemoteCall, size_t> calls_;
  mutable std::vector<SyncReport> reports_;
};

}  // namespace tarlume::test
