// The sync side of the start-up: the sync folder with its state database, the engine's
// context, the token store, the bridge and the sync background thread. Nothing here
// stops the start or writes to standard error: what cannot be made is left out.
//
//   main thread: folder ─ open_state_db/prune ─ context ─ snapshot ─ tokens ─ bridge
//                ─ spawn "tarlume-sync-bg" (released) ─ register
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "desktop/jobs/app_state.h"
#include "desktop/sync/sync_bridge.h"

namespace tarlume {

inline constexpr std::string_view kSyncThreadName = "tarlume-sync-bg";

// The sync folder without a configuration folder: <temporary folder>/<this>/sync.
inline constexpr std::string_view kSyncFallbackName = "tarlume-desktop";

// The sync folder: <config>/sync, else <TMPDIR or "/tmp">/tarlume-desktop/sync.
// Fails: never. Thread: any.
std::filesystem::path sync_folder_path(const std::optional<std::filesystem::path>& config_dir);

// Makes the sync folder private (make_private_folder, the configuration folder first).
// The shared temporary folder's fallback is used only when lstat then shows both
// tarlume-desktop and its sync as real folders of this user, no link at either level,
// neither writable by group or others and sync open to nobody else: another user
// could have made them first or could swap them through a folder of their own.
// Answers whether the folder may hold the sync files; false also for a folder that
// could not be made (the sync side then opens what it can, as for an unwritable one).
// Fails: never. Thread: the start-up's.
bool prepare_sync_folder(const std::optional<std::filesystem::path>& config_dir);

// The carrier of large sync files the window application gives the engine.
class AppSyncCarrier final : public SyncCarrier {
 public:
  explicit AppSyncCarrier(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
  const std::shared_ptr<AppState>& state() const { return state_; }

  // Not carried yet: both fail with Other (no sync client is given this carrier so far).
  Result<std::optional<std::string>> carry_upload(std::string_view origin, std::string_view ticket,
                                                  const std::filesystem::path& local,
                                                  const SyncTransfer& transfer) override;
  Result<bool> carry_download(std::string_view origin, std::string_view ticket,
                              const std::filesystem::path& destination, uint64_t expected_size,
                              const SyncTransfer& transfer) override;

 private:
  std::shared_ptr<AppState> state_;
};

// What the sync start-up registers and sends its events through; empty: skipped.
struct SyncStartShell {
  SyncEmit emit;
  std::function<bool(std::shared_ptr<SyncBridge>)> manage_sync;  // false: one was there
};

// Runs the sync start-up for `state`; the bridge it registered (also when the
// registry kept an older one), with its thread started when the system allowed.
// Fails: never, silently. Thread: main, inside set-up.
std::shared_ptr<SyncBridge> start_sync(const std::optional<std::filesystem::path>& config_dir,
                                       const std::shared_ptr<AppState>& state, const SyncStartShell& shell);

}  // namespace tarlume
