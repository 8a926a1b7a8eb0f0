// Making a sync client (origin rules, the identity), the device name, the renewed-token
// map as authorize_request applies it, and a bearer token that cannot be sent.
#include "sync/remote/sync_client.h"

#include <gtest/gtest.h>

#include <string>

#include "version/client_identity.h"

namespace tarlume {
namespace {

// Each row goes through make() on its own, so one table pins both the cleaning and the refusal. In
// the first row the outer whitespace, a no-break space included, has to go before the slashes:
// with the tab still at the end, "///" would not be trailing. The scheme is matched without regard
// to case, yet an accepted origin keeps the case it was typed in.
TEST(SyncClientTest, MakeKeepsTheOriginTrimmedAndRefusesPlainHttpToOtherHosts) {
  const std::string refused =
      "a server address starts https://; plain http would send this computer's sync token in the clear";
  const struct {
    std::string origin;
    std::string kept;  // empty: refused with the plain-http text
  } rows[] = {
      {" \u00a0https://sync.example.com///\t", "https://sync.example.com"},
      {"https://sync.example.com", "https://sync.example.com"},
      {"HTTPS://Sync.Example.com/", "HTTPS://Sync.Example.com"},
      {"HTTP://SYNC.EXAMPLE.COM", ""},
      {"http://sync.example.com:80", ""},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"http://localhost/api", ""},  // the host runs to the first ":", so it holds the path
      {"http://", "http:"},  // the slashes go, and then it is shorter than the rule: kept
      {"sync.example.com", "sync.example.com"},
      {"http://127.0.0.1:1@sync.example.com", "http://127.0.0.1:1@sync.example.com"},
  };
  for (const auto& r : rows) {
    Result<SyncClient> c = SyncClient::make(r.origin, "tok", user_agent_text());
    if (r.kept.empty()) {
      ASSERT_FALSE(c.ok()) << r.origin;
      // The whole text is compared, so rewording the refusal in make() means changing it here too.
      EXPECT_EQ(c.error().text(), refused);
    } else {
      ASSERT_TRUE(c.ok()) << r.origin << ": " << c.error().text();
      EXPECT_EQ(c->origin, r.kept);
      EXPECT_EQ(c->token, "tok");
      EXPECT_EQ(c->carrier, nullptr);
    }
  }
}

// The identity is checked when the client is made, before any request exists. A newline would end
// the header line early, so it fails; a tab is legal inside a header value, so the last case
// builds.
TEST(SyncClientTest, AnIdentityThatIsNoHeaderValueFailsTheBuild) {
  Result<SyncClient> c = SyncClient::make("https://s.example", std::nullopt, "Tarlume\n1.0");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "build HTTP client: the identity text is not a valid header value");
  EXPECT_TRUE(SyncClient::make("https://s.example", std::nullopt, "Tarlume\t1.0").ok());
}

// Outer spaces go first, then each trailing ".local": "  desk.local.local " becomes
// "desk.local.local", then "desk". Trimming is not repeated afterwards, so "desk .local" keeps its
// inner space as "desk ". The suffix match needs the dot and lower case, and a name left empty
// gives nullopt.
TEST(SyncClientTest, CleanDeviceName) {
  const struct {
    std::string raw;
    std::optional<std::string> name;
  } rows[] = {
      {"  desk.local.local ", "desk"}, {"desk .local", "desk "}, {".local", std::nullopt},
      {"   ", std::nullopt},           {"", std::nullopt},      {"desk.LOCAL", "desk.LOCAL"},
      {"my.localdesk", "my.localdesk"},
  };
  for (const auto& r : rows) EXPECT_EQ(clean_device_name(r.raw), r.name) << r.raw;
}

// Reads the header off a prepared request, so nothing is sent and no peer is needed.
std::optional<std::string> sent_token(const SyncClient& c) {
  const HttpRequest r = c.authorize_request(HttpRequest{});
  for (const HttpHeader& h : r.headers) {
    if (h.name == "Authorization") return h.value;
  }
  return std::nullopt;
}

// Renewals are recorded by a free function outside the clients, so they outlast this test in the
// process; the "renew-" tokens keep them apart from the "tok" used elsewhere.
TEST(SyncClientTest, RenewedTokensReachClientsHoldingAnOlderOne) {
  const SyncClient t1 = *SyncClient::make("https://s.example", "renew-t1", "id");
  const SyncClient t2 = *SyncClient::make("https://s.example", "renew-t2", "id");
  const SyncClient none = *SyncClient::make("https://s.example", std::nullopt, "id");
  EXPECT_EQ(sent_token(t1), "Bearer renew-t1");
  remember_renewed_token("renew-t1", "renew-t2");
  EXPECT_EQ(sent_token(t1), "Bearer renew-t2");
  // Now t1 is two renewals behind: its token must lead past renew-t2 to renew-t3, not stop at the
  // first replacement.
  remember_renewed_token("renew-t2", "renew-t3");
  EXPECT_EQ(sent_token(t1), "Bearer renew-t3");
  EXPECT_EQ(sent_token(t2), "Bearer renew-t3");
  EXPECT_EQ(t1.token, "renew-t1");  // the client's own field stays
  EXPECT_EQ(sent_token(none), std::nullopt);
  EXPECT_TRUE(none.authorize_request(HttpRequest{}).headers.empty());
}

// make() accepts an origin with no scheme, so the failure first shows when a request is built.
TEST(SyncClientTest, ASchemelessOriginFailsItsRequestsAsUnbuilt) {
  const SyncClient c = *SyncClient::make("sync.example.com", "tok-schemeless-secret", user_agent_text());
  Result<ServerListPage> listed = c.list_tree_page("r", "", std::nullopt);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(sync_error_kind(listed.error()), SyncErrorKind::Unreachable);
  EXPECT_NE(listed.error().text().find("cannot be built"), std::string::npos) << listed.error().text();
  HttpRequest other;
  other.target = "/api/v1/sync/me";
  // The same failure takes the kind passed to send(), here Other, where list_tree_page reported
  // Unreachable.
  Result<SyncClient::Reply> me = c.send(other, SyncErrorKind::Other);
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(sync_error_kind(me.error()), SyncErrorKind::Other);
  EXPECT_EQ(me.error().text().find("tok-schemeless-secret"), std::string::npos);
}

}  // namespace
}  // namespace tarlume
