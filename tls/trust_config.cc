#include "tls/trust_config.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/clock.h"
#include "tls/builtin_roots.h"
#include "tls/cert_files.h"
#include "tls/verifier.h"

namespace tarlume {
namespace {

// The anchors every configuration starts from, parsed once per process: a change of
// the system's files takes effect at the next start.
struct ProcessAnchors {
  std::vector<TrustAnchor> owned;
  std::vector<const X509*> all;  // the system's first, then the built-in ones
};

struct TrustState {
  std::shared_mutex list_mutex;
  std::vector<CertificateDer> list;  // guarded by list_mutex

  std::mutex config_mutex;
  TlsClientConfigRef cache;                // guarded by config_mutex
  std::optional<ProcessAnchors> anchors;   // guarded by config_mutex
};

TrustState& trust_state() {
  static TrustState state;
  return state;
}

ProcessAnchors load_process_anchors() {
  ProcessAnchors a;
  a.owned = load_system_roots();
  for (const std::string_view der : builtin_root_certificates()) {
    if (X509Ptr x = parse_certificate({reinterpret_cast<const uint8_t*>(der.data()), der.size()})) {
      a.owned.push_back(std::move(x));
    }
  }
  a.all.reserve(a.owned.size());
  for (const TrustAnchor& x : a.owned) a.all.push_back(x.get());
  return a;
}

int verify_in_handshake(X509_STORE_CTX* ctx, void* arg) {
  const auto* check = static_cast<const TlsPeerCheck*>(arg);
  int result = X509_V_ERR_UNSPECIFIED;
  if (check != nullptr && check->config) {
    result = check->config->verifier().verify_parsed(X509_STORE_CTX_get0_cert(ctx), X509_STORE_CTX_get0_untrusted(ctx),
                                                     check->host, static_cast<int64_t>(WaitClock::system().unix_secs()));
  }
  // The handshake reports this result ("certificate has expired", ...) as its failure.
  X509_STORE_CTX_set_error_depth(ctx, 0);
  X509_STORE_CTX_set_current_cert(ctx, X509_STORE_CTX_get0_cert(ctx));
  X509_STORE_CTX_set_error(ctx, result);
  return result == X509_V_OK ? 1 : 0;
}

}  // namespace

void set_trusted_certificates(std::vector<CertificateDer> certificates) {
  TrustState& s = trust_state();
  {
    const std::unique_lock lock(s.list_mutex);
    s.list = std::move(certificates);
  }
  // Emptied after the list changed, and never with the list's lock held: a build that
  // starts from here on reads the new list.
  const std::lock_guard lock(s.config_mutex);
  s.cache.reset();
}

TlsClientConfigRef tls_client_config() {
  TrustState& s = trust_state();
  const std::lock_guard lock(s.config_mutex);
  if (s.cache) return s.cache;
  std::vector<CertificateDer> trusted;
  {
    const std::shared_lock read(s.list_mutex);
    trusted = s.list;
  }
  if (!s.anchors) s.anchors = load_process_anchors();
  s.cache = std::make_shared<const TlsClientConfig>(make_verifier(s.anchors->all, trusted));
  return s.cache;
}

Status tls_install_verifier(SSL_CTX* ctx, const TlsPeerCheck& check) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return Error::msg("the TLS library refused TLS 1.2 as the lowest version");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_in_handshake, const_cast<TlsPeerCheck*>(&check));
  return {};
}

}  // namespace tarlume
