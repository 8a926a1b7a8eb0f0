// The test build started and driven by WebKitWebDriver, for the tests that work the
// real window's page: one call starts the driver on a free loopback port in the
// display and home folder of the test, the driver starts the program with
// "--automation" (which makes a test build drivable) and hands back a WebDriver session
// of its main window, shown.
//
//   Display display;  ScratchDir home;                  // the fixture's, one per test
//   if (auto why = without_webdriver()) GTEST_SKIP() << *why;
//   auto w = DrivenWindow::start(display.name(), home, {{"TARLUME_TEST_START_PAGE", "probe/form.html"}});
//   ASSERT_TRUE(w.ok()) << w.error().text();
//   (*w)->session().execute("return document.title");  // WebDriverSession: scripts, elements
//   (*w)->invoke("echo", {});                           // a command through the page's bridge
//   (*w)->screenshot("main-page");                      // $TARLUME_ARTIFACTS/window/main-page.png
//   (*w)->close();                                      // the program quits through its exit
//   (*w)->lines().next_starting("exit ");               // ... and reports it
//
// The program shares the driver's standard output (lines()): the test hooks' "ready"
// and exit report. Its standard input is the driver's, empty: the test commands go
// through the page's bridge (invoke) instead. Loopback peers run in the test process.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tests/desktop/window/window_fixture.h"
#include "tests/support/test_paths.h"
#include "tests/support/webdriver.h"

namespace tarlume::test {

struct DrivenWindowOptions {
  // The program's arguments after "--automation" (a tarlume:// link, "--background").
  std::vector<std::string> args;
  // The program the driver starts; its test hooks' "ready" line is awaited.
  std::string program = program_path("tarlume-desktop-test");
  // When set, the program runs under a shell that writes its exit status (the number)
  // to this file when it ends, moved into place (file_wait.h's wait_file): the driver,
  // its parent, never tells. The program dies with that shell.
  std::filesystem::path exit_status;
};

class DrivenWindow {
 public:
  // Starts the driver, the program and a session, and waits for the program's set-up
  // ("ready") and the page's load. `env` is more of the program's environment
  // (TARLUME_TEST_START_PAGE, a loopback peer's address).
  // Fails: as WebDriverProcess::start, WebDriver::new_session and wait_for_page; "the
  // program never said it was ready" within kWindowWaitMs. Thread: the test's.
  static Result<std::unique_ptr<DrivenWindow>> start(const std::string& display, const ScratchDir& home,
                                                     std::vector<std::pair<std::string, std::string>> env = {},
                                                     DrivenWindowOptions options = {}) {
    std::unique_ptr<DrivenWindow> w(new DrivenWindow());
    WebDriverProcessOptions driver;
    driver.env = window_env(display, home);
    // No WEBKIT_DISABLE_COMPOSITING_MODE here: a screenshot waits for a presentation
    // update, which drawing without compositing never brings.
    for (auto& e : env) driver.env.push_back(std::move(e));
    driver.unset = {"WAYLAND_DISPLAY"};
    TL_ASSIGN(w->driver_, WebDriverProcess::start(std::move(driver)));
    w->lines_.emplace(w->driver_->stdout_fd());
    std::vector<std::string> args = {"--automation"};
    for (auto& a : options.args) args.push_back(std::move(a));
    std::string binary = std::move(options.program);
    if (!options.exit_status.empty()) {
      const std::filesystem::path script = options.exit_status.string() + ".sh";
      const std::string to = options.exit_status.string();
      std::ofstream out(script, std::ios::trunc);
      out << "setpriv --pdeathsig KILL -- \"$@\"\necho $? > '" << to << ".part' && mv '" << to << ".part' '" << to
          << "'\n";
      if (!out.flush()) return Error::msg("cannot write " + script.string());
      args.insert(args.begin(), {script.string(), std::move(binary)});
      binary = "/bin/sh";
    }
    TL_ASSIGN(WebDriverSession session, w->driver_->client().new_session(webkit_browser_capabilities(binary, args)));
    w->session_.emplace(std::move(session));
    if (!w->lines_->next_starting("ready")) return Error::msg("the program never said it was ready");
    TL_TRY(w->wait_for_page());
    return w;
  }

  WebDriverSession& session() { return *session_; }
  // The program's (and the driver's) standard output.
  LineReader& lines() { return *lines_; }
  WebDriverProcess& driver() { return *driver_; }

  // Invokes `command` with `args` through the page's bridge, as the page would, and
  // answers {"ok": true, "value": <answer>} or {"ok": false, "error": <rejection>}.
  // Fails: as WebDriverSession::execute_async. Thread: the test's.
  Result<json::Value> invoke(std::string_view command, json::Value args = json::Value(json::Value::Object{})) {
    return session_->execute_async(
        "const [name, args, done] = arguments;"
        "window.__TARLUME__.invoke(name, args).then("
        "  (value) => done({ ok: true, value: value === undefined ? null : value }),"
        "  (error) => done({ ok: false, error }));",
        json::Value::Array{json::Value(command), std::move(args)});
  }

  // Writes what the window shows to artifacts_dir("window")/<name>.png and answers the
  // file. Fails: as WebDriverSession::save_screenshot. Thread: the test's.
  Result<std::filesystem::path> screenshot(std::string_view name) {
    // WebKit hands over the last frame it presented, which may predate the test's last
    // change: two frames drawn first put that change on screen.
    TL_TRY(session_->execute_async(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));"));
    std::filesystem::path file = artifacts_dir("window") / (std::string(name) + ".png");
    TL_TRY(session_->save_screenshot(file));
    return file;
  }

  // Waits for the main view's page (tarlume-app://localhost/...) to have loaded: its
  // load event, after its scripts, styles and fonts. A view that still shows the blank
  // document from before its first navigation is asked again.
  // Fails: as execute_async; "the page did not load" within kWindowWaitMs.
  // Thread: the test's.
  Status wait_for_page() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWindowWaitMs);
    for (int i = 0; i < 100'000 && std::chrono::steady_clock::now() < deadline; ++i) {
      TL_ASSIGN(json::Value href, session_->execute_async(
                                      "const done = arguments[0];"
                                      "const loaded = () => done(location.href);"
                                      "if (document.readyState === 'complete') loaded();"
                                      "else addEventListener('load', loaded, { once: true });"));
      if (href.as_string() != nullptr && href.as_string()->starts_with("tarlume-app://localhost/")) return {};
    }
    return Error::msg("the page did not load");
  }

  // Ends the session: the driver closes the window and the test build quits through
  // its exit handler (its report follows on lines()). Fails: as WebDriverSession::close.
  Status close() { return session_->close(); }

 private:
  DrivenWindow() = default;
  // Declared first, dropped last: the session's own end still asks the driver.
  std::unique_ptr<WebDriverProcess> driver_;
  std::optional<LineReader> lines_;
  std::optional<WebDriverSession> session_;
};

}  // namespace tarlume::test
