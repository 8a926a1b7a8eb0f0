// The token tests' shared pieces: a credential store kept in memory that can also fail
// or hang like a store waiting on a prompt, and a token store in a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sync/tokens/token_store.h"
#include "tests/support/scratch.h"

namespace tarlume::test {

class FakeCredentialStore final : public CredentialStore {
 public:
  enum class Mode : uint8_t { Working, Unavailable, Failing, Hanging };
  explicit FakeCredentialStore(Mode mode = Mode::Working) : mode_(mode) {}

  void set_mode(Mode m) { mode_ = m; }
  size_t calls() const { return calls_; }
  std::map<std::string, std::string> entries() const {
    const std::lock_guard lock(mu_);
    return entries_;
  }
  void put(const std::string& user, const std::string& secret) {
    const std::lock_guard lock(mu_);
    entries_[user] = secret;
  }

  Status open_entry(std::string_view, CredentialCancel&) override {
    ++calls_;
    if (mode_ == Mode::Unavailable) return Error::msg("no credential store is available: no bus");
    return {};
  }
  Result<std::optional<std::string>> get_secret(std::string_view user, CredentialCancel& cancel) override {
    TL_TRY(act(cancel));
    const std::lock_guard lock(mu_);
    const auto it = entries_.find(std::string(user));
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status set_secret(std::string_view user, std::string_view secret, CredentialCancel& cancel) override {
    TL_TRY(act(cancel));
    const std::lock_guard lock(mu_);
    entries_[std::string(user)] = std::string(secret);
    return {};
  }
  Status delete_secret(std::string_view user, CredentialCancel& cancel) override {
    TL_TRY(act(cancel));
    const std::lock_guard lock(mu_);
    if (entries_.erase(std::string(user)) == 0) return Error::msg("no such entry");
    return {};
  }
  Result<std::vector<std::string>> users(CredentialCancel& cancel) override {
    TL_TRY(act(cancel));
    const std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [u, s] : entries_) out.push_back(u);
    return out;
  }

 private:
  Status act(CredentialCancel& cancel) {
    ++calls_;
    switch (mode_) {
      case Mode::Working: return {};
      case Mode::Unavailable: return Error::msg("no credential store is available: no bus");
      case Mode::Failing: return Error::msg("the collection is locked and the prompt was dismissed");
      case Mode::Hanging:
        // A prompt nobody answers: only the watchdog ends it (bounded in real time).
        (void)cancel.wait_cancelled(60'000'000'000);
        return Error::msg("cancelled");
    }
    return {};
  }

  std::atomic<Mode> mode_;
  std::atomic<size_t> calls_{0};
  mutable std::mutex mu_;
  std::map<std::string, std::string> entries_;
};

// Whether this program runs under tests/support/with-secret-service (or any session bus).
inline bool has_session_bus() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus != nullptr && *bus != '\0';
}

// A token store in a scratch folder's "sync" folder, file only unless given a store.
struct TokenStoreFixture {
  ScratchDir dir;
  TokenStore store;
  std::shared_ptr<FakeCredentialStore> fake;

  explicit TokenStoreFixture(std::shared_ptr<FakeCredentialStore> credentials = nullptr)
      : fake(std::move(credentials)) {
    store.path = dir.path() / "sync" / std::string(kSyncTokensName);
    store.use_credential_store = fake != nullptr;
    store.credentials = fake;
  }
  std::filesystem::path folder() const { return store.path.parent_path(); }
  TokenFile read() { return *TokenFile::read(store); }
  // Saves under the lock as the pairing command does.
  Status save(const std::string& server, const std::string& token) {
    TokenLock held = store.lock();
    Result<TokenFile> f = TokenFile::read(store);
    if (!f.ok()) return std::move(f).error();
    return store.save_token(*f, server, token);
  }
};

}  // namespace tarlume::test
