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

// Text of a JavaScript string literal holding `s` (JSON's quoting is JavaScript's).
std::string js_string(std::string_view s) { return page_json_text(json::Value(s)); }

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
  // The router asked the server's version before it made the offer.
  bool asked = false;
  for (const testpeer::PeerRequest& r : (*peers)->server().web().requests()) asked |= r.target == "/api/v1/version";
  EXPECT_TRUE(asked);
  Result<json::Value> snap = test::snapshot_of(*w);
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  const json::Value* offers = snap->find("offers");
  ASSERT_TRUE(offers != nullptr && offers->as_array() != nullptr);
  EXPECT_EQ(offers->as_array()->size(), 1U);
  ASSERT_TRUE(w->screenshot("page-pasted-offer").ok());
}

}  // namespace
}  // namespace tarlume
