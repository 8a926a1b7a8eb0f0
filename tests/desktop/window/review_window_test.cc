// The client used as a user's desktop uses it, in the test build under Xvfb with its
// own session bus and a home of its own, driven only through its window, the desktop's
// tools and loopback peers: a start in the background with its tray item, whose menu
// shows the window; the single-instance guard and the link scheme's registration; a
// link the desktop opens becoming an offer card; a setting changed in Settings kept
// across a restart; and the dark scheme. Screenshots are kept as artifacts.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "engine/sys/child_process.h"
#include "engine/ticket/ticket.h"
#include "tests/desktop/window/driven_window.h"
#include "tests/desktop/window/file_wait.h"
#include "tests/desktop/window/page_steps.h"
#include "tests/desktop/window/tray_watcher.h"
#include "tests/peer/https_peer.h"
#include "tests/support/test_pki.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {
namespace review_window {

namespace fs = std::filesystem;
using test::DrivenWindow;
using test::ScratchDir;
using test::wait_for;
using test::wait_text;

#define ASSERT_STEP(step)                                          \
  do {                                                             \
    auto step_result_ = (step);                                    \
    ASSERT_TRUE(step_result_.ok()) << step_result_.error().text(); \
  } while (0)

class ReviewWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new test::TestPki(test::TestPki::make(std::time(nullptr))); }
  static void TearDownTestSuite() { delete pki_; }

  void SetUp() override {
    if (std::optional<std::string> why = test::without_webdriver()) GTEST_SKIP() << *why;
    if (display_.name().empty()) GTEST_SKIP() << "Xvfb could not start";
    fs::create_directories(config());
    std::ofstream(config() / "trusted-certificates.pem") << pki_->root.pem();
    testpeer::HttpsPeerOptions o;
    o.cert = pki_->leaf.x509.get();
    o.key = pki_->leaf.key.get();
    o.chain = {pki_->intermediate.x509.get()};
    peer_ = std::make_unique<testpeer::HttpsPeer>(o);
  }

  fs::path config() const { return home_.path() / ".config" / "com.tarlume.desktop"; }
  // The program's environment beyond the window's: the start as a user's, and a
  // hand-over that may wait for a primary still starting on a loaded machine.
  std::vector<std::pair<std::string, std::string>> env(std::vector<std::pair<std::string, std::string>> more = {}) const {
    more.emplace_back("TARLUME_TEST_SETUP_APP", "1");
    more.emplace_back("TARLUME_TEST_ANSWER_MS", "120000");
    return more;
  }
  // Everything a process the test runs beside the program needs to find it.
  std::vector<std::pair<std::string, std::string>> desktop_env() const {
    std::vector<std::pair<std::string, std::string>> all = env();
    for (auto& e : test::window_env(display_.name(), home_)) all.push_back(std::move(e));
    return all;
  }

  std::unique_ptr<DrivenWindow> start(std::vector<std::pair<std::string, std::string>> more = {},
                                      std::vector<std::string> args = {}) {
    test::DrivenWindowOptions options;
    options.args = std::move(args);
    Result<std::unique_ptr<DrivenWindow>> w = DrivenWindow::start(display_.name(), home_, env(std::move(more)), options);
    EXPECT_TRUE(w.ok()) << w.error().text();
    return w.ok() ? std::move(*w) : nullptr;
  }
  static void quit(DrivenWindow& w) {
    ASSERT_STEP(w.close());
    EXPECT_TRUE(w.lines().next_starting("exit "));
  }

  // A download link of one file at the loopback peer.
  std::string peer_link(const std::string& name) const {
    Ticket t;
    t.v = 1;
    t.h = "127.0.0.1";
    t.w = static_cast<uint16_t>(std::stoi(peer_->origin().substr(peer_->origin().rfind(':') + 1)));
    t.p = t.w;
    t.i = {1};
    t.s = "secret-" + name;
    t.d = "download";
    t.n = "in/" + name;
    t.b = 4096;
    return "tarlume://ticket/" + canonical_ticket_text(t);
  }

  // Runs `argv` beside the program with its outputs captured: the exit code and the
  // error text.
  std::pair<std::optional<int>, std::string> run_beside(std::vector<std::string> argv) const {
    ChildSpec spec;
    spec.argv = std::move(argv);
    spec.env = desktop_env();
    spec.unset = {"WAYLAND_DISPLAY"};
    Result<CapturedRun> run = run_captured(std::move(spec));
    if (!run.ok()) return {std::nullopt, run.error().text()};
    return {exit_code(run->status), run->err};
  }
  // Runs `argv` beside the program with its outputs dropped (what it starts may keep
  // them open): the exit code.
  std::optional<int> run_dropping(std::vector<std::string> argv) const {
    return test::run_discarding(std::move(argv), desktop_env());
  }

  static inline test::TestPki* pki_ = nullptr;
  test::Display display_;
  ScratchDir home_;
  std::unique_ptr<testpeer::HttpsPeer> peer_;
};

