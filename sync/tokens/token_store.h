// Keeps the sync tokens of the paired servers: sync-tokens.json of the sync folder and,
// where the desktop has one, the system credential store. Shared by the sync bridge, its
// background thread and the worker processes that use the same file; lives as long as
// the application.
//
//   TokenStore::lock ──> in-process lock ──> flock(sync-tokens.lock), blocking
//        │                                   (none when the file cannot be opened)
//        └─ read ─> TokenFile ─> lookup / save / remove ─> TokenFile::write
//           (credential-store calls run here, each under a 30 s watchdog)
//
// Token renewal (token_renewal.h) takes flock(sync-tokens.renew) before this lock,
// never while holding it. No failure text holds a token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "sync/tokens/credential_store.h"

namespace tarlume {

inline constexpr std::string_view kSyncTokensName = "sync-tokens.json";
inline constexpr std::string_view kNoSavedToken = "No saved sync token for this server. Pair it again.";
inline constexpr std::string_view kCredentialsUnreadable = "The system credential store could not be read: ";

struct TokenFile;

struct TokenStore {
  std::filesystem::path path;  // sync-tokens.json; empty: no folder to keep it in
  std::mutex in_process;       // one reader or writer of the file in this process
  // True in the desktop: tokens of servers not yet in the file go to the credential store.
  bool use_credential_store = true;
  // The credential store used when use_credential_store holds; none: the system's.
  std::shared_ptr<CredentialStore> credentials;
  // Times of the renewal schedule and the credential calls' watchdog.
  WaitClock clock = WaitClock::system();

  // The credential store in use, or null when the store uses the file alone.
  // Fails: never. Thread: any.
  CredentialStore* credential_store() const;
  // The sibling of `path` with its extension replaced ("lock", "renew", "json.tmp").
  // Fails: never. Thread: any.
  std::filesystem::path sibling(std::string_view extension) const;

  // Proof that the caller holds the store's lock: the in-process lock and, when it could
  // be opened and locked, sync-tokens.lock with an exclusive flock. Released together.
  class TokenLock {
   public:
    TokenLock(TokenLock&&) = default;
    TokenLock& operator=(TokenLock&&) = default;
    // Releases the in-process lock and closes the lock file (dropping the flock).
    void release();
    // Whether the file lock is held too (false: the in-process lock alone guards).
    bool holds_file_lock() const { return file_.valid(); }

   private:
    friend struct TokenStore;
    TokenLock(std::unique_lock<std::mutex> in_process, UniqueFd file)
        : in_process_(std::move(in_process)), file_(std::move(file)) {}
    std::unique_lock<std::mutex> in_process_;
    UniqueFd file_;
  };

  // Blocks for the in-process lock, then for an exclusive flock on sync-tokens.lock;
  // a lock file that cannot be opened or locked leaves the in-process lock alone.
  // Fails: never. Thread: any; not while holding it.
  TokenLock lock();

  // Makes the folder with its parents and opens `path` with `extension` instead of
  // "json" for writing, created 0666 less the umask when missing, not truncated, never
  // through a link. Fails: none for any failure. Thread: any.
  std::optional<UniqueFd> open_lock_file(std::string_view extension) const;

  // The server's token from the file, else from the credential store when in use
  // (an entry that cannot be made counts as none).
  // Fails: kCredentialsUnreadable + the store's text (a cancelled call included).
  // Thread: any, under lock().
  Result<std::optional<std::string>> lookup_token(const TokenFile& file, std::string_view server_id) const;

  // Takes the lock, reads the file, looks the token up, releases the lock.
  // Fails: kNoSavedToken; TokenFile::read's and lookup_token's failures.
  // Thread: any, blocking.
  Result<std::string> token_for_server(std::string_view server_id);

  // Stores `token` in `file` (just read under the lock): in place when the file holds the
  // server, else in the credential store when that takes it, else in the file; then
  // writes the file in every case. Fails: TokenFile::write's. Thread: under lock().
  Status save_token(TokenFile& file, std::string_view server_id, std::string_view token);

  // Removes the server's entries: its credential entry (every failure ignored), then its
  // "tokens" and "renew_due" from the file, which is written when it read.
  // Fails: TokenFile::read's and write's. Thread: any, blocking; takes the lock.
  Status remove_server(std::string_view server_id);
};

using TokenLock = TokenStore::TokenLock;

// The content of sync-tokens.json.
struct TokenFile {
  std::map<std::string, std::string> tokens;  // server id -> token kept in the file
  std::map<std::string, uint64_t> renew_due;  // server id -> Unix seconds of the next renewal

  bool operator==(const TokenFile&) const = default;

  // A missing file (any stat failure) reads as empty; content that is not an object with
  // a "tokens" object of texts reads as empty; a "renew_due" that does not read (a
  // negative or fractional time) empties only the schedule, so every server is due.
  // Fails: "reading <path>" over the read's OS error. Thread: under lock().
  static Result<TokenFile> read(const TokenStore& store);

  // Pretty JSON, "tokens" then "renew_due", no newline at the end, saved whole through
  // sync-tokens.json.tmp with mode 0600. Fails: save_file's failures, as they come.
  // Thread: under lock().
  static Status write(const TokenStore& store, const TokenFile& file);

  // The text write() saves, and the parse read() applies. Fails: never. Thread: any.
  static std::string to_text(const TokenFile& file);
  static TokenFile from_text(std::string_view text);
};

}  // namespace tarlume
