// The Settings screen in the real window, driven through its page: a speed limit typed
// in Gbit/s saved in Mbit/s and shown again after a restart, a certificate file chosen
// through the picker listed and removed, the beta switch finding the site's beta
// release, and each pane kept as a screenshot in the light and the dark scheme.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "tests/desktop/window/driven_window.h"
#include "tests/desktop/window/file_wait.h"
#include "tests/desktop/window/page_steps.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/release_site.h"
#include "tests/support/test_pki.h"

namespace tarlume {
namespace {
namespace settings_window {

namespace fs = std::filesystem;
using test::DrivenWindow;
using test::file_text;
using test::ScratchDir;
using test::wait_for;
using test::wait_text;

// The value of `key` in the JSON object text `text`, as JSON text ("" when absent).
std::string field_text(const std::string& text, std::string_view key) {
  Result<json::Value> v = json::parse(text);
  if (!v.ok()) return "";
  const json::Value* f = v->find(key);
  if (f == nullptr) return "";
  std::string out;
  json::Writer w(out);
  json::json_write(w, *f);
  (void)w.finish();
  return out;
}

// A step's failure with its text.
#define ASSERT_STEP(step)                           \
  do {                                              \
    auto step_result_ = (step);                     \
    ASSERT_TRUE(step_result_.ok()) << step_result_.error().text(); \
  } while (0)
#define EXPECT_STEP(step)                           \
  do {                                              \
    auto step_result_ = (step);                     \
    EXPECT_TRUE(step_result_.ok()) << step_result_.error().text(); \
  } while (0)

size_t certificates_in(const std::string& pem) {
  size_t n = 0;
  for (size_t at = pem.find("BEGIN CERTIFICATE"); at != std::string::npos; at = pem.find("BEGIN CERTIFICATE", at + 1)) ++n;
  return n;
}

class SettingsWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const int64_t now = std::time(nullptr);
    pki_ = new test::TestPki(test::TestPki::make(now));
    test::CertPlan plan;
    plan.common_name = "Tarlume Second Test Authority";
    plan.basic = test::BasicConstraints::Authority;
    plan.not_before = now - test::TestPki::kDay;
    plan.not_after = now + test::TestPki::kDay;
    plan.serial = 77;
    second_ = new test::TestCert(test::make_cert(plan));
  }
  static void TearDownTestSuite() {
    delete second_;
    delete pki_;
  }

  void SetUp() override {
    if (std::optional<std::string> why = test::without_webdriver()) GTEST_SKIP() << *why;
    if (display_.name().empty()) GTEST_SKIP() << "Xvfb could not start";
    // The site's certificate is of the test authority, trusted by this home.
    fs::create_directories(config());
    std::ofstream(config() / "trusted-certificates.pem") << pki_->root.pem();
    site_routes_.beta().set({{200, R"({"version":"2.18.0-beta.1"})"}});
    testpeer::HttpsPeerOptions o;
    o.cert = pki_->leaf.x509.get();
    o.key = pki_->leaf.key.get();
    o.chain = {pki_->intermediate.x509.get()};
    o.routes = [this](httplib::Server& s) { site_routes_.install(s); };
    site_ = std::make_unique<testpeer::HttpsPeer>(o);
  }

  fs::path config() const { return home_.path() / ".config" / "com.tarlume.desktop"; }
  fs::path pickers() const { return home_.path() / "pickers"; }

  // The program in this home, started as a user's (its real set-up), driven, with the
  // site stand-in and the scripted pickers; the first start's welcome answered.
  std::unique_ptr<DrivenWindow> start(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("TARLUME_TEST_SETUP_APP", "1");
    env.emplace_back("TARLUME_SITE_ORIGIN", site_->origin());
    env.emplace_back("TARLUME_TEST_PICKERS", pickers().string());
    Result<std::unique_ptr<DrivenWindow>> w = DrivenWindow::start(display_.name(), home_, std::move(env));
    EXPECT_TRUE(w.ok()) << w.error().text();
    if (!w.ok()) return nullptr;
    if (!welcomed_) {
      Status answered = test::dismiss_welcome((*w)->session());
      EXPECT_TRUE(answered.ok()) << answered.error().text();
      if (!answered.ok()) return nullptr;
      welcomed_ = true;
    }
    return std::move(*w);
  }
  // Ends the session; the program quits through its exit, its files written.
  static void quit(DrivenWindow& w) {
    ASSERT_STEP(w.close());
    EXPECT_TRUE(w.lines().next_starting("exit "));
  }

