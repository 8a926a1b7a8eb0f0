// A SyncClient seen as a SyncRemote for the listing and the change feed, until the
// client is one itself: the pass's tests and benchmarks reach the sync test peer through
// it. The other operations fail with Other.
#pragma once

#include "sync/remote/sync_client.h"
#include "sync/remote/sync_error.h"
#include "sync/remote/sync_remote.h"

namespace tarlume::test {

class ClientRemote final : public SyncRemote {
 public:
  explicit ClientRemote(const SyncClient& client) : client_(client) {}

  Result<ServerListPage> list_tree_page(std::string_view root_id, std::string_view path,
                                        const std::optional<std::string>& after) const override {
    return client_.list_tree_page(root_id, path, after);
  }
  Result<ChangesPage> get_changes(std::string_view root_id, std::string_view path, int64_t since) const override {
    return client_.get_changes(root_id, path, since);
  }
  Result<std::optional<std::string>> upload_file(std::string_view, std::string_view, const UploadCondition&,
                                                 const std::filesystem::path&, const SyncTransfer&) const override {
    return unused();
  }
  Result<bool> download_file(std::string_view, std::string_view, const ServerFileEntry&, const std::filesystem::path&,
                             const SyncTransfer&) const override {
    return unused();
  }
  Result<int64_t> post_op(const SyncOp& op) const override { return client_.post_op(op); }
  Status post_report(const SyncReport& report) const override { return client_.post_report(report); }

 private:
  static Error unused() { return sync_error(SyncErrorKind::Other, "file transfers are not carried here"); }
  const SyncClient& client_;
};

}  // namespace tarlume::test
