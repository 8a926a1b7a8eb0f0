// The real window driven by WebKitWebDriver: the driver starts the test build in the
// test's home, scripts read the page back, the bridge answers, keys and clicks reach
// the page, screenshots are kept, and the end of the session quits the program through
// its exit. Only the test build can be driven.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "tests/desktop/window/driven_window.h"

namespace tarlume {
namespace {

using test::DrivenWindow;
using test::ScratchDir;
using test::WebDriverFault;

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "WxH" of a PNG file, from its header chunk.
std::string png_size(const std::string& png) {
  if (png.size() < 24 || !png.starts_with("\x89PNG\r\n\x1a\n")) return "not a PNG";
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(png[at + i]);
    return v;
  };
  return std::to_string(be32(16)) + "x" + std::to_string(be32(20));
}

std::string text_of(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  json::json_write(w, v);
  (void)w.finish();
  return out;
}

json::Value json_of(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(*v) : json::Value();
}

// The driver's error code of a failure, or its whole text when it is none.
std::string driver_error(const Error& e) {
  const WebDriverFault* f = e.find<WebDriverFault>();
  return f != nullptr ? f->error() : "not the driver's: " + e.text();
}

class DrivenWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::optional<std::string> why = test::without_webdriver()) GTEST_SKIP() << *why;
    if (display_.name().empty()) GTEST_SKIP() << "Xvfb could not start";
  }
  test::Display display_;
  ScratchDir home_;
};

