// The window application's side of folder sync: the bridge record the start-up builds
// and registers, which the sync commands, the tray and the exit reach, and the body of
// the sync background thread.
//
//   main thread:  start-up ─ SyncBridge ─ spawn "tarlume-sync-bg" (released) ─ register
//   sync thread:  run_sync_background_loop ─ rounds ─ wait on `stop` ...
//   exit:         stop = true ─ notify ─ _exit (nobody waits for the thread)
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sync/pass/sync_context.h"
#include "sync/tokens/token_store.h"

namespace tarlume {

// The application handle the bridge sends its events through (name, JSON payload).
using SyncEmit = std::function<void(std::string_view name, std::string_view payload_json)>;

struct SyncBridge {
  SyncEmit emit;
  std::filesystem::path state_db;
  std::shared_ptr<SyncContext> context;
  std::shared_ptr<TokenStore> tokens;
  // Raised once, by the exit, which then notifies its waiters.
  std::shared_ptr<std::atomic<bool>> stop;
  Guarded<std::mutex, std::map<std::string, std::string, std::less<>>> first_map;
  Guarded<std::mutex, std::map<std::string, std::string, std::less<>>> second_map;
};

// The sync background thread's body: runs the background rounds until it sees the
// bridge's stop flag raised; waits on the flag between them (woken by notify_all).
// Fails: never. Thread: "tarlume-sync-bg".
void run_sync_background_loop(const std::shared_ptr<SyncBridge>& bridge);

}  // namespace tarlume
