/*
 * Pins how the desktop client finds out that a newer release exists. The first four tests hand
 * tables of inputs to the functions that order versions, read the JSON release description and
 * resolve redirect locations. The fixture tests then run check_update as a whole against loopback
 * peers: a test scripts replies in a peer's routes, chooses the channel through the settings, and
 * compares the offer or the error text. The site peer has to be running before TARLUME_SITE_ORIGIN
 * is set, because the variable carries that peer's origin.
 */
#include "desktop/link/release_feed.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fields.h"
#include "receive/api/ticket_request.h"
#include "tests/peer/release_site.h"
#include "tests/support/https_peer_fixture.h"
#include "tests/support/stderr_capture.h"
#include "version/client_identity.h"
#include "version/version.h"

namespace tarlume {
namespace release_feed_test {

// Ends in a numbered pre-release part so that table rows can fall just above and just below it.
// check_update is given no own version, so the fixture tests also count on the build itself
// carrying this text.
constexpr std::string_view kOwn = "2.17.0-dev.17";

// Returns an optional so that an offer and std::nullopt fit the same table column and compare
// directly with the answers.
std::optional<UpdateOffer> offer(std::string version, std::string url) {
  return UpdateOffer{std::move(version), std::move(url)};
}
// Pre-releases are expected to lead to their own page, such as /releases/v2.17.0-rc.1/, while full
// releases lead to the download page.
std::string release_url(const std::string& version) { return site_origin() + "/releases/v" + version + "/"; }

// Numbers decide first, then the pre-release parts from left to right. For "2.17.0-rc.1" the first
// part already wins, "rc" over "dev", so 1 against 17 is never weighed. An offer needs exactly
// three plain numbers, which drops "2.18" and "2.18.0+7", and 18446744073709551616 is one more
// than 64 bits hold.
TEST(ReleaseOrderTest, OfferedAgainstOwnVersion) {
  const std::string download = download_page(ClientProduct::Desktop);
  const struct {
    const char* offered;
    std::optional<UpdateOffer> answer;
  } cases[] = {
      {"2.17.0", offer("2.17.0", download)},  // a release beats its own pre-release
      {"2.17.0-dev.18", offer("2.17.0-dev.18", release_url("2.17.0-dev.18"))},
      {"2.17.0-dev.17", std::nullopt},
      {"2.17.0-beta.1", std::nullopt},  // "beta" sorts before "dev"
      {"2.17.0-rc.1", offer("2.17.0-rc.1", release_url("2.17.0-rc.1"))},
      {"2.17.0-dev", std::nullopt},  // fewer parts
      {"2.17.0-dev.17.1", offer("2.17.0-dev.17.1", release_url("2.17.0-dev.17.1"))},
      {"2.17.0-1", std::nullopt},  // a number before a text
      {"2.17.0-devel", offer("2.17.0-devel", release_url("2.17.0-devel"))},  // longer text over its prefix
      {"2.17.0-dev.9", std::nullopt},  // numbers by value, not by text
      {"2.16.9", std::nullopt},
      {"1.99.0", std::nullopt},
      {"2.18", std::nullopt},
      {" 2.18.0", std::nullopt},
      {"v2.18.0", std::nullopt},
      {"2.18.0+7", std::nullopt},
      {"2.18.0-", offer("2.18.0-", release_url("2.18.0-"))},
      {"3.0.0", offer("3.0.0", download)},
      {"18446744073709551616.0.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(offer_if_newer(c.offered, kOwn), c.answer) << '"' << c.offered << '"';
  EXPECT_EQ(offer_if_newer("9.0.0", "dev"), std::nullopt) << "an own version that does not read";
}

TEST(ReleaseOrderTest, PreReleasePartsAndTheirEdges) {
  // The bare trailing dash still marks a pre-release, one without parts, so it ranks below the
  // plain 2.18.0.
  const std::optional<ReleaseVersion> empty = parse_release_version("2.18.0-");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->release);
  EXPECT_TRUE(empty->pre_release.empty());
  const std::optional<ReleaseVersion> release = parse_release_version("2.18.0");
  ASSERT_TRUE(release);
  EXPECT_TRUE(release_newer(*release, *empty));
  EXPECT_FALSE(release_newer(*empty, *release));
  // The order is strict: equal versions are not newer than each other, which keeps a client from
  // being offered what it already runs.
  EXPECT_FALSE(release_newer(*release, *release));

  // After the first dash comes "rc..7.x-1", which splits at the dots into "rc", an empty part, "7"
  // and "x-1". The empty one goes, "7" becomes a number, and the later dash stays inside its text.
  const std::optional<ReleaseVersion> parts = parse_release_version("1.2.3-rc..7.x-1");
  ASSERT_TRUE(parts);
  // Each part is a number flag, the value and the text; whichever of the last two does not apply
  // stays 0 or empty.
  const std::vector<PreReleasePart> expected = {{false, 0, "rc"}, {true, 7, ""}, {false, 0, "x-1"}};
  EXPECT_EQ(parts->pre_release, expected) << "split at the first \"-\" only; empty parts dropped";
  EXPECT_EQ(parse_release_version("18446744073709551615.0.0")->major, UINT64_MAX);
  // "1.2.-3" fails because the cut at the first dash leaves "1.2." with an empty third number.
  for (const char* no : {"", "1.2.3.4", "1.2.x", "1.2.-3", "1..2"}) EXPECT_FALSE(parse_release_version(no)) << no;
}

// A description may be a record or an array holding the fields in order. Unknown members are
// skipped, but a repeated version or text after the closing brace fails the whole read.
TEST(OfferedTest, TheReleaseDescriptionsReader) {
  const struct {
    const char* text;
    std::optional<std::string> version;
  } cases[] = {
      {R"({"version":"2.18.0","notes":{"a":[1]}})", "2.18.0"},
      {R"(["2.18.0"])", "2.18.0"},
      {R"({})", std::nullopt},
      {R"({"version":5})", std::nullopt},
      {R"({"version":null})", std::nullopt},
      {R"({"version":"1","version":"2"})", std::nullopt},
      {R"({"version":"2.18.0"} x)", std::nullopt},
      {"<html></html>", std::nullopt},
  };
  for (const auto& c : cases) {
    Offered o;
    const Status read = json::read(c.text, o);
    EXPECT_EQ(read.ok(), c.version.has_value()) << c.text;
    if (read.ok()) {
      EXPECT_EQ(o.version, *c.version);
    }
  }
  // A value of the wrong shape and an array that is too short both produce an error naming the
  // type.
  for (const char* text : {"5", "[]"}) {
    Offered o;
    EXPECT_NE(json::read(text, o).error().text().find("struct Offered"), std::string::npos) << text;
  }
  EXPECT_EQ(json::to_text(UpdateOffer{"2.18.0", "https://x/download"}),
            R"({"version":"2.18.0","url":"https://x/download"})");
}

TEST(FollowLocationTest, WhereEachLocationLeads) {
  // Has a port, a deep path and a query, so the rows show which pieces a relative location
  // inherits.
  const FeedPlace from{"https://site.test:8443", "/releases/desktop/latest/desktop.json?v=1"};
  // "beta.json" replaces the last path segment, and "?v=2" keeps the path but replaces the old
  // query. Fragments are dropped, so "#only" leaves nothing to follow and is refused like the
  // empty location. Schemes are matched without regard to case, for accepting as well as refusing.
  const struct {
    const char* location;
    std::optional<FeedPlace> to;
  } cases[] = {
      {"https://cdn.test/a/b.json?x=1#top", FeedPlace{"https://cdn.test", "/a/b.json?x=1"}},
      {"HTTPS://cdn.test:9", FeedPlace{"https://cdn.test:9", "/"}},
      {"https://cdn.test?x", FeedPlace{"https://cdn.test", "/?x"}},
      {"//cdn.test/p", FeedPlace{"https://cdn.test", "/p"}},
      {"/other/desktop.json", FeedPlace{"https://site.test:8443", "/other/desktop.json"}},
      {"beta.json", FeedPlace{"https://site.test:8443", "/releases/desktop/latest/beta.json"}},
      {"?v=2", FeedPlace{"https://site.test:8443", "/releases/desktop/latest/desktop.json?v=2"}},
      {"http://site.test/releases/desktop/latest/desktop.json", std::nullopt},
      {"HTTP://127.0.0.1:80/x", std::nullopt},
      {"ftp://site.test/x", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"https:/x", std::nullopt},
      {"", std::nullopt},
      {"#only", std::nullopt},
  };
  for (const auto& c : cases) {
    const Result<FeedPlace> to = follow_location(from, c.location);
    // Has to be an ASSERT: the comparison below dereferences c.to, which is empty when the two
    // sides disagree on a success.
    ASSERT_EQ(to.ok(), c.to.has_value()) << c.location;
    if (to.ok()) {
      EXPECT_EQ(*to, *c.to) << c.location;
    }
  }
  EXPECT_EQ(follow_location(from, "http://a/b").error().text(),
            "the release description moved to http://a/b, which is not an https address");
}

// The product site at a loopback peer (TARLUME_SITE_ORIGIN names it), a plain-http peer
// and a third peer whose certificate names only "localhost", each with the feed's
// routes.
class UpdateCheckTest : public test::HttpsPeerTest {
 protected:
  void SetUp() override {
    HttpsPeerTest::SetUp();
    site_ = start(leaf_options(), site_routes_);
    // These options name no certificate, which is what makes this peer speak plain http.
    testpeer::HttpsPeerOptions plain;
    plain_ = start(plain, plain_routes_);
    test::CertPlan plan;
    plan.common_name = "localhost";
    plan.dns = {"localhost"};
    plan.not_before = std::time(nullptr) - test::TestPki::kDay;
    plan.not_after = std::time(nullptr) + test::TestPki::kDay;
    plan.basic = test::BasicConstraints::EndEntity;
    plan.server_auth = true;
    plan.serial = 40;
    // Signed by the same intermediate as the base fixture's chain, so a refusal at this peer comes
    // down to the name and not to the issuer.
    named_cert_ = std::make_unique<test::TestCert>(test::make_cert(plan, &pki_->intermediate));
    named_ = start(serving(*named_cert_, {pki_->intermediate.x509.get()}), named_routes_);
    env_ = std::make_unique<test::ScopedEnv>("TARLUME_SITE_ORIGIN", site_->origin());
    state_ = make_app_state();
  }
  // The peers go first, while the base fixture and the route sets their handlers refer to still
  // exist.
  void TearDown() override {
    site_.reset();
    plain_.reset();
    named_.reset();
    env_.reset();
    HttpsPeerTest::TearDown();
  }

  static std::unique_ptr<testpeer::HttpsPeer> start(testpeer::HttpsPeerOptions o, testpeer::ReleaseSite& routes) {
    // Captured by reference so that a test can change the script while the peer runs; the route
    // set must therefore outlive the peer.
    o.routes = [&routes](httplib::Server& s) { routes.install(s); };
    return std::make_unique<testpeer::HttpsPeer>(o);
  }
  Result<std::optional<UpdateOffer>> run(bool beta) {
    {
      // The inner scope gives the lock back before check_update runs on the same state; holding it
      // across the call would block any locking done there.
      const std::lock_guard lock(state_->lock);
      state_->settings.beta_updates = beta;
    }
    return check_update(*state_);
  }
  // A failed ASSERT leaves only this helper, so the calling test carries on with its next case.
  static void expect_failure(const Result<std::optional<UpdateOffer>>& answer, const std::string& cause) {
    ASSERT_FALSE(answer.ok());
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(answer.error().text().rfind("Could not check for updates: ", 0), 0U) << answer.error().text();
    EXPECT_NE(answer.error().text().find(cause), std::string::npos) << answer.error().text();
  }

  // Declared ahead of the peers, so destroyed after them.
  testpeer::ReleaseSite site_routes_;
  testpeer::ReleaseSite plain_routes_;
  testpeer::ReleaseSite named_routes_;
  std::unique_ptr<testpeer::HttpsPeer> site_;
  std::unique_ptr<testpeer::HttpsPeer> plain_;
  std::unique_ptr<test::TestCert> named_cert_;
  std::unique_ptr<testpeer::HttpsPeer> named_;
  std::unique_ptr<test::ScopedEnv> env_;
  std::shared_ptr<AppState> state_;
};

TEST_F(UpdateCheckTest, TheChannelFollowsBetaUpdates) {
  site_routes_.stable().set({{200, R"({"version":"2.17.0"})"}});
  site_routes_.beta().set({{200, R"({"version":"2.18.0-rc.1"})"}});
  EXPECT_EQ(run(false).value(), offer("2.17.0", download_page(ClientProduct::Desktop)));
  EXPECT_EQ(run(true).value(), offer("2.18.0-rc.1", site_->origin() + "/releases/v2.18.0-rc.1/"));
  EXPECT_EQ(run(false).value(), offer("2.17.0", download_page(ClientProduct::Desktop)));
  // Two stable runs made two requests and the beta run one: answers are not reused, and a run asks
  // only its own channel.
  EXPECT_EQ(site_routes_.stable().seen().size(), 2U);
  EXPECT_EQ(site_routes_.beta().seen().size(), 1U);
  for (const testpeer::PeerRequest& r : site_->requests()) EXPECT_EQ(r.user_agent, user_agent_text());
  site_routes_.stable().set({{200, R"({"version":"2.17.0-dev.17"})"}});
  EXPECT_EQ(run(false).value(), std::nullopt) << "the own version";
  site_routes_.stable().set({{200, R"({"version":"v9"})"}});
  EXPECT_EQ(run(false).value(), std::nullopt) << "an offered text that does not read is no failure";
}

TEST_F(UpdateCheckTest, DescriptionsAndStatusesThatFail) {
  // The 404 row carries a readable, newer version in its body, so its failure shows that the
  // status alone is enough.
  const struct {
    const char* name;
    testpeer::ScriptedReply reply;
    const char* cause;
  } cases[] = {
      {"no version", {200, R"({"name":"x"})"}, "missing field `version`"},
      {"a number", {200, R"({"version":5})"}, "invalid type: integer `5`"},
      {"no record", {200, "[]"}, "struct Offered"},
      {"not JSON", {200, "<html>moved</html>"}, "reading "},
      {"404", {404, R"({"version":"9.0.0"})"}, "with 404"},
      {"503", {503, ""}, "with 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site_routes_.stable().set({c.reply});
    expect_failure(run(false), c.cause);
  }
}

TEST_F(UpdateCheckTest, RedirectsAreFollowedOverHttpsOnly) {
  const std::string download = download_page(ClientProduct::Desktop);
  // Another path on the site, relative and absolute.
  site_routes_.stable().set({{302, "", "/hop/0"}});
  EXPECT_EQ(run(false).value(), offer("9.0.0", download));
  site_routes_.stable().set({{301, "", site_->origin() + "/hop/0"}});
  EXPECT_EQ(run(false).value(), offer("9.0.0", download));

  // Ten in a row are followed, the eleventh is not.
  site_routes_.stable().set({{302, "", "/hop/9"}});
  EXPECT_EQ(run(false).value(), offer("9.0.0", download));
  site_routes_.stable().set({{302, "", "/hop/10"}});
  expect_failure(run(false), "more than 10 redirects in a row");

  // Another host, whose certificate is checked against the name the hop goes to.
  named_routes_.landing().set({{200, R"({"version":"9.1.0"})"}});
  const std::string named_port = std::to_string(named_->port());
  site_routes_.stable().set({{307, "", "https://localhost:" + named_port + "/hop/0"}});
  EXPECT_EQ(run(false).value(), offer("9.1.0", download));
  // Same peer, port and certificate as the hop before; only the name in the address differs, and
  // the certificate does not list 127.0.0.1.
  site_routes_.stable().set({{307, "", "https://127.0.0.1:" + named_port + "/hop/0"}});
  expect_failure(run(false), "certificate");
  // Still the one request from the localhost hop: the handshake failed before a second could be
  // sent.
  EXPECT_EQ(named_routes_.landing().seen().size(), 1U);

  // Plain http is never asked.
  const std::string plain = plain_->origin() + "/releases/desktop/latest/desktop.json";
  site_routes_.stable().set({{302, "", plain}});
  expect_failure(run(false), "moved to " + plain + ", which is not an https address");
  EXPECT_TRUE(plain_->requests().empty());
}

TEST_F(UpdateCheckTest, ASiteThatCannotBeReachedFails) {
  const auto [held, port] = test::refusing_port();
  const test::ScopedEnv gone("TARLUME_SITE_ORIGIN", "https://127.0.0.1:" + std::to_string(port));
  expect_failure(run(false), "no reply to GET /releases/desktop/latest/desktop.json");
  // Overrides the same variable while the first override is still alive; the two are destroyed in
  // reverse order, as nested overrides need.
  const test::ScopedEnv not_an_origin("TARLUME_SITE_ORIGIN", "https://site.test/path");
  expect_failure(run(false), "is not a server address");
}

}  // namespace release_feed_test
}  // namespace tarlume
