// The main window's page in the real window, driven through WebDriver: snapshots made
// by the test and delivered through the page's event entry show every kind of offer in
// light and dark (screenshots kept as artifacts); a link of the loopback server typed
// into the paste box becomes an offer card through the real bridge and router; "Choose
// files" answered by the scripted picker fills a folder upload's drop zone; and Ctrl+Q
// during a running download asks first, and "Keep running" leaves it running.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "engine/ticket/ticket.h"
#include "tests/desktop/window/driven_window.h"
#include "tests/desktop/window/page_waits.h"
#include "tests/desktop/window/window_fixture.h"
#include "tests/desktop/window/window_peers.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/test_paths.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::DrivenWindow;
using test::MiB;
using test::page_json_text;
using test::u64_of;
using test::wait_in_page;
using test::WindowPeers;
using Env = std::vector<std::pair<std::string, std::string>>;

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

json::Value fixture(const std::string& name) {
  const fs::path path = fs::path(test::data_dir()).parent_path() / "desktop/web/fixtures" / name;
  Result<json::Value> v = json::parse(file_text(path));
  EXPECT_TRUE(v.ok()) << path;
  return v.ok() ? std::move(*v) : json::Value();
}

json::Value* member(json::Value& v, std::string_view key) {
  json::Value::Object* o = v.as_object();
  if (o == nullptr) return nullptr;
  for (json::Member& m : *o) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}


class PageWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::optional<std::string> why = test::without_webdriver()) GTEST_SKIP() << *why;
    if (display_.name().empty()) GTEST_SKIP() << "Xvfb could not start";
  }

  std::unique_ptr<DrivenWindow> start(Env env = {}) {
    Result<std::unique_ptr<DrivenWindow>> w = DrivenWindow::start(display_.name(), home_, std::move(env));
    EXPECT_TRUE(w.ok()) << w.error().text();
    return w.ok() ? std::move(*w) : nullptr;
  }
  // A user's first start shows the welcome; "Got it" puts it away.
  static void past_the_welcome(DrivenWindow& w) {
    ASSERT_TRUE(wait_in_page(w, "!document.getElementById('welcome').hidden").ok());
    Result<std::string> ok = w.session().find("#welcome-ok");
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    ASSERT_TRUE(w.session().click(*ok).ok());
    ASSERT_TRUE(wait_in_page(w, "document.getElementById('welcome').hidden").ok());
  }
  // Types `text` and Enter into the paste box.
  static void paste(DrivenWindow& w, const std::string& text) {
    Result<std::string> box = w.session().find("#paste");
    ASSERT_TRUE(box.ok()) << box.error().text();
    ASSERT_TRUE(w.session().send_keys(*box, text + "\xee\x80\x87").ok());  // U+E007: Enter
  }

  test::Display display_;
  test::ScratchDir home_;
};

TEST_F(PageWindowTest, APastedLinkOfTheServerBecomesAnOfferCard) {
  Result<std::unique_ptr<WindowPeers>> peers = WindowPeers::start(home_, {.size = 1 * MiB, .name = "report.bin"});
  ASSERT_TRUE(peers.ok()) << peers.error().text();
  std::unique_ptr<DrivenWindow> w = start(test::real_setup_env());
  ASSERT_NE(w, nullptr);
  past_the_welcome(*w);
  paste(*w, (*peers)->link());
  Result<json::Value> card = wait_in_page(
      *w, "(() => { const c = document.querySelector('#offers article.offer'); return c && c.getAttribute('aria-label'); })()");
  ASSERT_TRUE(card.ok()) << card.error().text();
  EXPECT_EQ(page_json_text(*card), R"("Download report.bin")");
  Result<json::Value> box = w->session().execute("return document.getElementById('paste').value");
  ASSERT_TRUE(box.ok());
  EXPECT_EQ(page_json_text(*box), R"("")") << "a link taken empties the box";
  // The router asks the server's version on a thread of its own once the offer is made.
  EXPECT_TRUE((*peers)->server().web().wait_for_request("/api/v1/version", test::kWindowWaitMs));
  Result<json::Value> snap = test::snapshot_of(*w);
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  const json::Value* offers = snap->find("offers");
  ASSERT_TRUE(offers != nullptr && offers->as_array() != nullptr);
  EXPECT_EQ(offers->as_array()->size(), 1U);
  ASSERT_TRUE(w->screenshot("page-pasted-offer").ok());
}

