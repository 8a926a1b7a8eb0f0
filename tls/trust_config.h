// The process's trust: the user's trusted certificates and the one shared TLS client
// configuration built from them (system anchors, built-in anchors, user CAs as extra
// anchors, the user's other certificates pinned byte for byte), with its verifier.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "tls/cert_files.h"

namespace tarlume {

// CertificateDer: tls/cert_files.h.

// One built configuration: immutable, shared by every client made from it.
class TlsClientConfig;
using TlsClientConfigRef = std::shared_ptr<const TlsClientConfig>;

// Makes `certificates` (DER, file order) the trusted list and empties the configuration
// cache: configurations handed out before keep the trust they had.
// Fails: never. Thread: any.
void set_trusted_certificates(std::vector<CertificateDer> certificates);

// The cached configuration, built on first use after start or after a change (the
// system anchors are read once per process).
// Fails: never. Thread: any.
TlsClientConfigRef tls_client_config();

// What one client's handshakes are checked against: a configuration and the name the
// client asked for (a host name, or an IP address without brackets).
struct TlsPeerCheck {
  TlsClientConfigRef config;
  std::string host;
};

// Prepares one TLS context for a connection: TLS 1.2 at least, peer verification on,
// and `check`'s verifier as the certificate check in place of the library's own (the
// CA file a caller may have loaded into `ctx` is never consulted). A refusal fails the
// handshake with a verify error that names the certificate problem. `check` must
// outlive every handshake made on `ctx`.
// Fails: the TLS library's error when the context refuses a setting. Thread: any.
Status tls_install_verifier(SSL_CTX* ctx, const TlsPeerCheck& check);

}  // namespace tarlume
