// Keeps the sync tokens of the paired servers: sync-tokens.json of the sync folder and,
// where the desktop has one, the system credential store. Shared by the sync bridge and
// its background thread; lives as long as the application.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

namespace tarlume {

inline constexpr std::string_view kSyncTokensName = "sync-tokens.json";

struct TokenStore {
  std::filesystem::path path;  // sync-tokens.json; empty: no folder to keep it in
  std::mutex lock;             // one reader or writer of the file in this process
  bool use_credential_store = true;
};

}  // namespace tarlume
