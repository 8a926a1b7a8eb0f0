/*
 * Implements the credential calls on libsecret's blocking functions and bounds them in time.
 * run_credential_call makes a CredentialCancel and passes it to run_with_watchdog, which runs the
 * body on the calling thread while a second thread waits for the deadline. If that passes first,
 * the watchdog cancels the GCancellable given to libsecret, and the blocked function returns with
 * a cancelled error. The store's methods turn this error into credential_call_cancelled(), so a
 * timeout reads the same from whichever method it ends. The store object itself holds no state.
 */
#include "sync/tokens/credential_store.h"

#include <libsecret/secret.h>

#include <atomic>

#include "base/thread.h"

namespace tarlume {
namespace {

// Steps of the watchdog's wait: how late a finished call's watchdog notices it.
constexpr uint64_t kWatchdogStepNs = 5'000'000;

// Attributes only, no schema name: entries made by other tools under the same service
// and user are found too.
const SecretSchema* token_schema() {
  // The entry with the null name ends the attribute list. Static storage keeps the returned
  // pointer valid after the function returns.
  static const SecretSchema schema = {
      "com.tarlume.desktop.SyncToken",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// A GError taken over and freed.
struct GErrorOwner {
  // Has to be null when its address goes to a GLib call, which sets it only on failure.
  GError* e = nullptr;
  ~GErrorOwner() {
    if (e != nullptr) g_error_free(e);
  }
};

// Accepts null, for a call that failed without setting an error, and answers a general text then.
// The caller keeps ownership of `e`.
Error from_gerror(const GError* e) {
  if (e != nullptr && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return credential_call_cancelled();
  return Error::msg(e != nullptr && e->message != nullptr ? e->message : "the credential store failed");
}

GCancellable* cancellable_of(CredentialCancel& c) { return static_cast<GCancellable*>(c.native()); }

class SecretServiceStore final : public CredentialStore {
 public:
  // Writes nothing to the store: it only checks that the service can be reached, so `user` plays
  // no part. Cancellation is tested first, so that a timeout is not reported as a missing store.
  Status open_entry(std::string_view user, CredentialCancel& cancel) override {
    (void)user;
    GErrorOwner err;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable_of(cancel), &err.e);
    if (service == nullptr) {
      if (err.e != nullptr && g_error_matches(err.e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        return credential_call_cancelled();
      }
      return Error::msg(std::string("no credential store is available: ") +
                        (err.e != nullptr && err.e->message != nullptr ? err.e->message : "no secret service"));
    }
    g_object_unref(service);
    return {};
  }

  Result<std::optional<std::string>> get_secret(std::string_view user, CredentialCancel& cancel) override {
    // A string_view need not end in a zero byte, and libsecret takes C strings, hence the copy.
    // kCredentialService views a whole literal, so its data() can be passed directly.
    const std::string u(user);
    GErrorOwner err;
    gchar* secret = secret_password_lookup_sync(token_schema(), cancellable_of(cancel), &err.e, "service",
                                                kCredentialService.data(), "user", u.c_str(), nullptr);
    // A null secret can mean a failure or no matching entry; only the error tells them apart, so
    // it is tested first.
    if (err.e != nullptr) return from_gerror(err.e);
    if (secret == nullptr) return std::optional<std::string>();
    std::optional<std::string> out(secret);
    // libsecret's own free function clears the memory before releasing it, which g_free would not
    // do.
    secret_password_free(secret);
    return out;
  }

  Status set_secret(std::string_view user, std::string_view secret, CredentialCancel& cancel) override {
    const std::string u(user);
    const std::string s(secret);
    const std::string label = std::string(kCredentialService) + " " + u;
    GErrorOwner err;
    // An item with the same service and user in the collection is updated, so setting a secret
    // twice leaves one entry.
    const gboolean stored =
        secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), s.c_str(),
                                   cancellable_of(cancel), &err.e, "service", kCredentialService.data(), "user",
                                   u.c_str(), nullptr);
    if (!stored) return from_gerror(err.e);
    return {};
  }

  Status delete_secret(std::string_view user, CredentialCancel& cancel) override {
    const std::string u(user);
    GErrorOwner err;
    const gboolean removed = secret_password_clear_sync(token_schema(), cancellable_of(cancel), &err.e, "service",
                                                        kCredentialService.data(), "user", u.c_str(), nullptr);
    if (err.e != nullptr) return from_gerror(err.e);
    // False without an error means that nothing matched.
    if (!removed) return Error::msg("no such entry");
    return {};
  }

  Result<std::vector<std::string>> users(CredentialCancel& cancel) override {
    GErrorOwner err;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable_of(cancel), &err.e);
    if (service == nullptr) return from_gerror(err.e);
    // The table has no free functions because its key and value are borrowed literals; releasing
    // it frees only the table.
    GHashTable* wanted = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(wanted, const_cast<char*>("service"), const_cast<char*>(kCredentialService.data()));
    // Searching by service alone finds the entries of all users, and SECRET_SEARCH_ALL is needed
    // to get more than the first match. The flags ask neither for unlocking nor for the secrets,
    // as only attributes are read.
    GList* found = secret_service_search_sync(service, token_schema(), wanted, SECRET_SEARCH_ALL,
                                              cancellable_of(cancel), &err.e);
    g_hash_table_unref(wanted);
    g_object_unref(service);
    if (err.e != nullptr) return from_gerror(err.e);
    std::vector<std::string> out;
    for (GList* l = found; l != nullptr; l = l->next) {
      GHashTable* attrs = secret_item_get_attributes(SECRET_ITEM(l->data));
      if (attrs == nullptr) continue;
      const auto* user = static_cast<const gchar*>(g_hash_table_lookup(attrs, "user"));
      // The name belongs to `attrs`, so it is copied before the table is released.
      if (user != nullptr) out.emplace_back(user);
      g_hash_table_unref(attrs);
    }
    g_list_free_full(found, g_object_unref);
    return out;
  }
};

}  // namespace

CredentialCancel::CredentialCancel() : cancellable_(g_cancellable_new()) {}

CredentialCancel::~CredentialCancel() { g_object_unref(static_cast<GCancellable*>(cancellable_)); }

void CredentialCancel::cancel() {
  {
    // Setting the flag under the lock keeps a waiter from missing the change between its test and
    // its sleep. The lock is released before g_cancellable_cancel, which runs connected handlers
    // on this thread; one that asked cancelled() would otherwise deadlock.
    const std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  changed_.notify_all();
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable_));
}

