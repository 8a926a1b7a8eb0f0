/*
 * Checks how a failed request turns into the one sentence a person reads, and how a typed error is
 * found again later. The first test hands ready-made errors to describe_request_error with a
 * client for a fixed address, then compares both the Unreached inside the result and its flattened
 * text with the sentence wanted. The second looks at the typed errors themselves, with and without
 * context around them.
 */
#include "receive/api/request_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tarlume {
namespace {

// Ends in an open parenthesis, as kUnreached does: a case appends the failure's own text and
// closes it. kSlow has no such detail.
const std::string kCertificate =
    "192.0.2.10:8443's security certificate could not be verified, so nothing was sent. Ask the server's "
    "administrator to fix its certificate. If your company uses its own certificate authority, add it to Tarlume: "
    "in Tarlume Desktop's settings, or with --ca-file. (";
const std::string kSlow = "192.0.2.10:8443 took too long to answer. Check your connection, then try again.";
const std::string kUnreached = "Could not reach 192.0.2.10:8443. Check your connection, then try again. (";

TEST(RequestErrorTest, SentenceByWhatTheFailureSays) {
  const Result<ServerClient> client = ServerClient::make("https://192.0.2.10:8443", user_agent_text());
  ASSERT_TRUE(client.ok());
  const std::string phrase = "no reply to GET /api/v1/version";
  const struct {
    const char* name;
    Error failure;
    std::string want;
  } cases[] = {
      {"certificate", Error::msg("SSL certificate problem: self-signed certificate").context(phrase),
       kCertificate + phrase + ": SSL certificate problem: self-signed certificate)"},
      {"unknown issuer", Error::msg("invalid peer: UnknownIssuer"), kCertificate + "invalid peer: UnknownIssuer)"},
      // The certificate test comes first, also over a time-out.
      {"certificate that timed out", Error::make<HttpTimeout>("certificate check timed out").context(phrase),
       kCertificate + phrase + ": certificate check timed out)"},
      {"case matters", Error::msg("Certificate rejected"), kUnreached + "Certificate rejected)"},
      {"client time-out", Error::make<HttpTimeout>("the server did not answer within 10 s").context(phrase), kSlow},
      {"system time-out", Error::os(ETIMEDOUT).context("connecting"), kSlow},
      {"refused connection", Error::msg("Failed to connect to 192.0.2.10 port 8443: Connection refused").context(phrase),
       kUnreached + phrase + ": Failed to connect to 192.0.2.10 port 8443: Connection refused)"},
      {"other system error", Error::os(ECONNRESET), kUnreached + "Connection reset by peer)"},
  };
  for (const auto& c : cases) {
    const Error e = describe_request_error(*client, c.failure);
    // Message and text must both equal the sentence, so nothing may wrap the Unreached: added
    // context would show up in text() as a prefix, like "downloading: " in the next test.
    const Unreached* u = e.find<Unreached>();
    ASSERT_NE(u, nullptr) << c.name;
    EXPECT_EQ(u->message(), c.want) << c.name;
    EXPECT_EQ(e.text(), c.want) << c.name;
  }
}

TEST(RequestErrorTest, KindsAreFoundUnderContext) {
  const Error mismatch = Error::make<Mismatch>("needs a newer version").context("downloading");
  ASSERT_NE(mismatch.find<Mismatch>(), nullptr);
  EXPECT_EQ(mismatch.find<Mismatch>()->message(), "needs a newer version");
  EXPECT_EQ(mismatch.find<Unreached>(), nullptr);
  EXPECT_EQ(mismatch.text(), "downloading: needs a newer version");
  // root() leaves the context behind, so the debug form has the same shape here as for the bare
  // error on the next line.
  EXPECT_EQ(mismatch.root().debug(), "Mismatch { message: \"needs a newer version\" }");
  EXPECT_EQ(Error::make<Unreached>("gone").root().debug(), "Unreached { message: \"gone\" }");
}

}  // namespace
}  // namespace tarlume
