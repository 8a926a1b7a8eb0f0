// The trust decisions at a fixed time, without a handshake: chains to the user's
// authorities, pinned certificates at the edges of their validity, and the refusals
// that pinning must not turn into acceptance.
#include "tls/verifier.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/test_pki.h"

namespace tarlume {
namespace {

using test::TestCert;
using test::TestPki;

// The clock for the whole file: the certificates are made around it and each verification is
// handed a time counted from it, so the results do not change with the day the tests run.
constexpr int64_t kNow = 1'900'000'000;
constexpr int64_t kDay = TestPki::kDay;
// Any of the results by which OpenSSL says no issuer is known.
constexpr int kUnknownIssuer = -1;

// Made on the first call and kept until the process ends, so the tests share one set of
// certificates and the pointers that the lists below hold into it stay valid.
const TestPki& pki() {
  static const TestPki p = TestPki::make(kNow);
  return p;
}

// A leaf with its commonName as the only name: not a server name for anyone.
const TestCert& name_only_in_subject() {
  // Issued by the intermediate and valid for a day on each side of kNow, so that neither the chain
  // nor the time gives a reason to refuse it. The missing server name is then what decides.
  static const TestCert c = [] {
    test::CertSpec s;
    s.common_name = "localhost";
    s.basic = test::BasicConstraints::EndEntity;
    s.not_before = kNow - kDay;
    s.not_after = kNow + kDay;
    s.serial = 40;
    return test::make_cert(s, &pki().intermediate);
  }();
  return c;
}

// One row of the table: what the user trusts, what the server presents, the name or address asked
// for, the time in seconds, and the result as an X509_V code or kUnknownIssuer. The certificates
// come from functions that the loop calls once for its row.
struct Case {
  const char* what;
  std::function<std::vector<const TestCert*>()> trusted;
  // Returns a reference, so a lambda put here has to spell out its return type. With a deduced one
  // it would return a copy, and the reference would dangle.
  std::function<const TestCert&()> leaf;
  std::function<std::vector<const TestCert*>()> intermediates;
  std::string name;
  int64_t now;
  int expected;
};

// Keeps the order of the list; an empty list gives an empty vector, which is how a row says that
// it has no intermediates or no trust.
std::vector<CertificateDer> ders(const std::vector<const TestCert*>& certs) {
  std::vector<CertificateDer> out;
  for (const TestCert* c : certs) out.push_back(c->der());
  return out;
}

using List = std::vector<const TestCert*>;
const auto none = [] { return List{}; };

TEST(Verifier, DecidesEachCase) {
  const TestPki& p = pki();
  const auto self = [&]() -> const TestCert& { return p.self_signed; };
  const auto pin_self = [&] { return List{&p.self_signed}; };
  const auto root = [&] { return List{&p.root}; };
  const auto via_intermediate = [&] { return List{&p.intermediate}; };
  const auto leaf = [&]() -> const TestCert& { return p.leaf; };
  // The first and last second at which the self-signed certificate is valid. Both ends are
  // inclusive: the rows at nb and na expect X509_V_OK, those at nb - 1 and na + 1 expect a
  // refusal.
  const int64_t nb = kNow - kDay;
  const int64_t na = kNow + kDay;
  // The first rows build chains, most of the later ones pin the server's own certificate. A pin
  // stands in for the missing issuer and for nothing else: name, address and time are still
  // checked, and a renewed certificate is unknown because its bytes are not the pinned ones. In
  // the constrained rows the authority is trusted, and the name constraint alone parts the
  // accepted leaf from the refused one.
  const std::vector<Case> cases = {
      {"chain to a user root", root, leaf, via_intermediate, "localhost", kNow, X509_V_OK},
      {"chain to a user root, IPv4", root, leaf, via_intermediate, "127.0.0.1", kNow, X509_V_OK},
      {"chain to a user root, IPv6", root, leaf, via_intermediate, "::1", kNow, X509_V_OK},
      {"a user intermediate anchors", via_intermediate, leaf, none, "localhost", kNow, X509_V_OK},
      {"chain without its intermediate", root, leaf, none, "localhost", kNow, kUnknownIssuer},
      {"chain for another name", root, leaf, via_intermediate, "other.test", kNow, X509_V_ERR_HOSTNAME_MISMATCH},
      {"chain for another address", root, leaf, via_intermediate, "10.1.2.3", kNow, X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"a commonName is no server name", root, []() -> const TestCert& { return name_only_in_subject(); },
       via_intermediate, "localhost", kNow, X509_V_ERR_HOSTNAME_MISMATCH},
      {"no trusted certificates", none, leaf, via_intermediate, "localhost", kNow, kUnknownIssuer},
      {"pinned, now", pin_self, self, none, "localhost", kNow, X509_V_OK},
      {"pinned, IPv4", pin_self, self, none, "127.0.0.1", kNow, X509_V_OK},
      {"pinned, at notBefore", pin_self, self, none, "localhost", nb, X509_V_OK},
      {"pinned, at notAfter", pin_self, self, none, "localhost", na, X509_V_OK},
      {"pinned, a second early", pin_self, self, none, "localhost", nb - 1, X509_V_ERR_CERT_NOT_YET_VALID},
      {"pinned, a second late", pin_self, self, none, "localhost", na + 1, X509_V_ERR_CERT_HAS_EXPIRED},
      {"pinned, another name", pin_self, self, none, "other.test", kNow, X509_V_ERR_HOSTNAME_MISMATCH},
      {"pinned, another address", pin_self, self, none, "10.1.2.3", kNow, X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"pinned, an empty name", pin_self, self, none, "", kNow, X509_V_ERR_HOSTNAME_MISMATCH},
      {"pinned, renewed", pin_self, [&]() -> const TestCert& { return p.renewed; }, none, "localhost", kNow,
       kUnknownIssuer},
      {"pinned, expired", [&] { return List{&p.expired}; }, [&]() -> const TestCert& { return p.expired; }, none,
       "localhost", kNow, X509_V_ERR_CERT_HAS_EXPIRED},
      {"pinned, not yet valid", [&] { return List{&p.not_yet_valid}; },
       [&]() -> const TestCert& { return p.not_yet_valid; }, none, "localhost", kNow, X509_V_ERR_CERT_NOT_YET_VALID},
      {"pinned for its own name only", [&] { return List{&p.wrong_name}; },
       [&]() -> const TestCert& { return p.wrong_name; }, none, "localhost", kNow, X509_V_ERR_HOSTNAME_MISMATCH},
      {"two basicConstraints is pinned", [&] { return List{&p.two_basic}; },
       [&]() -> const TestCert& { return p.two_basic; }, none, "localhost", kNow, X509_V_OK},
      {"an expired chain stays refused when pinned", [&] { return List{&p.root, &p.expired_leaf}; },
       [&]() -> const TestCert& { return p.expired_leaf; }, via_intermediate, "localhost", kNow,
       X509_V_ERR_CERT_HAS_EXPIRED},
      {"a constrained authority, inside", [&] { return List{&p.constrained}; },
       [&]() -> const TestCert& { return p.inside; }, none, "www.allowed.test", kNow, X509_V_OK},
      {"a constrained authority, outside", [&] { return List{&p.constrained}; },
       [&]() -> const TestCert& { return p.outside; }, none, "localhost", kNow, X509_V_ERR_PERMITTED_VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<CertificateDer> trusted = ders(c.trusted());
    // The first argument, the ready-made anchors, stays empty, so the row's own list is all the
    // trust this test hands over.
    const std::shared_ptr<const Verifier> v = make_verifier({}, trusted);
    const int got = v->verify_server_cert(c.leaf().der(), ders(c.intermediates()), c.name, c.now);
    // OpenSSL reports a lone self-signed certificate and a chain that breaks off with different
    // codes. Such rows therefore ask for the group and not for one code.
    if (c.expected == kUnknownIssuer) {
      EXPECT_TRUE(is_unknown_issuer(got)) << verify_result_text(got);
    } else {
      EXPECT_EQ(got, c.expected) << verify_result_text(got) << " instead of " << verify_result_text(c.expected);
    }
  }
}

TEST(Verifier, SortsUserCertificatesIntoAnchorsAndPins) {
  const TestPki& p = pki();
  // Not a certificate. It has to survive the sorting as a pin without upsetting the entries after
  // it.
  const CertificateDer junk = {0x30, 0x03, 0x02, 0x01, 0x05};
  const std::vector<CertificateDer> trusted = {p.root.der(), p.self_signed.der(), junk, p.two_basic.der(),
                                               p.intermediate.der()};
  // Root and intermediate go to the store as anchors, the other three to the pins, in the order
  // they were given.
  const std::shared_ptr<const Verifier> v = make_verifier({}, trusted);
  // Authorities are never compared by bytes; everything else is, junk included.
  EXPECT_EQ(v->pinned(), (std::vector<CertificateDer>{p.self_signed.der(), junk, p.two_basic.der()}));
  // The bytes equal a pin, yet that does not make them acceptable: what cannot be read as a
  // certificate has no name or validity to check.
  EXPECT_EQ(v->verify_server_cert(junk, {}, "localhost", kNow), X509_V_ERR_UNSPECIFIED);
}

TEST(Verifier, WithoutAStoreOnlyPinsAreTrusted) {
  const TestPki& p = pki();
  // A null store is allowed and means that there are no anchors at all; the pins work without it.
  const Verifier v(nullptr, {p.self_signed.der()});
  EXPECT_EQ(v.verify_server_cert(p.self_signed.der(), {}, "localhost", kNow), X509_V_OK);
  // The intermediate is supplied by the server here, not trusted by the user, so it completes the
  // chain without anchoring it.
  EXPECT_TRUE(is_unknown_issuer(v.verify_server_cert(p.leaf.der(), std::vector<CertificateDer>{p.intermediate.der()}, "localhost", kNow)));
}

TEST(Verifier, AnchorsGivenFirstAreTrustedLikeUserAuthorities) {
  const TestPki& p = pki();
  // Borrowed pointers: the certificates belong to the static PKI, which outlives the verifier.
  const X509* anchors[] = {p.root.x509.get()};
  const std::shared_ptr<const Verifier> v = make_verifier(anchors, {});
  EXPECT_EQ(v->verify_server_cert(p.leaf.der(), std::vector<CertificateDer>{p.intermediate.der()}, "localhost", kNow), X509_V_OK);
  // Anchors are matched by building a chain, so they must not show up among the certificates
  // compared by bytes.
  EXPECT_TRUE(v->pinned().empty());
}

}  // namespace
}  // namespace tarlume
