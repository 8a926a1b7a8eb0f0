// The sync view rules in the real window's engine: the page module the program carries,
// loaded beside the probe pages, gives for the cases whose words come from the engine's
// Intl (times, days, digit grouping) and two others the answers node gives
// (tests/desktop/web/fixtures/sync-view-answers.json, which the page's unit tests hold
// node to), in English in New York as the page's tests run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/json.h"
#include "tests/desktop/window/driven_window.h"
#include "tests/desktop/window/page_waits.h"
#include "tests/desktop/window/window_fixture.h"
#include "tests/support/scratch.h"
#include "tests/support/test_paths.h"

namespace tarlume {
namespace {

using test::DrivenWindow;
using test::page_json_text;

json::Value node_answers() {
  const std::filesystem::path path =
      std::filesystem::path(test::data_dir()).parent_path() / "desktop/web/fixtures/sync-view-answers.json";
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  Result<json::Value> v = json::parse(all.str());
  EXPECT_TRUE(v.ok()) << path;
  return v.ok() ? std::move(*v) : json::Value();
}

class SyncViewWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::optional<std::string> why = test::without_webdriver()) GTEST_SKIP() << *why;
    if (display_.name().empty()) GTEST_SKIP() << "Xvfb could not start";
  }
  test::Display display_;
  test::ScratchDir home_;
};

TEST_F(SyncViewWindowTest, TheCarriedModuleAnswersAsInNode) {
  const json::Value want = node_answers();
  const json::Value::Object* cases = want.as_object();
  ASSERT_TRUE(cases != nullptr && !cases->empty());
  Result<std::unique_ptr<DrivenWindow>> w = DrivenWindow::start(
      display_.name(), home_,
      {{"TARLUME_TEST_START_PAGE", "probe/form.html"}, {"LANG", "en_US.UTF-8"}, {"TZ", "America/New_York"}});
  ASSERT_TRUE(w.ok()) << w.error().text();
  Result<json::Value> got = (*w)->session().execute(
      "return Promise.all([import('/sync-view.js'), import('/probe/sync-view-cases.js')])"
      ".then(([module, cases]) => cases.syncViewAnswers(module));");
  ASSERT_TRUE(got.ok()) << got.error().text();
  for (const json::Member& c : *cases) {
    const json::Value* answer = got->find(c.key);
    ASSERT_NE(answer, nullptr) << c.key << " in " << page_json_text(*got);
    EXPECT_EQ(page_json_text(*answer), page_json_text(c.value)) << c.key;
  }
  ASSERT_TRUE((*w)->close().ok());
}

}  // namespace
}  // namespace tarlume