// A snapshot with one offer of each kind (the page harness's fixtures): a download, a
// one-file upload, a folder upload and a send to a receive page.
json::Value snapshot_with_every_offer() {
  json::Value snap = fixture("state-empty.json");
  json::Value offers = fixture("offers.json");
  json::Value* bases = member(offers, "bases");
  json::Value::Array list;
  for (const char* kind : {"download", "upload", "folder", "receive"}) {
    json::Value* one = bases != nullptr ? member(*bases, kind) : nullptr;
    if (one != nullptr) list.push_back(*one);
  }
  if (json::Value* at = member(snap, "offers")) *at = json::Value(std::move(list));
  return snap;
}

TEST_F(PageWindowTest, EmittedSnapshotsShowEveryKindOfOfferInLightAndDark) {
  struct Look {
    const char* name;
    Env env;
    bool dark;
  };
  const std::vector<Look> looks = {{"light", {}, false}, {"dark", {{"GTK_THEME", "Adwaita:dark"}}, true}};
  for (const Look& look : looks) {
    SCOPED_TRACE(look.name);
    std::unique_ptr<DrivenWindow> w = start(look.env);
    ASSERT_NE(w, nullptr);
    Result<json::Value> emitted =
        w->invoke("test_emit", json::Value::Object{{"name", json::Value("state")}, {"payload", snapshot_with_every_offer()}});
    ASSERT_TRUE(emitted.ok()) << emitted.error().text();
    Result<json::Value> labels = wait_in_page(
        *w, "(() => { const c = [...document.querySelectorAll('#offers article.offer')];"
            " return c.length === 4 && c.map((e) => e.getAttribute('aria-label')); })()");
    ASSERT_TRUE(labels.ok()) << labels.error().text();
    EXPECT_EQ(page_json_text(*labels),
              R"(["Download report.pdf","Upload report.pdf","Upload to Projects › Reel 2","Send files to Mara Lind"])");
    Result<json::Value> dark = w->session().execute("return matchMedia('(prefers-color-scheme: dark)').matches");
    ASSERT_TRUE(dark.ok());
    EXPECT_EQ(dark->as_bool(), std::optional<bool>(look.dark));
    ASSERT_TRUE(w->screenshot(std::string("page-offers-") + look.name).ok());
    ASSERT_TRUE(w->close().ok());
  }
}

