// Decides whether a server's certificate is trusted: a chain to an anchor of one
// configuration's store, or else, when the chain has no known issuer, a pinned
// certificate presented byte for byte, valid for the name and the time.
//
// A pure check of (certificate, intermediates, name, now): the time comes in as Unix
// seconds and nothing here reads the clock, so the decisions are tested without a
// handshake. Immutable once built; handshakes on any threads call it at once.
#pragma once

#include <openssl/x509_vfy.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tls/cert_files.h"

namespace tarlume {

struct X509StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// Verify results (X509_V_OK or X509_V_ERR_*) after which a pinned certificate may still
// vouch for the server: every way OpenSSL says the chain reaches no known issuer.
bool is_unknown_issuer(int verify_result);

// The text of a verify result as a handshake failure reports it ("certificate has
// expired", "self-signed certificate", ...).
// Fails: never. Thread: any.
std::string verify_result_text(int verify_result);

// An X509_STORE over `anchors` (added in order; OpenSSL keeps one of duplicates) for
// server certificates: a chain may end at any anchor, CA or not self-signed, and is
// checked for the server purpose. None when OpenSSL cannot make one.
// Fails: none on an OpenSSL refusal. Thread: any.
X509StorePtr make_anchor_store(std::span<const X509* const> anchors);

class Verifier {
 public:
  // `roots` may be null (no chain can then be trusted); `pinned` in the user's order.
  Verifier(X509StorePtr roots, std::vector<CertificateDer> pinned);

  // X509_V_OK when the server is trusted, else the verify result that refuses it:
  // the chain's own result when it is not an unknown issuer, else the pinned check's
  // (X509_V_ERR_CERT_NOT_YET_VALID, X509_V_ERR_CERT_HAS_EXPIRED,
  // X509_V_ERR_HOSTNAME_MISMATCH, X509_V_ERR_IP_ADDRESS_MISMATCH), or the chain's
  // unknown issuer when no pinned certificate has these bytes. `name` is a host name or
  // an IP address without brackets; `now` Unix seconds. Leaf bytes that are not a
  // certificate give X509_V_ERR_UNSPECIFIED.
  // Fails: never. Thread: any, concurrently.
  int verify_server_cert(std::span<const uint8_t> leaf, std::span<const CertificateDer> intermediates,
                         const std::string& name, int64_t now) const;

  // The same check on certificates OpenSSL already parsed (the handshake's own).
  // `chain` holds the untrusted certificates the server sent (the leaf may be among
  // them) and may be null.
  int verify_parsed(X509* leaf, STACK_OF(X509) * chain, const std::string& name, int64_t now) const;

  bool has_roots() const { return roots_ != nullptr; }
  const std::vector<CertificateDer>& pinned() const { return pinned_; }

 private:
  int verify_chain(X509* leaf, STACK_OF(X509) * chain, const std::string& name, int64_t now) const;
  int verify_pinned(X509* leaf, const std::string& name, int64_t now) const;

  X509StorePtr roots_;
  std::vector<CertificateDer> pinned_;
};

// The verifier of one configuration: `anchors` first, then each of the user's
// `trusted` certificates that is an authority (certificate_is_ca) as one more anchor;
// every other user certificate, also bytes that are no certificate, is pinned.
// Fails: never (no store leaves only the pinned certificates). Thread: any.
std::shared_ptr<const Verifier> make_verifier(std::span<const X509* const> anchors,
                                              std::span<const CertificateDer> trusted);

// One built TLS client configuration: its verifier and what it was built from.
class TlsClientConfig {
 public:
  explicit TlsClientConfig(std::shared_ptr<const Verifier> verifier) : verifier_(std::move(verifier)) {}
  const Verifier& verifier() const { return *verifier_; }

 private:
  std::shared_ptr<const Verifier> verifier_;
};

}  // namespace tarlume
