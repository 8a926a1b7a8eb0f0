/*
 * Finds, saves and removes server tokens across two places, the JSON file and the credential
 * store, with the file consulted first. A caller takes lock(), reads a TokenFile, works on that
 * copy and writes it back whole; lookup_token and save_token expect the lock to be held already,
 * while token_for_server and remove_server take it themselves. The mutex orders the threads of
 * this process, the flock orders processes. Credential calls run through run_credential_call while
 * the lock is held.
 */
#include "sync/tokens/token_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/json_write.h"

namespace tarlume {

namespace fs = std::filesystem;

// An injected store comes before the system's; the pointer is borrowed, and null tells callers to
// use the file alone.
CredentialStore* TokenStore::credential_store() const {
  if (!use_credential_store) return nullptr;
  return credentials ? credentials.get() : system_credential_store().get();
}

// For sync-tokens.json, "lock" gives sync-tokens.lock and "json.tmp" gives sync-tokens.json.tmp.
fs::path TokenStore::sibling(std::string_view extension) const {
  fs::path p = path;
  p.replace_extension(std::string(extension));
  return p;
}

void TokenStore::TokenLock::release() {
  // The file lock first: the next thread of this process then finds it free.
  file_.reset();
  if (in_process_.owns_lock()) in_process_.unlock();
}

TokenLock TokenStore::lock() {
  // std::mutex is not recursive, so a thread that holds the lock must not come here again, nor
  // call token_for_server or remove_server, which lock too.
  std::unique_lock in(in_process);
  std::optional<UniqueFd> file = open_lock_file("lock");
  if (!file) return TokenLock(std::move(in), UniqueFd());
  int rc = 0;
  do {
    // A signal may end the blocking wait with EINTR, which is no reason to give up the file lock.
    rc = ::flock(file->get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return TokenLock(std::move(in), UniqueFd());
  return TokenLock(std::move(in), std::move(*file));
}

std::optional<UniqueFd> TokenStore::open_lock_file(std::string_view extension) const {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return std::nullopt;
  const fs::path p = sibling(extension);
  // O_CLOEXEC matters for the lock: a child program that inherited the descriptor would keep the
  // flock alive after this process closed its own.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::nullopt;
  return UniqueFd(fd);
}

Result<std::optional<std::string>> TokenStore::lookup_token(const TokenFile& file, std::string_view server_id) const {
  if (const auto it = file.tokens.find(std::string(server_id)); it != file.tokens.end()) {
    return std::optional<std::string>(it->second);
  }
  CredentialStore* store = credential_store();
  if (store == nullptr) return std::optional<std::string>();
  using Found = std::optional<std::string>;
  Result<Found> got = run_credential_call<Found>(clock, [&](CredentialCancel& cancel) -> Result<Found> {
    // No store to reach is no entry; a call its watchdog ended is a failure to read.
    if (Status open = store->open_entry(server_id, cancel); !open.ok()) {
      if (cancel.cancelled()) return std::move(open).error();
      return Found();
    }
    return store->get_secret(server_id, cancel);
  });
  if (!got.ok()) return Error::msg(std::string(kCredentialsUnreadable) + got.error().text());
  return got;
}

Result<std::string> TokenStore::token_for_server(std::string_view server_id) {
  TokenLock held = lock();
  TL_ASSIGN(const TokenFile file, TokenFile::read(*this));
  TL_ASSIGN(std::optional<std::string> token, lookup_token(file, server_id));
  held.release();
  if (!token) return Error::msg(std::string(kNoSavedToken));
  return std::move(*token);
}

Status TokenStore::save_token(TokenFile& file, std::string_view server_id, std::string_view token) {
  const std::string id(server_id);
  // A token in the file must be updated there: lookup_token looks there first and would go on
  // finding the old one if the new one went to the credential store.
  if (const auto it = file.tokens.find(id); it != file.tokens.end()) {
    it->second = std::string(token);
    return TokenFile::write(*this, file);
  }
  bool in_store = false;
  if (CredentialStore* store = credential_store(); store != nullptr) {
    // A cancelled or refused save falls back to the file.
    in_store = run_credential_call<bool>(clock, [&](CredentialCancel& cancel) -> Result<bool> {
                 TL_TRY(store->open_entry(server_id, cancel));
                 TL_TRY(store->set_secret(server_id, token, cancel));
                 return true;
               }).ok();
  }
  if (!in_store) file.tokens[id] = std::string(token);
  // Written even when the credential store took the token, because renew_token sets renew_due in
  // the same copy and relies on this write.
  return TokenFile::write(*this, file);
}

Status TokenStore::remove_server(std::string_view server_id) {
  TokenLock held = lock();
  if (CredentialStore* store = credential_store(); store != nullptr) {
    (void)run_credential_call<bool>(clock, [&](CredentialCancel& cancel) -> Result<bool> {
      TL_TRY(store->open_entry(server_id, cancel));
      TL_TRY(store->delete_secret(server_id, cancel));
      return true;
    });
  }
  // A failed read ends here with the file untouched, though the credential entry may already be
  // deleted.
  TL_ASSIGN(TokenFile file, TokenFile::read(*this));
  file.tokens.erase(std::string(server_id));
  file.renew_due.erase(std::string(server_id));
  return TokenFile::write(*this, file);
}

TokenFile TokenFile::from_text(std::string_view text) {
  TokenFile out;
  Result<json::Value> parsed = json::parse(text);
  if (!parsed.ok() || parsed->as_object() == nullptr) return out;
  if (const json::Value* tokens = parsed->find("tokens"); tokens != nullptr) {
    // Returns before the schedule is read: bad tokens leave both maps empty.
    if (!json::from_value(*tokens, out.tokens).ok()) return TokenFile();
  }
  if (const json::Value* due = parsed->find("renew_due"); due != nullptr) {
    // One bad time must not cost every token: only the schedule goes, and every
    // server is then due.
    if (!json::from_value(*due, out.renew_due).ok()) out.renew_due.clear();
  }
  return out;
}

namespace {

template <class M>
void write_map(json::Writer& w, std::string_view key, const M& map) {
  w.key(key).begin_object();
  for (const auto& [k, v] : map) w.field(k, v);
  w.end_object();
}

}  // namespace

// std::map iterates in key order, so equal contents give the same text.
std::string TokenFile::to_text(const TokenFile& file) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  write_map(w, "tokens", file.tokens);
  write_map(w, "renew_due", file.renew_due);
  w.end_object();
  return out;
}

Result<TokenFile> TokenFile::read(const TokenStore& store) {
  struct stat st {};
  // Just a failed stat means empty. A file that is there but cannot be read is an error, so
  // callers do not write an empty copy over its tokens.
  if (store.path.empty() || ::stat(store.path.c_str(), &st) != 0) return TokenFile();
  Result<std::string> text = read_whole_file(store.path.c_str());
  if (!text.ok()) return std::move(text).error().context("reading " + store.path.string());
  return from_text(*text);
}

Status TokenFile::write(const TokenStore& store, const TokenFile& file) {
  if (store.path.empty()) return Error::msg("no folder to keep the sync tokens in");
  std::error_code ec;
  if (store.path.has_parent_path()) fs::create_directories(store.path.parent_path(), ec);
  if (ec) return Error::os(ec.value()).context("creating " + store.path.parent_path().string());
  SaveOptions options;
  // The file holds tokens as plain text, so its mode gives access to the owner alone.
  options.mode = 0600;
  options.tmp_name = store.sibling("json.tmp").filename().string();
  return save_file(store.path, to_text(file), options);
}

}  // namespace tarlume
