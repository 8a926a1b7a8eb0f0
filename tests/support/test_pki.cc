/*
 * Makes X.509 certificates with OpenSSL at run time. make_cert turns a plan into a certificate:
 * key, fixed fields, names and extensions, with the signature last because it covers the rest.
 * TestPki::make calls it for a set of valid and deliberately unusual certificates, each issuer
 * before what it signs. A failed OpenSSL step throws through fail, so owned objects sit in smart
 * pointers or are freed before the check.
 */
#include "tests/support/test_pki.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace tarlume::test {
namespace {

// Takes the oldest error from OpenSSL's queue of this thread; a long reason is cut to fit the
// buffer.
[[noreturn]] void fail(const std::string& what) {
  char reason[256] = "";
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  throw std::runtime_error("test certificate: " + what + ": " + reason);
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The pointer leads into the BIO's own buffer, so the bytes are copied out before the BIO is
// freed. The length comes from the BIO, as the data has no closing NUL to rely on.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("making a key");
  return key;
}

// `value` uses the syntax of OpenSSL's configuration files. The extension is appended with no look
// for one of the same type, which the Twice case needs.
void add_ext(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) fail("extension " + value);
  const int added = X509_add_ext(x, ext, -1);
  // X509_add_ext stores a copy, so this one is freed on success and failure alike, before fail can
  // throw.
  X509_EXTENSION_free(ext);
  if (added != 1) fail("adding extension " + value);
}

// A non-empty plan.subject replaces the common name altogether; the two are not merged.
void set_name(X509_NAME* name, const CertPlan& plan) {
  if (plan.subject.empty()) {
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(plan.common_name.data()),
                                   static_cast<int>(plan.common_name.size()), -1, 0) != 1) {
      fail("common name");
    }
    return;
  }
  for (const NameAttr& a : plan.subject) {
    ASN1_OBJECT* type = OBJ_txt2obj(a.type.c_str(), 0);
    if (type == nullptr) fail("attribute type " + a.type);
    // A raw type stores the bytes as they are, with no conversion.
    const int added = X509_NAME_add_entry_by_OBJ(name, type, a.asn1_type,
                                                 reinterpret_cast<const unsigned char*>(a.bytes.data()),
                                                 static_cast<int>(a.bytes.size()), -1, a.same_rdn ? -1 : 0);
    ASN1_OBJECT_free(type);
    if (added != 1) fail("attribute " + a.type);
  }
}

}  // namespace

CertificateDer TestCert::der() const { return certificate_der(x509.get()); }

std::string TestCert::pem() const { return write_pem_certificate(der()); }

// With no cipher given, the key is written unencrypted.
std::string TestCert::key_pem() const {
  const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("writing a key");
  }
  return bio_text(bio.get());
}

