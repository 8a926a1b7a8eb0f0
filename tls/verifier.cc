#include "tls/verifier.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace tarlume {
namespace {

struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// The name is matched against subjectAltName only: the subject's commonName is no
// server name, and a partial label wildcard ("w*.example") matches nothing.
constexpr unsigned kHostFlags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;

bool is_ip_address(const std::string& name) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, name.c_str(), buf) == 1 || ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

bool is_unknown_issuer(int verify_result) {
  switch (verify_result) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return true;
    default:
      return false;
  }
}

std::string verify_result_text(int verify_result) { return X509_verify_cert_error_string(verify_result); }

X509StorePtr make_anchor_store(std::span<const X509* const> anchors) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  for (const X509* anchor : anchors) {
    // OpenSSL decodes a certificate's extensions (key identifiers among them) on first
    // use and writes that cache into the shared object; done here, before any handshake
    // can read it, concurrent verifications only ever read.
    (void)X509_check_purpose(const_cast<X509*>(anchor), -1, 0);
    if (X509_STORE_add_cert(store.get(), const_cast<X509*>(anchor)) != 1) return nullptr;
  }
  // A user's intermediate authority anchors a chain as well as a self-signed root.
  if (X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN) != 1 ||
      X509_STORE_set_purpose(store.get(), X509_PURPOSE_SSL_SERVER) != 1 ||
      X509_STORE_set_trust(store.get(), X509_TRUST_SSL_SERVER) != 1) {
    return nullptr;
  }
  return store;
}

std::shared_ptr<const Verifier> make_verifier(std::span<const X509* const> anchors,
                                              std::span<const CertificateDer> trusted) {
  std::vector<const X509*> all(anchors.begin(), anchors.end());
  std::vector<X509Ptr> user_cas;
  std::vector<CertificateDer> pinned;
  for (const CertificateDer& der : trusted) {
    X509Ptr x = parse_certificate(der);
    if (x && certificate_is_ca(x.get())) {
      all.push_back(x.get());
      user_cas.push_back(std::move(x));
    } else {
      pinned.push_back(der);
    }
  }
  // The store holds its own references to the anchors.
  return std::make_shared<const Verifier>(make_anchor_store(all), std::move(pinned));
}

Verifier::Verifier(X509StorePtr roots, std::vector<CertificateDer> pinned)
    : roots_(std::move(roots)), pinned_(std::move(pinned)) {}

int Verifier::verify_server_cert(std::span<const uint8_t> leaf, std::span<const CertificateDer> intermediates,
                                 const std::string& name, int64_t now) const {
  const X509Ptr parsed = parse_certificate(leaf);
  if (!parsed) return X509_V_ERR_UNSPECIFIED;
  const std::unique_ptr<STACK_OF(X509), X509StackFree> chain(sk_X509_new_null());
  if (!chain) return X509_V_ERR_OUT_OF_MEM;
  for (const CertificateDer& der : intermediates) {
    // An intermediate that does not parse cannot link the chain; leaving it out lets
    // the chain fail for want of an issuer, as it would in a handshake.
    X509Ptr x = parse_certificate(der);
    if (x && sk_X509_push(chain.get(), x.get()) > 0) (void)x.release();
  }
  return verify_parsed(parsed.get(), chain.get(), name, now);
}

int Verifier::verify_parsed(X509* leaf, STACK_OF(X509) * chain, const std::string& name, int64_t now) const {
  if (leaf == nullptr) return X509_V_ERR_UNSPECIFIED;
  // An empty name would turn the name check off.
  if (name.empty()) return X509_V_ERR_HOSTNAME_MISMATCH;
  const int chained = roots_ ? verify_chain(leaf, chain, name, now) : X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  // A certificate that reaches an anchor but fails for any other reason stays refused
  // even when pinned: pinning stands in for an unknown issuer, nothing else.
  if (!is_unknown_issuer(chained)) return chained;
  const int pinned = verify_pinned(leaf, name, now);
  return pinned == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ? chained : pinned;
}

int Verifier::verify_chain(X509* leaf, STACK_OF(X509) * chain, const std::string& name, int64_t now) const {
  const std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots_.get(), leaf, chain) != 1) return X509_V_ERR_OUT_OF_MEM;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now));
  X509_VERIFY_PARAM_set_hostflags(param, kHostFlags);
  const int named = is_ip_address(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                        : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (named != 1) return X509_V_ERR_HOSTNAME_MISMATCH;
  if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
  const int err = X509_STORE_CTX_get_error(ctx.get());
  return err == X509_V_OK ? X509_V_ERR_UNSPECIFIED : err;
}

// X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT when no pinned certificate has the leaf's bytes.
int Verifier::verify_pinned(X509* leaf, const std::string& name, int64_t now) const {
  const CertificateDer der = certificate_der(leaf);
  bool found = false;
  for (const CertificateDer& pin : pinned_) {
    if (!der.empty() && pin == der) {
      found = true;
      break;
    }
  }
  if (!found) return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
  if (is_ip_address(name)) {
    if (X509_check_ip_asc(leaf, name.c_str(), 0) != 1) return X509_V_ERR_IP_ADDRESS_MISMATCH;
  } else if (X509_check_host(leaf, name.c_str(), name.size(), kHostFlags, nullptr) != 1) {
    return X509_V_ERR_HOSTNAME_MISMATCH;
  }
  const std::optional<int64_t> not_before = asn1_time_unix(X509_get0_notBefore(leaf));
  const std::optional<int64_t> not_after = asn1_time_unix(X509_get0_notAfter(leaf));
  if (!not_before) return X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD;
  if (!not_after) return X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD;
  // Both ends of the validity period are inclusive, in whole seconds.
  if (now < *not_before) return X509_V_ERR_CERT_NOT_YET_VALID;
  if (now > *not_after) return X509_V_ERR_CERT_HAS_EXPIRED;
  return X509_V_OK;
}

}  // namespace tarlume
