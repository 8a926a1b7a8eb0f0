// route_open_link, deep_link_listener and on_second_instance on an in-process state: the
// three kinds of link and what each touches, the envelopes that are none, repeats, the
// continued job, and the threads the router starts, counted through its seams.
#include "desktop/link/link_router.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64url.h"
#include "desktop/jobs/receive_record.h"
#include "desktop/jobs/ticket_view.h"
#include "desktop/link/transfer_link.h"
#include "engine/ticket/ticket.h"
#include "tests/desktop/jobs/offer_fixture.h"

namespace tarlume::test {
namespace {

// An envelope's JSON. Its "i" is a text, which no ticket reader takes, so an envelope
// the router does not recognise fails as a transfer link would.
struct Env {
  // Version and kind go together: 3 with "receive" opens a receive page, 4 with "sync" is a
  // pairing offer. Either cross of the two is refused as no transfer link.
  int v = 3;
  std::string d = "receive";
  std::string h = "files.example.com";
  // When unset the key is left out of the JSON altogether, so the web port comes from the host
  // text or stays the HTTPS default.
  std::optional<int> w{};
  std::string q = "code-1";
};

// Values are pasted in without escaping, and one case depends on it: a q of a","q":"b closes its
// string early and yields "q":"a","q":"b", the same key twice.
std::string envelope_json(const Env& e) {
  std::string out = "{\"v\":" + std::to_string(e.v) + ",\"d\":\"" + e.d + "\",\"h\":\"" + e.h + "\"";
  if (e.w) out += ",\"w\":" + std::to_string(*e.w);
  return out + ",\"q\":\"" + e.q + "\",\"p\":7400,\"i\":\"x\",\"s\":\"s\"}";
}

std::string envelope_link(const Env& e) {
  const std::string json = envelope_json(e);
  return "tarlume://ticket/" + base64url_encode({reinterpret_cast<const uint8_t*>(json.data()), json.size()});
}

Env pairing() { return {.v = 4, .d = "sync", .h = "sync.example.com", .q = "pair-1"}; }

// Two calls that differ only in the secret stand for the same transfer under a renewed ticket. The
// waiting-job tests use this to tell a continued job from a new offer.
Ticket router_ticket(std::string secret = "secret-1") {
  Ticket t;
  t.v = 1;
  t.h = "files.example.com";
  t.p = 7400;
  t.i = {1};
  t.s = std::move(secret);
  t.d = "download";
  t.n = "in/report.pdf";
  t.b = 4096;
  return t;
}

std::string router_ticket_link(const Ticket& t) { return "tarlume://ticket/" + canonical_ticket_text(t); }

class LinkRouterTest : public OfferTest {
 protected:
  // The seams record instead of acting, so no redeem runs and a receive offer stays in "opening"
  // with its code in opening_codes, which the repeated-link test relies on. The base SetUp comes
  // first because the lines after it use the inherited state_ and dir_.
  void SetUp() override {
    OfferTest::SetUp();
    state_->default_download_dir = dir_.path() / "Downloads";
    LinkRouterSeams& s = app_.seams;
    s.emit = [this](std::string_view event, const std::string& payload) {
      events_.push_back(std::string(event) + " " + payload);
    };
    s.show_main_window = [this] { ++shown_; };
    // Calls the listener at once on the same thread, so a handed link is routed before this seam
    // returns. The address goes into the JSON array unescaped, which suits the links used here
    // because base64url has neither quotes nor backslashes.
    s.open_with_link_handler = [this](const std::string& address) {
      // The link handler's event, as the shell delivers it to its listener.
      handed_.push_back(address);
      deep_link_listener(app_, "[\"" + address + "\"]");
    };
    s.start_redeem = [this](std::shared_ptr<AppState> state, std::string origin, std::string code, uint64_t id) {
      EXPECT_EQ(state, state_);
      redeems_.push_back(origin + " " + code + " " + std::to_string(id));
    };
    s.start_version_check = [this](std::shared_ptr<AppState> state, std::string origin) {
      EXPECT_EQ(state, state_);
      checked_.push_back(std::move(origin));
    };
    app_.state = state_;
  }

