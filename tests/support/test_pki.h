// Certificates made at run time for the tests: authorities, intermediates, servers'
// certificates with chosen names and validity periods, self-signed and odd ones, each
// with its private key. Nothing here is committed as a file; every run makes its own.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tls/cert_files.h"

namespace tarlume::test {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// One attribute of a made-up name, stored exactly as given.
struct NameAttr {
  std::string type;                   // a short name ("CN", "O") or a dotted identifier
  int asn1_type = V_ASN1_UTF8STRING;  // V_ASN1_PRINTABLESTRING, V_ASN1_BMPSTRING, ...
  std::string bytes;                  // the value's bytes (UTF-16BE for a BMP string)
  bool same_rdn = false;              // joins the relative name of the attribute before
};

enum class BasicConstraints { None, EndEntity, Authority, Twice };

struct CertPlan {
  std::string common_name = "Tarlume Test";  // the subject when `subject` is empty
  std::vector<NameAttr> subject;
  std::vector<std::string> dns;  // subjectAltName entries
  std::vector<std::string> ips;
  int64_t not_before = 0;  // Unix seconds
  int64_t not_after = 0;
  uint64_t serial = 1;
  BasicConstraints basic = BasicConstraints::None;
  std::vector<std::string> permitted_dns;  // name constraints of an authority
  bool server_auth = false;                // an extendedKeyUsage of serverAuth
};

// A certificate with its key.
struct TestCert {
  X509Ptr x509;
  KeyPtr key;

  CertificateDer der() const;
  std::string pem() const;
  std::string key_pem() const;  // PKCS #8 PEM
};

// Makes the certificate of `plan`, signed by `issuer` (self-signed when null), with a
// new P-256 key or, given `same_key`, that certificate's key. Throws std::runtime_error
// with OpenSSL's reason when a step fails.
TestCert make_cert(const CertPlan& plan, const TestCert* issuer = nullptr, const TestCert* same_key = nullptr);

// A self-signed authority named `common_name`, valid from `now` - 1 day to `now` + 1
// day as TestPki's are. Throws as make_cert.
TestCert make_authority(const std::string& common_name, int64_t now);

// The usual cast, valid from `now` - 1 day to `now` + 1 day unless said otherwise. The
// servers' names are "localhost", 127.0.0.1 and ::1 unless said otherwise.
struct TestPki {
  static constexpr int64_t kDay = 86400;

  TestCert root;          // self-signed authority
  TestCert intermediate;  // authority under root
  TestCert leaf;          // server under intermediate, serverAuth
  TestCert self_signed;   // a server's own certificate, no basicConstraints
  TestCert renewed;       // self_signed's key and name, a new serial
  TestCert expired;       // self-signed, ended a day before now
  TestCert not_yet_valid; // self-signed, starts a day after now
  TestCert wrong_name;    // self-signed for "elsewhere.test" only
  TestCert two_basic;     // self-signed with basicConstraints twice
  TestCert constrained;   // authority limited to names under "allowed.test"
  TestCert inside;        // server "www.allowed.test" under constrained
  TestCert outside;       // server "localhost" under constrained
  TestCert expired_leaf;  // server under intermediate, ended a day before now

  static TestPki make(int64_t now);
};

}  // namespace tarlume::test