bool CredentialCancel::cancelled() const {
  const std::lock_guard lock(mu_);
  return cancelled_;
}

bool CredentialCancel::wait_cancelled(uint64_t limit_ns) const {
  std::unique_lock lock(mu_);
  // The predicate ignores spurious wake-ups, returns at once if the cancel came earlier, and
  // supplies the answer when the time is up.
  return changed_.wait_for(lock, std::chrono::nanoseconds(limit_ns), [this] { return cancelled_; });
}

std::shared_ptr<CredentialStore> system_credential_store() {
  static const std::shared_ptr<CredentialStore> store = std::make_shared<SecretServiceStore>();
  return store;
}

Error credential_call_cancelled() { return Error::msg("the credential store did not answer within 30 s"); }

Status run_with_watchdog(const WaitClock& clock, CredentialCancel& cancel, const std::function<void()>& body) {
  std::atomic<bool> done{false};
  const uint64_t deadline = clock.now_ns() + kCredentialCallLimitNs;
  // The watchdog starts before the body, so if no thread can be made the error returns and the
  // body does not run. The lambda refers to locals of this function, which is why the join below
  // must come before the normal return.
  TL_ASSIGN(auto watchdog, spawn_thread("tarlume-credwd", [&] {
              if (!clock.wait_until(deadline, kWatchdogStepNs, [&] { return done.load(); })) cancel.cancel();
            }));
  body();
  done.store(true);
  TL_TRY(watchdog.join());
  return {};
}

}  // namespace tarlume