  std::optional<std::string> route(const std::string& text) { return route_open_link(app_, text); }
  void set_notice(std::optional<std::string> text) {
    const std::lock_guard lock(state_->lock);
    state_->notice = std::move(text);
  }
  std::vector<LinkOffer> offers() {
    // Returns a copy made under the state lock. A test that already holds that lock must release
    // it before calling this.
    const std::lock_guard lock(state_->lock);
    return state_->offers;
  }

  LinkApp app_;
  std::vector<std::string> events_;
  std::vector<std::string> handed_;
  std::vector<std::string> redeems_;
  std::vector<std::string> checked_;
  int shown_ = 0;
};

TEST_F(LinkRouterTest, PairingOfferGoesToTheSyncScreensOnly) {
  const std::string link = envelope_link(pairing());
  const std::string b64 = link.substr(std::string("tarlume://ticket/").size());
  // Each form must reduce to the same envelope: outer blanks with apostrophes, double quotes with
  // a trailing slash, the "ticket/" part missing or doubled, and the bare base64url text.
  for (const std::string& text : {link, "  '" + link + "'\n", "\"" + link + "/\"", "tarlume://" + b64,
                                  "tarlume://ticket/ticket/" + b64 + "//", b64}) {
    SCOPED_TRACE(text);
    events_.clear();
    shown_ = 0;
    // Set anew in each round, so a route that clears or replaces the notice is caught for every
    // form of the link.
    set_notice("kept");
    EXPECT_EQ(route(text), std::nullopt);
    EXPECT_EQ(events_, std::vector<std::string>{
                           "sync-pair-offer {\"origin\":\"https://sync.example.com\",\"code\":\"pair-1\"}"});
    EXPECT_EQ(shown_, 1);
    EXPECT_EQ(notice(), "kept");
    EXPECT_TRUE(offers().empty());
  }
  // Nothing in the shared state changes for a pairing offer, so no snapshot is published; the
  // event and the shown window are its only effects.
  EXPECT_EQ(published(), 0);
  EXPECT_TRUE(checked_.empty());
  EXPECT_TRUE(redeems_.empty());
}

// These texts miss the receive or pairing form by one detail and then fall through to the transfer
// link reader, which refuses them. Apostrophes are accepted around a pairing link but not around a
// receive link, and 129 characters is one more than the longest code accepted in the next test.
TEST_F(LinkRouterTest, TextsThatAreNoEnvelopeFailAsTransferLinks) {
  const std::string receive = envelope_link({});
  const std::string b64 = receive.substr(std::string("tarlume://ticket/").size());
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"receive kind with the pairing version", envelope_link({.v = 4})},
      {"pairing kind with the receive version", envelope_link({.v = 3, .d = "sync"})},
      {"a code of 129 characters", envelope_link({.q = std::string(129, 'a')})},
      {"a code with a dot", envelope_link({.q = "code.1"})},
      {"an empty host", envelope_link({.h = ""})},
      {"a host with a slash", envelope_link({.h = "files.example.com/x"})},
      {"a receive link in apostrophes", "'" + receive + "'"},
      {"a receive link in capitals", "TARLUME://ticket/" + b64},
      {"an envelope given twice a key", envelope_link({.q = "a\",\"q\":\"b"})},
  };
  int publishes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases expect the same sentence, so the notice is emptied first; otherwise the one left
    // by the case before would pass for this one.
    set_notice(std::nullopt);
    EXPECT_EQ(route(c.text), std::string(kLinkNotATransfer));
    EXPECT_EQ(notice(), std::string(kLinkNotATransfer));
    EXPECT_EQ(published(), ++publishes);
  }
  EXPECT_TRUE(offers().empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(redeems_.empty());
  EXPECT_TRUE(checked_.empty());
  EXPECT_EQ(shown_, 0);
}

