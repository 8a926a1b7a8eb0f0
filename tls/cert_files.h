// Reads and writes certificates as files: finds the system's CA certificates, reads
// and writes PEM text, and describes one certificate for the user (names, fingerprint,
// expiry, whether it is an authority).
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarlume {

// One certificate as DER bytes; lists keep the order the certificates were read in.
using CertificateDer = std::vector<uint8_t>;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A certificate authority as the verifier takes it. OpenSSL anchors a chain at a whole
// certificate (its subject, key and name constraints are what count), so the anchor
// is the parsed certificate itself.
using TrustAnchor = X509Ptr;

// Bundle files larger than this are not read at all.
inline constexpr uint64_t kBundleMaxBytes = 8u << 20;
// Entries examined per certificate folder.
inline constexpr size_t kFolderMaxEntries = 5000;

// Where the system keeps its CA certificates. The defaults are the usual places of the
// common distributions; tests give their own.
struct SystemRootPaths {
  // Read in order after the file named by SSL_CERT_FILE, every one that exists.
  std::vector<std::string> files = {
      "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem",
      "/etc/ssl/cert.pem", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"};
  // Read after the SSL_CERT_DIR folders, only when no file gave an anchor.
  std::vector<std::string> fallback_folders = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
};

// The anchors of the system's certificate files, in the order found: the file named by
// SSL_CERT_FILE (when set, even empty), every file of `paths.files`, then the folders
// of SSL_CERT_DIR (split at ':') and, when no file gave an anchor, the fallback
// folders; in a folder only *.pem, *.crt and *.cer count, at most kFolderMaxEntries
// entries examined. A file over kBundleMaxBytes, anything unreadable and any
// certificate that does not parse contributes nothing; an anchor found twice is there
// twice.
// Fails: never. Thread: any (reads the environment).
std::vector<TrustAnchor> load_system_roots(const SystemRootPaths& paths = {});

// The certificates of PEM text, in order: the blocks labelled CERTIFICATE, lines ending
// at LF or CR. Other labels and text outside blocks are passed over; a damaged block
// (a body that is not base64, a begin line inside an open block, no end line) yields
// nothing and reading goes on after the line where the damage showed.
// Fails: never. Thread: any.
std::vector<CertificateDer> pem_certificates(std::string_view text);

// The certificates of PEM text read as pem_certificates reads it, but the first damaged
// block (as there, or an end line whose label is not the begin line's) ends the reading:
// none then.
// Fails: never. Thread: any.
std::optional<std::vector<CertificateDer>> strict_pem_certificates(std::string_view text);

// pem_certificates of the whole file at `path`, with no size limit; an unreadable or
// missing file gives none.
// Fails: never. Thread: any.
std::vector<CertificateDer> read_pem_certificates(const std::string& path);

// The PEM text of one certificate: begin line, base64 in lines of 64, end line, each
// ended by LF alone.
// Fails: never. Thread: any.
std::string write_pem_certificate(std::span<const uint8_t> der);

// The SHA-256 of the bytes as 32 upper-case hex pairs joined by ':' (95 characters).
// Fails: never. Thread: any.
std::string certificate_fingerprint(std::span<const uint8_t> der);

// One certificate described for the user.
struct CertificateSummary {
  std::string subject;      // name_text of the subject
  std::string issuer;       // name_text of the issuer
  std::string fingerprint;  // certificate_fingerprint
  int64_t not_after = 0;    // Unix seconds
  bool is_ca = false;       // exactly one basicConstraints extension, with cA true

  bool operator==(const CertificateSummary&) const = default;
};

// The summary of DER bytes, or none when they are not one whole X.509 certificate.
// Fails: none for bytes that do not parse. Thread: any.
std::optional<CertificateSummary> certificate_summary(std::span<const uint8_t> der);

// The text of a name for the user: its first commonName alone when that is a UTF8,
// printable, numeric or IA5 string of valid UTF-8; otherwise every attribute as
// "SN=value", " + " within a relative name and ", " between them (unknown types as
// "OID(1.2.3)", non-string values in upper-case hex, BMP strings decoded). A name that
// cannot be rendered gives "<X509Error: Invalid X.509 name>".
// Fails: never. Thread: any.
std::string name_text(const X509_NAME* name);

// True when `x` has exactly one basicConstraints extension and its cA flag is set.
// Fails: never. Thread: any.
bool certificate_is_ca(const X509* x);

// The certificate of DER bytes that hold one certificate and nothing after it.
// Fails: none when the bytes are not a certificate. Thread: any.
X509Ptr parse_certificate(std::span<const uint8_t> der);

// A certificate time as Unix seconds; none when it cannot be read.
// Fails: never. Thread: any.
std::optional<int64_t> asn1_time_unix(const ASN1_TIME* t);

// The DER bytes of a parsed certificate (empty when it cannot be encoded).
// Fails: never. Thread: any.
CertificateDer certificate_der(const X509* x);

}  // namespace tarlume