TEST_F(DrivenWindowTest, DriverStartsTheTestBuildInItsHomeReadsThePageAndKeepsAScreenshot) {
  Result<std::unique_ptr<DrivenWindow>> started = DrivenWindow::start(display_.name(), home_);
  ASSERT_TRUE(started.ok()) << started.error().text();
  DrivenWindow& w = **started;
  const json::Value* browser = w.session().capabilities().find("browserName");
  ASSERT_NE(browser, nullptr);
  EXPECT_EQ(text_of(*browser), R"("tarlume-desktop")");

  // The session drives the main view: the window's own page, loaded.
  Result<json::Value> page = w.session().execute("return [document.title, location.href, document.readyState]");
  ASSERT_TRUE(page.ok()) << page.error().text();
  EXPECT_EQ(text_of(*page), text_of(json_of(R"(["Tarlume Desktop","tarlume-app://localhost/index.html","complete"])")));
  Result<std::string> title = w.session().title();
  ASSERT_TRUE(title.ok()) << title.error().text();
  EXPECT_EQ(*title, "Tarlume Desktop");

  // Commands through the page's bridge: answers, a command's refusal, an unknown name.
  struct Call {
    std::string_view command;
    std::string_view args;
    bool ok;
    std::string_view answer;  // the value, or the rejection
  };
  const Call calls[] = {
      {"echo", R"({"n":7,"text":"é <b>"})", true, R"({"n":7,"text":"é <b>"})"},
      {"echo_later", R"({"n":8})", true, R"({"n":8})"},
      {"echo_reject", R"({"text":"That did not work."})", false, R"("That did not work.")"},
      {"no_such_command", "{}", false, R"("There is no command named no_such_command.")"},
      // A running job in this home's application state, which the exit pauses.
      {"test_job", "{}", true, "true"},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.command);
    Result<json::Value> got = w.invoke(c.command, json_of(c.args));
    ASSERT_TRUE(got.ok()) << got.error().text();
    const json::Value* ok = got->find("ok");
    const json::Value* answer = got->find(c.ok ? "value" : "error");
    ASSERT_TRUE(ok != nullptr && answer != nullptr) << text_of(*got);
    EXPECT_EQ(ok->as_bool(), c.ok);
    EXPECT_EQ(text_of(*answer), c.answer);
  }

  // A script that throws comes back as the driver's error, not as a value.
  Result<json::Value> thrown = w.session().execute("throw new Error('no')");
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(driver_error(thrown.error()), "javascript error");

  // The shown window's whole view, at its size at creation.
  Result<std::filesystem::path> shot = w.screenshot("main-page");
  ASSERT_TRUE(shot.ok()) << shot.error().text();
  EXPECT_EQ(png_size(file_bytes(*shot)), "860x640") << *shot;

  // The end of the session quits the program through its exit, in this home.
  ASSERT_TRUE(w.close().ok());
  EXPECT_EQ(w.lines().next_starting("exit "), "exit jobs=1 sync=0");
  const std::string saved = file_bytes(home_.path() / ".config" / "com.tarlume.desktop" / "transfers.json");
  EXPECT_NE(saved.find("\"paused\""), std::string::npos) << saved;
}

TEST_F(DrivenWindowTest, KeysAndClicksReachThePage) {
  Result<std::unique_ptr<DrivenWindow>> started =
      DrivenWindow::start(display_.name(), home_, {{"TARLUME_TEST_START_PAGE", "probe/form.html"}});
  ASSERT_TRUE(started.ok()) << started.error().text();
  test::WebDriverSession& s = (*started)->session();
  Result<std::filesystem::path> before = (*started)->screenshot("form-probe-empty");
  ASSERT_TRUE(before.ok()) << before.error().text();

  Result<std::string> field = s.find("#name");
  ASSERT_TRUE(field.ok()) << field.error().text();
  ASSERT_TRUE(s.send_keys(*field, "Zoë <img src=x>").ok());
  Result<std::string> button = s.find("#copy");
  ASSERT_TRUE(button.ok()) << button.error().text();
  ASSERT_TRUE(s.click(*button).ok());
  // The click's command answers later; the output is watched, never polled on a timer.
  Result<json::Value> copied = s.execute_async(
      "const done = arguments[0]; const out = document.getElementById('copied');"
      "const report = () => done({ text: out.textContent, elements: out.children.length });"
      "if (out.textContent) report();"
      "else new MutationObserver(report).observe(out, { childList: true, characterData: true, subtree: true });");
  ASSERT_TRUE(copied.ok()) << copied.error().text();
  EXPECT_EQ(text_of(*copied), R"({"text":"Zoë <img src=x>","elements":0})");

  Result<std::string> missing = s.find("#nothing-here");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(driver_error(missing.error()), "no such element");

  // The screenshot shows what the test typed and the answer, not an older frame.
  Result<std::filesystem::path> shot = (*started)->screenshot("form-probe-filled");
  ASSERT_TRUE(shot.ok()) << shot.error().text();
  EXPECT_NE(file_bytes(*shot), file_bytes(*before));
  ASSERT_TRUE((*started)->close().ok());
  EXPECT_TRUE((*started)->lines().next_starting("exit "));
}

// The product's window module never lets a driver in: only the test module asks WebKit
// to allow automation (without it, WebKit never answers a driver's session).
TEST(WindowAutomationTest, OnlyTheTestModuleAllowsAutomation) {
  const std::filesystem::path programs = std::filesystem::path(test::program_path("tarlume-desktop")).parent_path();
  struct Module {
    std::string_view file;
    bool allows;
  };
  const Module modules[] = {{"libtarlume-window.so", false}, {"libtarlume-window-test.so", true}};
  for (const Module& m : modules) {
    SCOPED_TRACE(m.file);
    const std::filesystem::path file = programs / m.file;
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    Result<CapturedRun> nm = run_captured({"nm", "-D", "--undefined-only", file.string()});
    ASSERT_TRUE(nm.ok()) << nm.error().text();
    ASSERT_EQ(exit_code(nm->status), 0) << nm->err;
    // The module's imports of WebKit are listed at all, so an absence means something.
    EXPECT_NE(nm->out.find("webkit_web_view_load_uri"), std::string::npos);
    EXPECT_EQ(nm->out.find("webkit_web_context_set_automation_allowed") != std::string::npos, m.allows);
  }
}

}  // namespace
}  // namespace tarlume