TEST_F(LinkRouterTest, ReceiveLinkTwiceMakesOneOfferAndOneRedeemButTwoChecks) {
  {
    const std::lock_guard lock(state_->lock);
    // The link's host is among these, which is why the offer expected below has first_time false.
    state_->settings.known_hosts = {"other.example.com", "files.example.com"};
    state_->next_id = 7;
  }
  set_notice("old");
  const std::string code(128, 'c');
  const std::string link = envelope_link({.w = 8443, .q = code});
  EXPECT_EQ(route("\"" + link + "\""), std::nullopt);
  EXPECT_EQ(notice(), std::nullopt);
  // The first route cleared "old" because it made an offer. The repeat makes none, so it must
  // leave this newer notice alone.
  set_notice("later");
  EXPECT_EQ(route(link), std::nullopt);
  EXPECT_EQ(notice(), "later");

  LinkOffer want;
  want.id = 7;
  want.ticket.host = "files.example.com";
  want.ticket.web_port = 8443;
  want.ticket.direction = "upload";
  want.ticket.folder = true;
  want.first_time = false;
  Receive page;
  page.stage = std::string(kReceiveOpening);
  page.origin = "https://files.example.com:8443";
  want.receive = page;
  EXPECT_EQ(offers(), std::vector<LinkOffer>{want});
  // The repeat is recognised by its code in opening_codes and starts no second redeem, yet it
  // still asks for a version check and publishes a snapshot.
  EXPECT_EQ(redeems_, std::vector<std::string>{"https://files.example.com:8443 " + code + " 7"});
  EXPECT_EQ(checked_, (std::vector<std::string>{"https://files.example.com:8443", "https://files.example.com:8443"}));
  EXPECT_EQ(published(), 2);
  // Taken only now because offers() locks the same state, and taking it earlier would block that
  // call.
  const std::lock_guard lock(state_->lock);
  EXPECT_EQ(state_->next_id, 8u);
  EXPECT_EQ(state_->opening_codes, std::set<std::string>{code});
}

