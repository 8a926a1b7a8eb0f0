// Reaches the system credential store: entries of the service "Tarlume sync", one per
// user name (a server id, or "notice-<row id>" for a queued disconnect notice), each
// holding one secret. The program's store speaks the Secret Service over the session
// bus (libsecret); a test may put its own in place.
//
// A locked collection can keep a call waiting on a prompt for as long as the user
// leaves it, and the calls run under the token store's lock: every call therefore goes
// through run_credential_call, whose watchdog cancels it after kCredentialCallLimitNs
// of the one clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace tarlume {

inline constexpr std::string_view kCredentialService = "Tarlume sync";
inline constexpr uint64_t kCredentialCallLimitNs = 30'000'000'000;

// The cancel of one credential-store call: the watchdog cancels it, the store's call
// ends as soon as it sees that. Wraps a GCancellable for the libsecret store.
// Thread: cancel and the waits from any thread.
class CredentialCancel {
 public:
  CredentialCancel();
  ~CredentialCancel();
  CredentialCancel(const CredentialCancel&) = delete;
  CredentialCancel& operator=(const CredentialCancel&) = delete;

  void cancel();
  bool cancelled() const;
  // Waits until cancelled, at most `limit_ns` of real time (a store that stands for a
  // prompt nobody answers). Answers whether it was cancelled.
  bool wait_cancelled(uint64_t limit_ns) const;
  // The GCancellable (as void*, so that glib stays out of this header).
  void* native() const { return cancellable_; }

 private:
  void* cancellable_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
};

// The four operations the token store uses, plus the listing that finds entries left by
// an interrupted notice. Every call takes the cancel of its watchdog.
// Fails (every call): "no credential store is available" (no session bus, no secret
// service); the store's own text for its failure; "the credential store did not answer
// within 30 s" once cancelled.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Makes the entry of (kCredentialService, user): fails when no store can be used.
  virtual Status open_entry(std::string_view user, CredentialCancel& cancel) = 0;
  // The entry's secret; none when there is no such entry.
  virtual Result<std::optional<std::string>> get_secret(std::string_view user, CredentialCancel& cancel) = 0;
  virtual Status set_secret(std::string_view user, std::string_view secret, CredentialCancel& cancel) = 0;
  // Deleting an entry that is not there fails.
  virtual Status delete_secret(std::string_view user, CredentialCancel& cancel) = 0;
  // The user names of every entry of the service.
  virtual Result<std::vector<std::string>> users(CredentialCancel& cancel) = 0;
};

// The Secret Service over the session bus, one for the process.
// Fails: never. Thread: any (libsecret's calls are safe from any thread).
std::shared_ptr<CredentialStore> system_credential_store();

// The failure of a call its watchdog cancelled. Fails: never. Thread: any.
Error credential_call_cancelled();

// Runs `call` with a fresh cancel that a watchdog thread cancels once `clock` has passed
// kCredentialCallLimitNs from now; answers the call's result, or the cancel's failure
// when the call ended after it was cancelled.
// Fails: the call's failures; credential_call_cancelled(). Thread: any, blocking.
template <class T>
Result<T> run_credential_call(const WaitClock& clock, const std::function<Result<T>(CredentialCancel&)>& call);

// The non-template core of run_credential_call.
Status run_with_watchdog(const WaitClock& clock, CredentialCancel& cancel, const std::function<void()>& body);

template <class T>
Result<T> run_credential_call(const WaitClock& clock, const std::function<Result<T>(CredentialCancel&)>& call) {
  CredentialCancel cancel;
  std::optional<Result<T>> out;
  TL_TRY(run_with_watchdog(clock, cancel, [&] { out.emplace(call(cancel)); }));
  if (cancel.cancelled() && !out->ok()) return credential_call_cancelled();
  return std::move(*out);
}

}  // namespace tarlume