TEST_F(PageWindowTest, CtrlQDuringADownloadAsksAndKeepRunningLeavesItRunning) {
#if defined(__SANITIZE_THREAD__)
  // Under this sanitizer, beside the other tests, the worker and the web view are too
  // slow for a live download to get going within the page's waits; release and
  // AddressSanitizer runs drive it.
  GTEST_SKIP() << "a live download through the window is too slow under ThreadSanitizer";
#endif
  Result<std::unique_ptr<WindowPeers>> peers = WindowPeers::start(home_, {.size = 64 * MiB, .rate = 2e6});
  ASSERT_TRUE(peers.ok()) << peers.error().text();
  // Tarlume UDP chosen in Settings: the session's pace holds the download back, where
  // the HTTPS side, which the worker trusts as the window does, would carry it at once.
  test::write_text(test::window_config_dir(home_) / "settings.json", R"({"transport":"udp"})");
  std::unique_ptr<DrivenWindow> w = start(test::real_setup_env());
  ASSERT_NE(w, nullptr);
  past_the_welcome(*w);
  paste(*w, (*peers)->link());
  Result<json::Value> offer =
      wait_in_page(*w, "window.__TARLUME__.invoke('snapshot').then((s) => (s.offers || [])[0] || null)");
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  const std::string start_key = "[data-key=\"offer-" + std::to_string(u64_of(*offer, "id")) + "-start\"]";
  ASSERT_TRUE(wait_in_page(*w, "document.querySelector('" + start_key + "')").ok());
  Result<std::string> start_button = w->session().find(start_key);
  ASSERT_TRUE(start_button.ok()) << start_button.error().text();
  ASSERT_TRUE(w->session().click(*start_button).ok());
  Result<json::Value> running = wait_in_page(
      *w, "window.__TARLUME__.invoke('snapshot').then((s) => (s.jobs || []).find((j) => j.state === 'running' && j.done > 0) || null)");
  ASSERT_TRUE(running.ok()) << running.error().text();
  const uint64_t id = u64_of(*running, "id");

  Result<std::string> box = w->session().find("#paste");
  ASSERT_TRUE(box.ok());
  // U+E009 holds Control down until U+E000 lets it go.
  ASSERT_TRUE(w->session().send_keys(*box, "\xee\x80\x89q\xee\x80\x80").ok());
  Result<json::Value> asked = wait_in_page(
      *w, "!document.getElementById('quit').hidden && document.getElementById('quit-text').textContent");
  ASSERT_TRUE(asked.ok()) << asked.error().text();
  ASSERT_TRUE(w->screenshot("page-quit-asked").ok());
  Result<std::string> stay = w->session().find("#quit-stay");
  ASSERT_TRUE(stay.ok());
  ASSERT_TRUE(w->session().click(*stay).ok());
  ASSERT_TRUE(wait_in_page(*w, "document.getElementById('quit').hidden").ok());
  // Still running, and still moving.
  Result<json::Value> later = wait_in_page(
      *w, test::job_where(id, "j.state === 'running' && j.done > " + std::to_string(u64_of(*running, "done"))));
  EXPECT_TRUE(later.ok()) << later.error().text();
  ASSERT_TRUE(w->close().ok());
}

TEST_F(PageWindowTest, ChooseFilesAnsweredByThePickerFillsAFolderUploadsDropZone) {
  const fs::path chosen = home_.path() / "cut.mov";
  test::write_text(chosen, "frames");
  const fs::path script = home_.path() / "pickers";
  test::write_text(script, page_json_text(json::Value(json::Value::Array{json::Value(chosen.string())})) + "\n");
  std::unique_ptr<DrivenWindow> w = start({{"TARLUME_TEST_PICKERS", script.string()}});
  ASSERT_NE(w, nullptr);
  past_the_welcome(*w);
  Ticket t;
  t.v = 2;
  t.h = "files.example.com";
  t.p = 7400;
  t.i = {1};
  t.s = "folder-upload";
  t.d = "upload";
  t.n = "Reel 2";
  paste(*w, "tarlume://ticket/" + canonical_ticket_text(t));
  Result<json::Value> offer =
      wait_in_page(*w, "window.__TARLUME__.invoke('snapshot').then((s) => (s.offers || [])[0] || null)");
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  const std::string key = "[data-key=\"offer-" + std::to_string(u64_of(*offer, "id")) + "-files\"]";
  Result<json::Value> empty = wait_in_page(*w, "document.querySelector('" + key + "') && document.querySelector('" + key + "').textContent");
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_EQ(page_json_text(*empty), R"("Choose files")");
  Result<std::string> button = w->session().find(key);
  ASSERT_TRUE(button.ok());
  Status clicked = w->session().click(*button);
  ASSERT_TRUE(clicked.ok()) << clicked.error().text();
  Result<json::Value> filled = wait_in_page(
      *w, "(() => { const c = document.querySelector('#offers article.offer'); return c && c.textContent.includes('cut.mov') && c.textContent; })()");
  ASSERT_TRUE(filled.ok()) << filled.error().text();
  Result<json::Value> snap = test::snapshot_of(*w);
  ASSERT_TRUE(snap.ok());
  const json::Value* offers = snap->find("offers");
  ASSERT_TRUE(offers != nullptr && offers->as_array() != nullptr && offers->as_array()->size() == 1);
  const json::Value* items = offers->as_array()->front().find("items");
  ASSERT_TRUE(items != nullptr && items->as_array() != nullptr);
  EXPECT_EQ(items->as_array()->size(), 1U);
  ASSERT_TRUE(w->screenshot("page-folder-upload-chosen").ok());
  ASSERT_TRUE(w->close().ok());
}

}  // namespace
}  // namespace tarlume
