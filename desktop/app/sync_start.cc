#include "desktop/app/sync_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "base/private_folder.h"
#include "base/release.h"
#include "base/thread.h"
#include "sync/remote/sync_error.h"
#include "sync/store/state_db.h"

namespace tarlume {

namespace {

namespace fs = std::filesystem;

fs::path temporary_folder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
}

// A folder of the effective user that group and others cannot write; `closed` asks
// that they cannot enter or read it either. `follow`: stat, else lstat (a link fails).
bool own_folder(const fs::path& path, bool closed, bool follow = false) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  const mode_t open_to_others = closed ? (S_IRWXG | S_IRWXO) : (S_IWGRP | S_IWOTH);
  return (st.st_mode & open_to_others) == 0;
}

// The configuration folder made private, or a link to a folder of ours that nobody
// else may enter (make_private_folder refuses every link).
bool config_folder_ready(const fs::path& dir) {
  if (make_private_folder(dir).ok()) return true;
  struct stat link {};
  return ::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && own_folder(dir, true, true);
}

}  // namespace

fs::path sync_folder_path(const std::optional<fs::path>& config_dir) {
  if (config_dir) return *config_dir / "sync";
  return temporary_folder() / std::string(kSyncFallbackName) / "sync";
}

bool prepare_sync_folder(const std::optional<fs::path>& config_dir) {
  const fs::path sync = sync_folder_path(config_dir);
  if (config_dir) {
    // As a mere parent of sync the configuration folder would be left open to all.
    if (!config_folder_ready(*config_dir)) return false;
    return make_private_folder(sync).ok();
  }
  const fs::path parent = sync.parent_path();
  if (!make_private_folder(parent).ok() || !make_private_folder(sync).ok()) return false;
  return own_folder(parent, false) && own_folder(sync, true);
}

std::shared_ptr<SyncBridge> start_sync(const std::optional<fs::path>& config_dir,
                                       const std::shared_ptr<AppState>& state, const SyncStartShell& shell) {
  const bool usable = prepare_sync_folder(config_dir) || config_dir.has_value();
  // A fallback folder that failed its checks may be another user's: nothing goes there.
  const fs::path folder = usable ? sync_folder_path(config_dir) : fs::path();
  const fs::path db_path = usable ? folder / std::string(kStateDbName) : fs::path();

  if (usable) {
    if (Result<StateDb> db = open_state_db(db_path); db.ok()) {
      (void)prune_activity(*db, static_cast<int64_t>(unix_now_secs()));
    }
  }

  auto context = std::make_shared<SyncContext>();
  context->state_db_path = db_path;
  context->client_version = std::string(kRelease) + std::string(kBuildSuffix);
  context->space_probe = free_space_function();
  context->carrier = std::make_shared<AppSyncCarrier>(state);
  (void)context->snapshot();

  auto tokens = std::make_shared<TokenStore>();
  tokens->path = usable ? folder / std::string(kSyncTokensName) : fs::path();

  auto bridge = std::make_shared<SyncBridge>();
  bridge->emit = shell.emit;
  bridge->state_db = db_path;
  bridge->context = std::move(context);
  bridge->tokens = std::move(tokens);
  bridge->stop = std::make_shared<std::atomic<bool>>(false);

  auto thread = spawn_thread(kSyncThreadName, [bridge] { run_sync_background_loop(bridge); });
  if (thread.ok()) release_thread(std::move(*thread));

  if (shell.manage_sync) (void)shell.manage_sync(bridge);
  return bridge;
}

Result<std::optional<std::string>> AppSyncCarrier::carry_upload(std::string_view, std::string_view,
                                                                 const std::filesystem::path&, const SyncTransfer&) {
  return sync_error(SyncErrorKind::Other, "large sync files cannot be carried by a transfer process yet");
}

Result<bool> AppSyncCarrier::carry_download(std::string_view, std::string_view, const std::filesystem::path&,
                                            uint64_t, const SyncTransfer&) {
  return sync_error(SyncErrorKind::Other, "large sync files cannot be carried by a transfer process yet");
}

}  // namespace tarlume