// Shows how the origin is built. Port 443 is dropped and stored as 0, while "[::1]:9000" with w
// 8443 gives port 8443, so w wins over the port in the host. The known host matches in another
// case and with a port added.
TEST_F(LinkRouterTest, ReceiveOfferOriginsAndFirstTime) {
  {
    const std::lock_guard lock(state_->lock);
    state_->settings.known_hosts = {"FILES.example.com"};
  }
  const struct {
    Env env;
    std::string origin;
    uint16_t web_port;
    bool first_time;
  } cases[] = {
      {{.q = "a"}, "https://files.example.com", 0, false},
      {{.w = 443, .q = "b"}, "https://files.example.com", 0, false},
      {{.w = 8443, .q = "c"}, "https://files.example.com:8443", 8443, false},
      {{.h = "files.example.com:9000", .q = "d"}, "https://files.example.com:9000", 9000, false},
      {{.h = "[::1]:9000", .w = 8443, .q = "e"}, "https://[::1]:8443", 8443, true},
      {{.h = "new.example.com", .q = "f"}, "https://new.example.com", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    checked_.clear();
    ASSERT_EQ(route(envelope_link(c.env)), std::nullopt);
    // Each case has its own code, so each route adds an offer at the back instead of being taken
    // for a repeat.
    const LinkOffer o = offers().back();
    EXPECT_EQ(o.receive->origin, c.origin);
    EXPECT_EQ(o.ticket.web_port, c.web_port);
    EXPECT_EQ(o.first_time, c.first_time);
    EXPECT_EQ(checked_, std::vector<std::string>{c.origin});
  }
}

TEST_F(LinkRouterTest, TransferLinkTwiceMakesOneOfferAndTwoChecksAndKeepsTheNotice) {
  const std::string link = router_ticket_link(router_ticket());
  EXPECT_EQ(route(link), std::nullopt);
  set_notice("shown");
  EXPECT_EQ(route(" \"" + link + "\" "), std::nullopt);
  EXPECT_EQ(notice(), "shown");
  EXPECT_EQ(offers().size(), 1u);
  // The check goes to the host's HTTPS origin; the ticket's own port 7400 plays no part in it.
  EXPECT_EQ(checked_, (std::vector<std::string>{"https://files.example.com", "https://files.example.com"}));
  EXPECT_EQ(published(), 2);
  EXPECT_TRUE(started().empty());
  EXPECT_TRUE(redeems_.empty());
}

// A paused job with waiting_for_link set takes over a link to the same transfer. The secrets "old"
// and "new" differ, so the match cannot rest on the secret, and the job starts without an offer
// being made.
TEST_F(LinkRouterTest, LinkThatContinuesAWaitingJobStartsIt) {
  Job job;
  job.set_ticket(ticket_view(router_ticket("old")));
  job.driven.state = JobState::Paused;
  job.local = dir_.path() / "Downloads";
  job.waiting_for_link = true;
  {
    const std::lock_guard lock(state_->lock);
    job.id = state_->next_id++;
    state_->jobs.push_back(job);
  }
  EXPECT_EQ(route(router_ticket_link(router_ticket("new"))), std::nullopt);
  EXPECT_EQ(started(), std::vector<uint64_t>{job.id});
  EXPECT_TRUE(offers().empty());
  EXPECT_EQ(checked_, std::vector<std::string>{"https://files.example.com"});
}

TEST_F(LinkRouterTest, RefusedStartShowsItsSentenceAndChecksNothing) {
  // A send of one file that waits for a new link, the file gone meanwhile.
  Ticket up = router_ticket("old");
  up.d = "upload";
  Job job;
  job.set_ticket(ticket_view(up));
  job.driven.state = JobState::Paused;
  // This file is never created, so the start is refused. The sentence is both returned and set as
  // the notice, and no version check follows.
  job.local = dir_.path() / "gone.pdf";
  job.waiting_for_link = true;
  {
    const std::lock_guard lock(state_->lock);
    job.id = state_->next_id++;
    state_->jobs.push_back(job);
  }
  up.s = "new";
  const std::optional<std::string> sentence = route(router_ticket_link(up));
  EXPECT_EQ(sentence, (dir_.path() / "gone.pdf").string() + " is not a file Tarlume can send.");
  EXPECT_EQ(notice(), sentence);
  EXPECT_TRUE(started().empty());
  EXPECT_TRUE(checked_.empty());
  EXPECT_EQ(published(), 1);
}

TEST_F(LinkRouterTest, RefusedTransferLinkSetsTheNoticeAndChecksNothing) {
  EXPECT_EQ(route("tarlume://other/thing"), std::string(kLinkCarriesNoTransfer));
  EXPECT_EQ(notice(), std::string(kLinkCarriesNoTransfer));
  Ticket v3 = router_ticket();
  // The receive envelope also has version 3, but this ticket's d is "download", so it is refused
  // for its version and opens no receive page.
  v3.v = 3;
  EXPECT_EQ(route(router_ticket_link(v3)), std::string(kLinkNeedsNewerDesktop));
  EXPECT_EQ(notice(), std::string(kLinkNeedsNewerDesktop));
  EXPECT_TRUE(checked_.empty());
  EXPECT_EQ(published(), 2);
}

TEST_F(LinkRouterTest, RealStartersReleaseTheirThreads) {
  // With the seam empty the router uses its real starter. Joining before the state is read ensures
  // that the thread has stored its entry.
  app_.seams.start_version_check = nullptr;
  // No client can be made here, so the check answers at once and asks no server.
  EXPECT_EQ(route(router_ticket_link(router_ticket())), std::nullopt);
  EXPECT_GE(join_released_threads(), 1u);
  const std::lock_guard lock(state_->lock);
  EXPECT_EQ(state_->server_versions.count("https://files.example.com"), 1u);
}

TEST_F(LinkRouterTest, DeepLinkListenerRoutesAListInOrderOrNothing) {
  const std::string a = envelope_link({.q = "a"});
  const std::string b = envelope_link({.q = "b"});
  // The window is shown once for the whole list, not once for each link, and the links are routed
  // in list order.
  deep_link_listener(app_, "[\"" + a + "\",\"" + b + "\"]");
  EXPECT_EQ(shown_, 1);
  ASSERT_EQ(redeems_.size(), 2u);
  EXPECT_NE(redeems_[0].find(" a "), std::string::npos);
  EXPECT_NE(redeems_[1].find(" b "), std::string::npos);
  // One bad element or any text after the array rejects the whole payload: even the link in the
  // mixed list is not routed, so the counts below stay where the good list left them.
  for (const char* payload : {"", "\"tarlume://x\"", "{\"a\":1}", "[1]", "[\"tarlume://x\",2]", "[\"x\"] 1"}) {
    SCOPED_TRACE(payload);
    deep_link_listener(app_, payload);
  }
  EXPECT_EQ(shown_, 1);
  EXPECT_EQ(published(), 2);
}

// A lone link is both handed to the link handler and routed directly, hence two snapshots. For the
// pairing link the window is shown four times: once by each of the two routes, once by the
// listener and once by the second launch itself.
TEST_F(LinkRouterTest, SecondLaunchRoutesAndShows) {
  const std::string link = envelope_link({});
  const std::string pair = envelope_link(pairing());
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> handed;
    size_t routes;  // snapshots published
    int shown;
    size_t pair_events;
  } cases[] = {
      {"background only", {"/bin/tarlume-desktop", "--background"}, {}, 0, 0, 0},
      {"program only", {"/bin/tarlume-desktop"}, {}, 0, 1, 0},
      {"a link", {"/bin/tarlume-desktop", link}, {link}, 2, 2, 0},
      {"a link in the background", {"/bin/tarlume-desktop", link, "--background"}, {}, 1, 0, 0},
      {"a quoted link in capitals", {"/bin/tarlume-desktop", "\"TARLUME://x\""}, {}, 1, 1, 0},
      {"two links", {"/bin/tarlume-desktop", "x", link, envelope_link({.q = "zz"})}, {}, 1, 1, 0},
      {"a pairing link", {"/bin/tarlume-desktop", pair}, {pair}, 0, 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      const std::lock_guard lock(state_->lock);
      // The same link returns in several cases. Without this reset it would count as a repeat and
      // start no redeem, and the total of three at the end would not be reached.
      state_->offers.clear();
      state_->opening_codes.clear();
    }
    handed_.clear();
    events_.clear();
    shown_ = 0;
    const int before = published();
    on_second_instance(app_, c.args, "/somewhere");
    EXPECT_EQ(handed_, c.handed);
    EXPECT_EQ(static_cast<size_t>(published() - before), c.routes);
    EXPECT_EQ(shown_, c.shown);
    EXPECT_EQ(events_.size(), c.pair_events);
    // The routes test comes first because the case with only the program has no args[1]; its route
    // count of 0 stops the index from being read.
    if (c.routes > 0 && c.args[1] == link) {
      EXPECT_EQ(offers().size(), 1u);
    }
  }
  EXPECT_EQ(redeems_.size(), 3u);  // the link, the link in the background, the first of two links
}

// The first argument is the program and is skipped even if it looks like a link. Blanks, double
// quotes and letter case are ignored in the match, but the argument is returned as it was given.
// Apostrophes and leading words prevent a match, and "tarlume:/" lacks the second slash.
TEST(LinkArguments, FirstLinkArgument) {
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> link;
  } cases[] = {
      {{"p"}, std::nullopt},
      {{"tarlume://self"}, std::nullopt},
      {{"p", "--background", " \"\"TarLume://a\"\" "}, " \"\"TarLume://a\"\" "},
      {{"p", "tarlume:/", "tarlume://", "tarlume://b"}, "tarlume://"},
      {{"p", "'tarlume://a'"}, std::nullopt},
      {{"p", "x tarlume://a"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_link_argument(c.args), c.link);
}

}  // namespace
}  // namespace tarlume::test