  static inline test::TestPki* pki_ = nullptr;
  static inline test::TestCert* second_ = nullptr;
  test::Display display_;
  ScratchDir home_;
  testpeer::ReleaseSite site_routes_;
  std::unique_ptr<testpeer::HttpsPeer> site_;
  bool welcomed_ = false;
};

// The speed pane's limit as drawn: the switch, the field and the marked unit.
constexpr const char* kLimitDrawn =
    "(() => { const on = document.getElementById('limit-switch').getAttribute('aria-checked');"
    " const unit = document.querySelector('#limit-unit [aria-checked=\"true\"]');"
    " return `${on} ${document.getElementById('limit').value} ${unit ? unit.dataset.unit : '-'}`; })()";

TEST_F(SettingsWindowTest, SpeedLimitInGbitIsSavedInMbitAndShownAgainAfterARestart) {
  {
    std::unique_ptr<DrivenWindow> w = start();
    ASSERT_TRUE(w);
    test::WebDriverSession& s = w->session();
    ASSERT_STEP(test::open_settings_pane(s, "speed"));
    EXPECT_EQ(wait_text(s, kLimitDrawn), "false  mbit");
    ASSERT_STEP(test::click_on(s, "#limit-switch"));
    ASSERT_STEP(wait_for(s, "!document.getElementById('limit-editor').hidden"));
    ASSERT_STEP(test::type_into(s, "#limit", "2.5"));
    ASSERT_STEP(test::click_on(s, "#unit-gbit"));
    ASSERT_STEP(wait_for(s, "!document.getElementById('limit-save').disabled"));
    ASSERT_STEP(test::click_on(s, "#limit-save"));
    const std::string saved = test::wait_file_until(
        config() / "settings.json", [](const std::string& t) { return field_text(t, "speedLimitMbps") == "2500"; });
    EXPECT_EQ(field_text(saved, "speedLimitMbps"), "2500") << saved;
    // Saved, the editor keeps what was typed, with Save off again.
    EXPECT_EQ(wait_text(s, "document.getElementById('limit-save').disabled && " + std::string(kLimitDrawn)),
              "true 2.5 gbit");
    quit(*w);
  }
  EXPECT_EQ(field_text(file_text(config() / "settings.json"), "speedLimitMbps"), "2500");

  // 2500 is no whole number of Gbit/s: it comes back in Mbit/s.
  std::unique_ptr<DrivenWindow> again = start();
  ASSERT_TRUE(again);
  ASSERT_STEP(test::open_settings_pane(again->session(), "speed"));
  EXPECT_EQ(wait_text(again->session(), "document.getElementById('limit').value !== '' && " + std::string(kLimitDrawn)),
            "true 2500 mbit");
  EXPECT_STEP(wait_for(again->session(), "!document.getElementById('limit-hint').hidden"));
  EXPECT_STEP(again->screenshot("settings-speed-limit"));
  quit(*again);
}

// The listed certificates' subjects, one a line, once `condition` (on `items`, the
// list's entries) holds.
std::string trusted_when(test::WebDriverSession& s, const std::string& condition) {
  return wait_text(s, "(() => { const items = [...document.querySelectorAll('#trusted .trusted-item')];"
                      " if (!(" + condition + ")) return null;"
                      " return items.map((i) => i.querySelector('.label').textContent).join('\\n') || '-'; })()");
}

TEST_F(SettingsWindowTest, ACertificateFileIsAddedListedAndRemoved) {
  const fs::path second_file = home_.path() / "second-authority.pem";
  std::ofstream(second_file) << second_->pem();
  const fs::path root_file = home_.path() / "root-again.pem";
  std::ofstream(root_file) << pki_->root.pem();
  // The first Add picks the new authority, the second one already trusted.
  std::ofstream(pickers()) << "[\"" << second_file.string() << "\"]\n[\"" << root_file.string() << "\"]\n";

  std::unique_ptr<DrivenWindow> w = start();
  ASSERT_TRUE(w);
  test::WebDriverSession& s = w->session();
  ASSERT_STEP(test::open_settings_pane(s, "certificates"));
  const std::string before = trusted_when(s, "items.length === 1");
  EXPECT_EQ(before.find("Second"), std::string::npos) << before;

  ASSERT_STEP(test::click_on(s, "#trusted-add"));
  const std::string added = trusted_when(s, "items.length === 2");
  EXPECT_NE(added.find("Tarlume Second Test Authority"), std::string::npos) << added;
  EXPECT_EQ(certificates_in(file_text(config() / "trusted-certificates.pem")), 2u);
  const std::string entry = wait_text(
      s, "[...document.querySelectorAll('#trusted .trusted-item')]"
         ".map((i) => i.textContent).find((t) => t.includes('Second'))");
  EXPECT_NE(entry.find("Certificate authority"), std::string::npos) << entry;
  EXPECT_NE(entry.find("SHA-256 "), std::string::npos) << entry;
  EXPECT_STEP(w->screenshot("settings-certificates-added"));

  // A file of a certificate already trusted adds nothing, and says so back in the
  // transfers view.
  ASSERT_STEP(test::click_on(s, "#trusted-add"));
  ASSERT_STEP(test::click_on(s, "#back"));
  EXPECT_EQ(wait_text(s, "!document.getElementById('notice').hidden && document.getElementById('notice-text').textContent"),
            "That certificate is already trusted, or no file was chosen.");
  EXPECT_EQ(certificates_in(file_text(config() / "trusted-certificates.pem")), 2u);

  ASSERT_STEP(test::open_settings_pane(s, "certificates"));
  const std::string remove = wait_text(
      s, "(() => { const b = [...document.querySelectorAll('#trusted .trusted-item')]"
         ".find((i) => i.textContent.includes('Second')); return b ? b.querySelector('button').getAttribute('aria-label') : null; })()");
  ASSERT_FALSE(remove.empty());
  ASSERT_STEP(test::click_on(s, "#trusted button[aria-label=\"" + remove + "\"]"));
  EXPECT_EQ(trusted_when(s, "items.length === 1"), before);
  EXPECT_EQ(certificates_in(file_text(config() / "trusted-certificates.pem")), 1u);
  quit(*w);
}

TEST_F(SettingsWindowTest, BetaUpdatesShowTheSitesBetaRelease) {
  std::unique_ptr<DrivenWindow> w = start();
  ASSERT_TRUE(w);
  test::WebDriverSession& s = w->session();
  ASSERT_STEP(test::open_settings_pane(s, "updates"));
  // The start's check asked the stable channel, which offers nothing newer.
  ASSERT_STEP(wait_for(s, "document.getElementById('version').textContent !== ''"));
  Result<json::Value> hidden = s.execute("return document.getElementById('update-found').hidden");
  ASSERT_TRUE(hidden.ok());
  EXPECT_EQ(hidden->as_bool(), true);

  ASSERT_STEP(test::click_on(s, "#beta-switch"));
  EXPECT_EQ(wait_text(s, "!document.getElementById('update-found').hidden && "
                         "document.getElementById('update-found-text').textContent"),
            "Tarlume Desktop 2.18.0-beta.1 is available.");
  EXPECT_EQ(wait_text(s, "document.getElementById('beta-switch').getAttribute('aria-checked') === 'true' && 'on'"), "on");
  EXPECT_GE(site_routes_.beta().seen().size(), 1u);
  EXPECT_STEP(w->screenshot("settings-updates-beta"));
  quit(*w);
  EXPECT_EQ(field_text(file_text(config() / "settings.json"), "betaUpdates"), "true");
}

// Every pane in both schemes, as screenshots; the dark start's page is in the dark
// scheme.
TEST_F(SettingsWindowTest, EachPaneInTheLightAndTheDarkScheme) {
  struct Scheme {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    bool dark;
  };
  const Scheme schemes[] = {{"light", {{"GTK_THEME", "Adwaita"}}, false}, {"dark", {{"GTK_THEME", "Adwaita:dark"}}, true}};
  const char* panes[] = {"general", "downloads", "transfers", "speed", "certificates", "updates"};
  for (const Scheme& scheme : schemes) {
    SCOPED_TRACE(scheme.name);
    std::unique_ptr<DrivenWindow> w = start(scheme.env);
    ASSERT_TRUE(w);
    Result<json::Value> dark = w->session().execute("return matchMedia('(prefers-color-scheme: dark)').matches");
    ASSERT_TRUE(dark.ok()) << dark.error().text();
    EXPECT_EQ(dark->as_bool(), scheme.dark);
    for (const char* pane : panes) {
      SCOPED_TRACE(pane);
      ASSERT_STEP(test::open_settings_pane(w->session(), pane));
      Result<fs::path> shot = w->screenshot(std::string("settings-") + pane + "-" + scheme.name);
      ASSERT_TRUE(shot.ok()) << shot.error().text();
      EXPECT_GT(fs::file_size(*shot), 0u);
    }
    quit(*w);
  }
}

}  // namespace settings_window
}  // namespace
}  // namespace tarlume
