// A server certified by a private authority, in the real window: the authority's PEM
// file added through Settings → Certificates → Add is listed, and a download from the
// server then ends with a copy equal to the served file; once it is removed again, the
// next download fails on the server's certificate, and its details say so. The workers reach the server only over
// HTTPS (Protocol: HTTPS), so every byte depends on their trust.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "tests/desktop/window/driven_window.h"
#include "tests/desktop/window/page_steps.h"
#include "tests/desktop/window/page_waits.h"
#include "tests/desktop/window/window_fixture.h"
#include "tests/desktop/window/window_peers.h"
#include "tests/support/files.h"
#include "tests/support/https_peer_fixture.h"
#include "tests/support/scratch.h"
#include "tests/support/test_pki.h"

namespace tarlume {
namespace {
namespace certificate_window {

namespace fs = std::filesystem;
using test::DrivenWindow;
using test::MiB;
using test::page_json_text;
using test::text_of;
using test::u64_of;
using test::wait_in_page;
using test::wait_text;
using test::WindowPeers;

constexpr uint64_t kSize = 4 * MiB;

// The listed certificates' labels, one a line, once there are `n` of them.
std::string trusted_when(test::WebDriverSession& s, size_t n) {
  return wait_text(s, "(() => { const items = [...document.querySelectorAll('#trusted .trusted-item')];"
                      " if (items.length !== " + std::to_string(n) + ") return null;"
                      " return items.map((i) => i.querySelector('.label').textContent).join('\\n') || '-'; })()");
}

class CertificateWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::optional<std::string> why = test::without_webdriver()) GTEST_SKIP() << *why;
    if (display_.name().empty()) GTEST_SKIP() << "Xvfb could not start";
    const int64_t now = std::time(nullptr);
    // The home trusts one authority from the start, not the servers'.
    fs::create_directories(test::window_config_dir(home_));
    test::write_text(trusted_file(), test::make_authority("Tarlume First Test Authority", now).pem());
    // Protocol HTTPS: the worker has no other way to the server than its trust.
    test::write_text(test::window_config_dir(home_) / "settings.json", R"({"transport":"https"})");
    // The second authority certifies both servers; its PEM is the file the user picks.
    const auto second = std::make_shared<const test::TestPki>(test::TestPki::make(now));
    for (const char* name : kNames) {
      Result<std::unique_ptr<WindowPeers>> p =
          WindowPeers::start(home_, {.size = kSize, .name = name, .pki = second, .ca_file = authority_file()});
      ASSERT_TRUE(p.ok()) << p.error().text();
      peers_.push_back(std::move(*p));
    }
    test::write_text(pickers(), "[\"" + authority_file().string() + "\"]\n");
  }

  fs::path trusted_file() const { return test::window_config_dir(home_) / "trusted-certificates.pem"; }
  fs::path authority_file() const { return home_.path() / "second-authority.pem"; }
  fs::path pickers() const { return home_.path() / "pickers"; }

  // The program in this home, started as a user's, with the scripted picker; the
  // update check goes to a loopback port that refuses it.
  std::unique_ptr<DrivenWindow> start() {
    std::vector<std::pair<std::string, std::string>> env = test::real_setup_env();
    env.emplace_back("TARLUME_TEST_PICKERS", pickers().string());
    env.emplace_back("TARLUME_SITE_ORIGIN", "https://127.0.0.1:" + std::to_string(refusing_.second));
    Result<std::unique_ptr<DrivenWindow>> w = DrivenWindow::start(display_.name(), home_, std::move(env));
    EXPECT_TRUE(w.ok()) << w.error().text();
    if (!w.ok()) return nullptr;
    const Status welcomed = test::dismiss_welcome((*w)->session());
    EXPECT_TRUE(welcomed.ok()) << welcomed.error().text();
    return welcomed.ok() ? std::move(*w) : nullptr;
  }

  // Pastes the link of server `i` and answers its offer's id (0 when it never shows).
  uint64_t offer_of(DrivenWindow& w, size_t i) {
    Result<std::string> box = w.session().find("#paste");
    EXPECT_TRUE(box.ok()) << box.error().text();
    if (!box.ok()) return 0;
    EXPECT_TRUE(w.session().send_keys(*box, peers_[i]->link() + "\xee\x80\x87").ok());  // U+E007: Enter
    Result<json::Value> offer = wait_in_page(
        w, "window.__TARLUME__.invoke('snapshot').then((s) => (s.offers || [])"
           ".find((o) => o.ticket.fileName === '" + std::string(kNames[i]) + "') || null)");
    EXPECT_TRUE(offer.ok()) << offer.error().text();
    return offer.ok() ? u64_of(*offer, "id") : 0;
  }