// Without `issuer` the certificate signs itself. With `same_key` it shares that certificate's key
// instead of making one. Neither argument needs to outlive the call.
TestCert make_cert(const CertPlan& plan, const TestCert* issuer, const TestCert* same_key) {
  TestCert out;
  if (same_key != nullptr) {
    // The extra reference comes before reset takes the pointer: each TestCert then frees one
    // reference of its own.
    if (EVP_PKEY_up_ref(same_key->key.get()) != 1) fail("sharing a key");
    out.key.reset(same_key->key.get());
  } else {
    out.key = new_key();
  }
  out.x509.reset(X509_new());
  X509* x = out.x509.get();
  if (x == nullptr || X509_set_version(x, X509_VERSION_3) != 1) fail("new certificate");
  if (ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), plan.serial) != 1) fail("serial");
  if (ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(plan.not_before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(plan.not_after)) == nullptr) {
    fail("validity");
  }
  // Must come before the issuer name, which a self-signed certificate copies from its own subject.
  set_name(X509_get_subject_name(x), plan);
  const X509* signer = issuer != nullptr ? issuer->x509.get() : x;
  if (X509_set_issuer_name(x, X509_get_subject_name(signer)) != 1) fail("issuer name");
  // Must come before the extensions, as the subject key identifier is a hash of this key.
  if (X509_set_pubkey(x, out.key.get()) != 1) fail("public key");

  X509V3_CTX ctx;
  // The context tells the extension code whose key identifiers to use. "keyid:always" below fails
  // if the issuer has none, but make_cert gives one to each certificate it makes.
  X509V3_set_ctx(&ctx, const_cast<X509*>(signer), x, nullptr, nullptr, 0);
  add_ext(x, &ctx, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) add_ext(x, &ctx, NID_authority_key_identifier, "keyid:always");
  switch (plan.basic) {
    case BasicConstraints::None:
      break;
    case BasicConstraints::EndEntity:
      add_ext(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
      break;
    case BasicConstraints::Authority:
      add_ext(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
      add_ext(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
      break;
    // X.509 allows one extension of a type, so this certificate parses as DER but breaks that
    // rule.
    case BasicConstraints::Twice:
      add_ext(x, &ctx, NID_basic_constraints, "CA:FALSE");
      add_ext(x, &ctx, NID_basic_constraints, "CA:FALSE");
      break;
  }
  std::string san;
  for (const std::string& d : plan.dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const std::string& ip : plan.ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) add_ext(x, &ctx, NID_subject_alt_name, san);
  if (plan.server_auth) add_ext(x, &ctx, NID_ext_key_usage, "serverAuth");
  if (!plan.permitted_dns.empty()) {
    // For "allowed.test" this gives "critical,permitted;DNS:allowed.test".
    std::string nc = "critical";
    for (const std::string& d : plan.permitted_dns) nc += ",permitted;DNS:" + d;
    add_ext(x, &ctx, NID_name_constraints, nc);
  }
  EVP_PKEY* signing_key = issuer != nullptr ? issuer->key.get() : out.key.get();
  // X509_sign answers the signature's size, so success is any positive number, not 1.
  if (X509_sign(x, signing_key, EVP_sha256()) <= 0) fail("signing");
  return out;
}

TestCert make_authority(const std::string& common_name, int64_t now) {
  CertPlan plan;
  plan.common_name = common_name;
  plan.basic = BasicConstraints::Authority;
  plan.not_before = now - TestPki::kDay;
  plan.not_after = now + TestPki::kDay;
  return make_cert(plan);
}

// `now` is in seconds since the epoch, and every validity window is set around it.
TestPki TestPki::make(int64_t now) {
  // The default window runs from one day before `now` to one day after; the plans that need other
  // dates overwrite it.
  const auto plan = [now](std::string cn, BasicConstraints basic, std::vector<std::string> dns,
                          std::vector<std::string> ips, uint64_t serial) {
    CertPlan s;
    s.common_name = std::move(cn);
    s.basic = basic;
    s.dns = std::move(dns);
    s.ips = std::move(ips);
    s.serial = serial;
    s.not_before = now - kDay;
    s.not_after = now + kDay;
    return s;
  };
  const std::vector<std::string> host = {"localhost"};
  const std::vector<std::string> host_ips = {"127.0.0.1", "::1"};
  TestPki p;
  p.root = make_cert(plan("Tarlume Test Root", BasicConstraints::Authority, {}, {}, 1));
  p.intermediate = make_cert(plan("Tarlume Test Intermediate", BasicConstraints::Authority, {}, {}, 2), &p.root);
  CertPlan leaf = plan("localhost", BasicConstraints::EndEntity, host, host_ips, 3);
  leaf.server_auth = true;
  p.leaf = make_cert(leaf, &p.intermediate);
  p.self_signed = make_cert(plan("localhost", BasicConstraints::None, host, host_ips, 4));
  // Same names and key as self_signed, but a new serial and signature: the certificate's bytes
  // differ while its public key does not.
  p.renewed = make_cert(plan("localhost", BasicConstraints::None, host, host_ips, 5), nullptr, &p.self_signed);
  CertPlan expired = plan("localhost", BasicConstraints::None, host, host_ips, 6);
  // The window closed one day before `now`.
  expired.not_before = now - 3 * kDay;
  expired.not_after = now - kDay;
  p.expired = make_cert(expired);
  CertPlan early = plan("localhost", BasicConstraints::None, host, host_ips, 7);
  // The window opens one day after `now`.
  early.not_before = now + kDay;
  early.not_after = now + 3 * kDay;
  p.not_yet_valid = make_cert(early);
  // Valid in its dates, but it names neither localhost nor a loopback address.
  p.wrong_name = make_cert(plan("elsewhere.test", BasicConstraints::None, {"elsewhere.test"}, {}, 8));
  p.two_basic = make_cert(plan("localhost", BasicConstraints::Twice, host, host_ips, 9));
  CertPlan constrained = plan("Tarlume Test Constrained", BasicConstraints::Authority, {}, {}, 10);
  constrained.permitted_dns = {"allowed.test"};
  p.constrained = make_cert(constrained);
  p.inside = make_cert(plan("www.allowed.test", BasicConstraints::EndEntity, {"www.allowed.test"}, {}, 11),
                       &p.constrained);
  p.outside = make_cert(plan("localhost", BasicConstraints::EndEntity, host, {}, 12), &p.constrained);
  // Only the leaf is out of date here: its intermediate and root are still within their windows.
  CertPlan gone = plan("localhost", BasicConstraints::EndEntity, host, host_ips, 13);
  gone.not_before = now - 3 * kDay;
  gone.not_after = now - kDay;
  gone.server_auth = true;
  p.expired_leaf = make_cert(gone, &p.intermediate);
  return p;
}

}  // namespace tarlume::test
