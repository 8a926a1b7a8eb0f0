// The version request and the no-reply sentences against the loopback peer over real
// TLS, through clients made with each kind of trust.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "receive/api/bounds.h"
#include "receive/api/request_error.h"
#include "receive/api/server_version.h"
#include "tests/peer/https_peer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/https_peer_fixture.h"
#include "tests/support/test_pki.h"

namespace tarlume {
namespace {

using testpeer::HttpsPeer;
using testpeer::HttpsPeerOptions;
using Words = std::vector<std::string>;

class ServerVersionPeerTest : public test::HttpsPeerTest {};

TEST_F(ServerVersionPeerTest, CapabilitiesThroughEachKindOfTrust) {
  // Both words must come back in this order when the peer is reached, and none at all when the
  // certificate is turned down.
  const Words words = {"ticket-https", "data-probe"};
  const struct {
    const char* name;
    std::vector<CertificateDer> trusted;
    const test::TestCert* served;
    bool with_chain;
    bool reached;
  } cases[] = {
      {"authority trusted", {pki_->root.der()}, &pki_->leaf, true, true},
      {"self-signed pinned", {pki_->self_signed.der()}, &pki_->self_signed, false, true},
      {"nothing trusted", {}, &pki_->leaf, true, false},
      {"pinned, server renewed", {pki_->self_signed.der()}, &pki_->renewed, false, false},
      {"authority trusted, leaf expired", {pki_->root.der()}, &pki_->expired_leaf, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trust is set anew for each case, and before client_of makes the client, so no case leans
    // on the one before it.
    set_trusted_certificates(c.trusted);
    // The client is given the root alone, so the peer sends the intermediate beside its
    // certificate to close the gap between the two. A self-signed certificate is pinned itself and
    // needs no chain.
    HttpsPeer peer(serving(*c.served, c.with_chain ? std::vector<X509*>{pki_->intermediate.x509.get()}
                                                   : std::vector<X509*>{}));
    peer.set_capabilities(words);
    const ServerClient client = client_of(peer.origin());
    EXPECT_EQ(fetch_server_version(client).capabilities, c.reached ? words : Words{});

    // fetch_server_version answers a failure with an empty list, which hides the reason. The same
    // request is therefore sent directly, to get at the error and its sentence.
    HttpRequest r;
    r.target = "/api/v1/version";
    const Result<HttpReply> reply = client.send(r, kMaxJsonReplyBytes);
    ASSERT_EQ(reply.ok(), c.reached);
    if (!c.reached) {
      const Error e = describe_request_error(client, reply.error());
      ASSERT_TRUE(e.holds<Unreached>());
      EXPECT_NE(e.text().find("certificate"), std::string::npos) << e.text();
      // rfind with position 0 tries a match at the very start only, so this is a prefix test. The
      // detail in parentheses is left open, since its wording comes from the TLS library.
      EXPECT_EQ(e.text().rfind(client.address + "'s security certificate could not be verified", 0), 0u) << e.text();
    }
  }
}

TEST_F(ServerVersionPeerTest, AnswersThatGiveNoCapabilities) {
  HttpsPeer peer(leaf_options());
  const ServerClient client = client_of(peer.origin());
  const struct {
    const char* name;
    int status;
    const char* body;  // nullptr: the peer's record with its capabilities
  } cases[] = {
      {"not found", 404, nullptr},
      {"server error", 500, nullptr},
      {"not JSON", 200, "<html>hello</html>"},
      {"empty body", 200, ""},
      {"empty object", 200, " {} "},
      {"only a version", 200, R"({"version":"3.0.0"})"},
      {"duplicate key", 200, R"({"capabilities":["delta"],"capabilities":["delta"]})"},
  };
  // The peer does offer delta, so the first two cases come back empty because of their status and
  // not for want of a capability. In the duplicate-key case either list alone would be readable;
  // the repeat spoils the whole record.
  for (const auto& c : cases) {
    peer.set_capabilities({"delta"});
    peer.set_status(c.status);
    if (c.body != nullptr) peer.set_body(c.body);
    EXPECT_EQ(fetch_server_version(client).capabilities, Words{}) << c.name;
  }
  // The array form is read too.
  peer.set_status(200);
  peer.set_body(R"([["delta","multi-route"]])");
  EXPECT_EQ(fetch_server_version(client).capabilities, (Words{"delta", "multi-route"}));
}

TEST_F(ServerVersionPeerTest, EveryCapabilityQuestionAsksTheServer) {
  HttpsPeer peer(leaf_options());
  peer.set_capabilities({"ticket-https", "delta"});
  const ServerClient client = client_of(peer.origin());
  EXPECT_TRUE(server_has_capability(client, kCapabilityDelta));
  EXPECT_FALSE(server_has_capability(client, kCapabilityDeltaFolder));
  // One request for each question: a list kept from the first answer would leave the count at 1.
  EXPECT_EQ(peer.requests().size(), 2u);
}

TEST_F(ServerVersionPeerTest, RedirectIsNotFollowed) {
  HttpsPeer peer(leaf_options());
  peer.set_redirect("/api/v1/moved");
  EXPECT_EQ(fetch_server_version(client_of(peer.origin())).capabilities, Words{});
  // The target is a path on this same peer, so a followed redirect would show here as a second
  // request.
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(ServerVersionPeerTest, PlainHttpOnLoopback) {
  // With default options the peer serves without TLS, unlike with the leaf_options used elsewhere.
  HttpsPeer peer(HttpsPeerOptions{});
  peer.set_capabilities({"multi-route"});
  EXPECT_EQ(fetch_server_version(client_of(peer.origin())).capabilities, Words{"multi-route"});
}

// A client whose request limits go by `fake`, each reading of it a second on: a 10 s
// limit runs out within a few of libcurl's progress calls, not ten real seconds.
ServerClient client_on(const std::string& origin, test::FakeClock& fake) {
  fake.set_tick(1'000'000'000);
  ServerClientOptions options;
  // The client goes on reading this same fake, which is why a later set_tick(0) still reaches it.
  // Callers declare the fake before the client, so that it is destroyed after it.
  options.clock = fake.clock();
  Result<ServerClient> made = ServerClient::make(origin, user_agent_text(), options);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with a
  // result cannot do.
  EXPECT_TRUE(made.ok()) << made.error().text();
  return std::move(made).value();
}

TEST_F(ServerVersionPeerTest, HeldReplyGivesNoCapabilitiesAfterTheLimit) {
  HttpsPeer peer(leaf_options());
  peer.set_capabilities({"delta"});
  test::FakeClock fake;
  const ServerClient client = client_on(peer.origin(), fake);
  peer.reply_gate().close();
  const uint64_t t0 = fake.now_ns();
  const Version v = fetch_server_version(client);
  const uint64_t took = fake.now_ns() - t0;
  peer.reply_gate().open();
  EXPECT_EQ(v.capabilities, Words{});
  // Only a lower bound holds, since the time that passes depends on how often the clock is read:
  // one second a reading, at least ten seconds in all.
  EXPECT_GE(took, 10'000'000'000u);
}

TEST_F(ServerVersionPeerTest, HeldBodyCountsAgainstTheOneDeadline) {
  HttpsPeer peer(leaf_options());
  peer.set_capabilities({"delta"});
  test::FakeClock fake;
  const ServerClient client = client_on(peer.origin(), fake);
  // Unlike the reply gate in the test before, this one holds back the body only, so the limit has
  // to cover the reply as a whole and not just the wait for its beginning.
  peer.body_gate().close();
  const uint64_t t0 = fake.now_ns();
  EXPECT_EQ(fetch_server_version(client).capabilities, Words{});
  EXPECT_GE(fake.now_ns() - t0, 10'000'000'000u);
  peer.body_gate().open();
  fake.set_tick(0);  // time stands still: the answer comes well within the limit
  EXPECT_EQ(fetch_server_version(client).capabilities, Words{"delta"});
}

TEST_F(ServerVersionPeerTest, NoAnswerInTimeIsTooLong) {
  HttpsPeer peer(leaf_options());
  const ServerClient client = client_of(peer.origin());
  peer.reply_gate().close();
  HttpRequest r;
  r.target = "/api/v1/version";
  // This client was not given the fake clock, so the limit is waited out for real and kept to one
  // second.
  r.time_limit_s = 1;
  const Result<HttpReply> reply = client.send(r, kMaxJsonReplyBytes);
  // Opened before the first ASSERT, which would otherwise leave the test with the reply still
  // held.
  peer.reply_gate().open();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(describe_request_error(client, reply.error()).text(),
            client.address + " took too long to answer. Check your connection, then try again.");
}

}  // namespace
}  // namespace tarlume