// Undriven (a driver's session shows the window it drives): the start as the autostart
// entry makes it, seen only through the desktop and the program's test channel.
TEST_F(ReviewWindowTest, ABackgroundStartHasItsTrayGuardAndSchemeAndADesktopLinkIsOffered) {
  test::TrayWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  test::WindowApp app(display_.name(), home_, env(), {"--background"});
  ASSERT_TRUE(app.started()) << app.failure();
  ASSERT_TRUE(app.lines().next_starting("ready"));

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const test::TrayItem item = test::registered_item(watcher, bus);
  ASSERT_FALSE(item.menu.empty()) << "no tray item registered";
  // Set up, its tray item made: no window on the screen.
  EXPECT_EQ(test::mapped_windows(display_.name()), std::vector<std::string>{});

  // The link scheme is the program's, through its entry.
  {
    Result<CapturedRun> q = run_captured({"xdg-mime", "query", "default", "x-scheme-handler/tarlume"}, desktop_env());
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->out, "com.tarlume.desktop.desktop\n") << q->err;
  }
  const std::string entry = test::file_text(home_.path() / ".local/share/applications/com.tarlume.desktop.desktop");
  EXPECT_NE(entry.find("\nExec=" + test::program_path("tarlume-desktop-test") + " %u\n"), std::string::npos) << entry;

  // The tray's Open shows the window.
  const std::vector<test::MenuItem> menu = test::menu_layout(bus, item.name, item.menu);
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].label, "Open Tarlume Desktop");
  test::click_menu(bus, item, menu[0].id);
  EXPECT_EQ(test::windows_when(display_.name(), [](auto& got) { return !got.empty(); }).size(), 1u);

  // A second start hands over to this one and ends at once, without a word.
  EXPECT_EQ(run_beside({test::program_path("tarlume-desktop-test")}),
            std::make_pair(std::optional<int>(0), std::string()));
  EXPECT_EQ(app.command(R"({"cmd":"test_links","args":{}})"),
            R"({"ok":true,"value":{"offers":0,"notice":null,"visible":true}})");

  // The desktop opens a link of the peer: a second launch through the entry, which
  // hands it over to this one's offers.
  ASSERT_EQ(run_dropping({"gio", "open", peer_link("report.pdf")}), 0);
  const std::string offered = R"({"ok":true,"value":{"offers":1,"notice":null,"visible":true}})";
  std::optional<std::string> links;
  EXPECT_TRUE(test::wait_until([&] {
    links = app.command(R"({"cmd":"test_links","args":{}})");
    return links == offered;
  }, std::chrono::milliseconds(test::kWindowWaitMs)))
      << links.value_or("<no answer>");
  EXPECT_EQ(test::mapped_windows(display_.name()).size(), 1u);

  EXPECT_EQ(menu[3].label, "Quit Tarlume Desktop");
  test::click_menu(bus, item, menu[3].id);  // nothing running: the program ends
  EXPECT_EQ(app.wait(), 0);
  g_object_unref(bus);
}

TEST_F(ReviewWindowTest, ALinkTheDesktopOpensBecomesAnOfferCard) {
  std::unique_ptr<DrivenWindow> w = start();
  ASSERT_TRUE(w);
  test::WebDriverSession& s = w->session();
  ASSERT_STEP(test::dismiss_welcome(s));
  ASSERT_EQ(run_dropping({"gio", "open", peer_link("report.pdf")}), 0);
  const std::string card = wait_text(
      s, "(() => { const o = document.getElementById('offers'); return o && o.textContent.includes('report.pdf')"
         " ? `${o.children.length} ${o.textContent}` : null; })()");
  EXPECT_TRUE(card.starts_with("1 ")) << card;
  EXPECT_TRUE(w->screenshot("review-offer-card").ok());
  quit(*w);
}

TEST_F(ReviewWindowTest, ASettingChangedInSettingsIsKeptAcrossARestartAndTheDarkSchemeShows) {
  const char* lanes_marked = "(() => { const b = document.querySelector('#lanes [aria-checked=\"true\"]');"
                             " return b ? b.dataset.lanes : null; })()";
  {
    std::unique_ptr<DrivenWindow> w = start();
    ASSERT_TRUE(w);
    test::WebDriverSession& s = w->session();
    ASSERT_STEP(test::dismiss_welcome(s));
    ASSERT_STEP(test::open_settings_pane(s, "speed"));
    EXPECT_EQ(wait_text(s, lanes_marked), "0");
    ASSERT_STEP(test::click_on(s, "#lanes [data-lanes=\"8\"]"));
    EXPECT_EQ(wait_text(s, std::string(lanes_marked) + " === '8' && 'eight'"), "eight");
    const std::string saved = test::wait_file_until(config() / "settings.json", [](const std::string& t) {
      Result<json::Value> v = json::parse(t);
      const json::Value* lanes = v.ok() ? v->find("lanes") : nullptr;
      return lanes != nullptr && lanes->as_u64() == std::optional<uint64_t>(8);
    });
    EXPECT_FALSE(saved.empty());
    EXPECT_TRUE(w->screenshot("review-settings").ok());
    quit(*w);
  }
  // A start in the dark theme: the page follows it, and shows the kept choice.
  std::unique_ptr<DrivenWindow> dark = start({{"GTK_THEME", "Adwaita:dark"}});
  ASSERT_TRUE(dark);
  test::WebDriverSession& s = dark->session();
  Result<json::Value> scheme = s.execute("return matchMedia('(prefers-color-scheme: dark)').matches");
  ASSERT_TRUE(scheme.ok()) << scheme.error().text();
  EXPECT_EQ(scheme->as_bool(), true);
  EXPECT_TRUE(dark->screenshot("review-dark").ok());
  ASSERT_STEP(test::open_settings_pane(s, "speed"));
  EXPECT_EQ(wait_text(s, lanes_marked), "8");
  EXPECT_TRUE(dark->screenshot("review-settings-dark").ok());
  quit(*dark);
}

}  // namespace review_window
}  // namespace
}  // namespace tarlume