  // Starts the offer of server `i` and answers its job once it has ended.
  static Result<json::Value> run_offer(DrivenWindow& w, uint64_t offer, size_t i) {
    TL_TRY(test::click_on(w.session(), "[data-key=\"offer-" + std::to_string(offer) + "-start\"]"));
    return wait_in_page(w, "window.__TARLUME__.invoke('snapshot').then((s) => (s.jobs || []).find((j) => "
                           "j.ticket.fileName === '" + std::string(kNames[i]) +
                           "' && j.state !== 'running' && j.state !== 'queued') || null)");
  }

  static constexpr const char* kNames[] = {"first.bin", "second.bin"};
  test::Display display_;
  test::ScratchDir home_;
  std::pair<UniqueFd, uint16_t> refusing_ = test::refusing_port();
  std::vector<std::unique_ptr<WindowPeers>> peers_;
};

// The sentence a worker gives for a server whose certificate it cannot verify.
std::string refused_sentence(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port) + "'s security certificate could not be verified, so nothing was sent.";
}

TEST_F(CertificateWindowTest, AnAddedAuthorityReachesTheNextWorkerAndSoDoesItsRemoval) {
  std::unique_ptr<DrivenWindow> w = start();
  ASSERT_TRUE(w);
  test::WebDriverSession& s = w->session();
  std::string before;
  {
    SCOPED_TRACE("added through Settings");
    ASSERT_TRUE(test::open_settings_pane(s, "certificates").ok());
    before = trusted_when(s, 1);
    EXPECT_NE(before.find("Tarlume First Test Authority"), std::string::npos) << before;
    ASSERT_TRUE(test::click_on(s, "#trusted-add").ok());
    const std::string added = trusted_when(s, 2);
    EXPECT_NE(added.find("Tarlume Test Root"), std::string::npos) << added;
    ASSERT_TRUE(test::click_on(s, "#back").ok());
  }
  {
    SCOPED_TRACE("a download from a server the added authority certifies");
    const uint64_t offer = offer_of(*w, 0);
    ASSERT_NE(offer, 0U);
    Result<json::Value> job = run_offer(*w, offer, 0);
    ASSERT_TRUE(job.ok()) << job.error().text();
    ASSERT_EQ(text_of(*job, "state"), "done") << page_json_text(*job);
    const std::optional<std::string> want = test::b3sum_file(peers_[0]->served());
    ASSERT_TRUE(want.has_value()) << "b3sum did not run";
    EXPECT_EQ(test::b3sum_file(fs::path(text_of(*job, "local")) / kNames[0]), want) << page_json_text(*job);
  }
  {
    SCOPED_TRACE("the next download after the authority is removed");
    // Offered while the authority is trusted: only the worker started after the
    // removal meets the server's certificate.
    const uint64_t offer = offer_of(*w, 1);
    ASSERT_NE(offer, 0U);
    ASSERT_TRUE(test::open_settings_pane(s, "certificates").ok());
    const std::string remove = wait_text(
        s, "(() => { const i = [...document.querySelectorAll('#trusted .trusted-item')]"
           ".find((t) => t.textContent.includes('Tarlume Test Root'));"
           " return i ? i.querySelector('button').getAttribute('aria-label') : null; })()");
    ASSERT_FALSE(remove.empty());
    ASSERT_TRUE(test::click_on(s, "#trusted button[aria-label=\"" + remove + "\"]").ok());
    EXPECT_EQ(trusted_when(s, 1), before);
    ASSERT_TRUE(test::click_on(s, "#back").ok());

    Result<json::Value> job = run_offer(*w, offer, 1);
    ASSERT_TRUE(job.ok()) << job.error().text();
    ASSERT_EQ(text_of(*job, "state"), "failed") << page_json_text(*job);
    const std::string sentence = refused_sentence(peers_[1]->server().web().port());
    EXPECT_NE(text_of(*job, "details").find(sentence), std::string::npos) << page_json_text(*job);
    EXPECT_FALSE(fs::exists(fs::path(text_of(*job, "local")) / kNames[1]));
    // The card shows the worker's sentence on request.
    const std::string card = "[data-key=\"job-" + std::to_string(u64_of(*job, "id")) + "\"]";
    ASSERT_TRUE(test::click_on(s, "[data-key=\"job-" + std::to_string(u64_of(*job, "id")) + "-details\"]").ok());
    const std::string shown = wait_text(
        s, "(() => { const d = document.querySelector('" + card + " pre.details'); return d && d.textContent; })()");
    EXPECT_NE(shown.find(sentence), std::string::npos) << shown;
    EXPECT_TRUE(w->screenshot("certificate-refused").ok());
  }
  ASSERT_TRUE(w->close().ok());
  EXPECT_TRUE(w->lines().next_starting("exit "));
}

}  // namespace certificate_window
}  // namespace
}  // namespace tarlume
