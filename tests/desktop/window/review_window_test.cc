// The client used as a user's desktop uses it, in the test build under Xvfb with its
// own session bus and a home of its own, driven only through its window, the desktop's
// tools and loopback peers: a start in the background with its tray item, whose menu
// shows the window; the single-instance guard and the link scheme's registration; a
// link the desktop opens becoming an offer card; a setting changed in Settings kept
// across a restart; and the dark scheme; a receive page's link sending two chosen files
// to its receipt; and Quit in Settings during a download, which asks first and pauses it.
// Screenshots are kept as artifacts.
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
#include "tests/desktop/window/page_waits.h"
#include "tests/desktop/window/tray_watcher.h"
#include "tests/desktop/window/window_peers.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/receive_page_api.h"
#include "tests/support/files.h"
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
                                      std::vector<std::string> args = {}, fs::path exit_status = {}) {
    test::DrivenWindowOptions options;
    options.args = std::move(args);
    options.exit_status = std::move(exit_status);
    Result<std::unique_ptr<DrivenWindow>> w = DrivenWindow::start(display_.name(), home_, env(std::move(more)), options);
    EXPECT_TRUE(w.ok()) << w.error().text();
    return w.ok() ? std::move(*w) : nullptr;
  }
  // The jobs of the program's snapshot, for a failure to show where they stood.
  static std::string jobs_text(DrivenWindow& w) {
    Result<json::Value> jobs = test::wait_in_page(w, "window.__TARLUME__.invoke('snapshot').then((s) => s.jobs)");
    return jobs.ok() ? test::page_json_text(*jobs) : jobs.error().text();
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
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // On a small machine under AddressSanitizer the tray library has been seen to ask
  // for its watcher's proxy on a session bus connection it did not have yet (a GIO
  // critical), and then never register; the release run drives this start.
  GTEST_SKIP() << "the tray library's bus race under AddressSanitizer on a small machine";
#endif
#endif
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

// A portal's receive page that scans what it takes in.
constexpr const char* kScanningPage =
    R"({"submissionId":"sub-7","name":"Audit scans","message":"Both halves, please.","ownerName":"Mara Lind",)"
    R"("limits":"Up to 4 files, 100 MB in all.","maxFiles":4,"maxBytesPerSubmission":100000000,"scanning":true})";

// A file of the page's receipt: its path there, the local file it came from, and the
// scan's word for it (empty: none yet).
struct ReceiptFile {
  std::string path;
  fs::path local;
  std::string scan;
};

// The page's receipt of `files`, the scan `state` ("scanning", "clean").
std::string receipt_json(const std::vector<ReceiptFile>& files, std::string_view state) {
  std::string out;
  json::Writer w(out);
  uint64_t bytes = 0;
  w.begin_object().field("submissionId", "sub-7").key("files").begin_array();
  for (const ReceiptFile& f : files) {
    const uint64_t size = fs::file_size(f.local);
    bytes += size;
    w.begin_object().field("path", f.path).field("bytes", size).field("checksum", test::b3sum_file(f.local).value_or(""));
    if (!f.scan.empty()) w.field("scanResult", f.scan);
    w.end_object();
  }
  w.end_array().field("bytes", bytes).field("scanState", state).end_object();
  (void)w.finish();
  return out;
}

TEST_F(ReviewWindowTest, AReceivePageLinkSendsTwoChosenFilesAndTheHistoryShowsTheirCheckedReceipt) {
#if defined(__SANITIZE_THREAD__)
  // As the live downloads: too slow under this sanitizer to get going within the
  // page's waits; release and AddressSanitizer runs drive it.
  GTEST_SKIP() << "a live upload through the window is too slow under ThreadSanitizer";
#endif
  Result<std::unique_ptr<test::WindowPeers>> peers =
      test::WindowPeers::start(home_, {.name = "Audit", .receive_page = kScanningPage});
  ASSERT_TRUE(peers.ok()) << peers.error().text();
  testpeer::ReceivePageApi& page = *(*peers)->server().receive();
  const fs::path scans = home_.path() / "Scans";
  fs::create_directories(scans);
  std::vector<ReceiptFile> files = {{"audit-1.pdf", scans / "audit-1.pdf", ""}, {"audit-2.pdf", scans / "audit-2.pdf", ""}};
  ASSERT_TRUE(test::write_random_file(files[0].local, 16 * test::MiB, 71));
  ASSERT_TRUE(test::write_random_file(files[1].local, 8 * test::MiB, 72));
  // The server has the files and starts its scan; the first status poll finds it clean.
  page.finish().set({{200, receipt_json(files, "scanning")}});
  for (ReceiptFile& f : files) f.scan = "clean";
  page.status().set({{200, R"({"state":"delivered","via":"desktop","receipt":)" + receipt_json(files, "clean") + "}"}});
  const fs::path pickers = home_.path() / "pickers";
  test::write_text(pickers, test::page_json_text(json::Value(json::Value::Array{
                                json::Value(files[0].local.string()), json::Value(files[1].local.string())})) +
                                "\n");
  // Tarlume UDP, whose lanes the card shows (under Automatic they wait for the choice),
  // and a speed limit that keeps the send going for a few seconds, long enough to see
  // its card.
  test::write_text(config() / "settings.json", R"({"transport":"udp","speedLimitMbps":24})");

  std::unique_ptr<DrivenWindow> w = start({{"TARLUME_TEST_PICKERS", pickers.string()}});
  ASSERT_TRUE(w);
  test::WebDriverSession& s = w->session();
  ASSERT_STEP(test::dismiss_welcome(s));
  ASSERT_EQ(run_dropping({"gio", "open", (*peers)->receive_link("audit-7")}), 0);

  Result<json::Value> offer = test::wait_in_page(
      *w, "window.__TARLUME__.invoke('snapshot').then((s) => (s.offers || [])"
          ".find((o) => o.receive && o.receive.stage === 'ready') || null)");
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  const std::string key = "offer-" + std::to_string(test::u64_of(*offer, "id"));
  const std::string card = "#offers article.offer.receive[aria-label=\"Send files to Mara Lind\"]";
  const std::string send = "[data-key=\"" + key + "-start\"]";
  {
    SCOPED_TRACE("the ready card");
    // The page's own words, and Send held back while nothing is chosen.
    EXPECT_EQ(wait_text(s, "(() => { const c = document.querySelector('" + card + "'); const b = c && c.querySelector('" +
                               send + "'); return b && b.disabled && [...c.querySelectorAll('.send-name, .send-message,"
                               " .facts li')].map((e) => e.textContent).join(' | '); })()"),
              "Audit scans | Both halves, please. | Up to 4 files, 100 MB in all. | Files are checked for viruses before"
              " they are delivered.");
    const std::vector<testpeer::ScriptedRequest> redeemed = page.redeem().seen();
    ASSERT_EQ(redeemed.size(), 1u);
    EXPECT_EQ(redeemed[0].body, R"({"code":"audit-7"})");
    ASSERT_STEP(test::click_on(s, "[data-key=\"" + key + "-files\"]"));
    EXPECT_EQ(wait_text(s, "(() => { const b = document.querySelector('" + send + "'); const c = document.querySelector('" +
                               card + "'); return b && !b.disabled && `${c.querySelector('.picked-head span').textContent}"
                               " | ${[...c.querySelectorAll('.picked-item .name')].map((e) => e.textContent)} | "
                               "${b.textContent}`; })()"),
              "2 items \u00b7 2 files \u00b7 25.2 MB | audit-1.pdf,audit-2.pdf | Send to Mara Lind");
    EXPECT_TRUE(w->screenshot("review-receive-ready").ok());
  }

  ASSERT_STEP(test::click_on(s, send));
  Result<json::Value> running = test::wait_in_page(
      *w, "window.__TARLUME__.invoke('snapshot').then((s) => (s.jobs || [])"
          ".find((j) => j.receive && j.state === 'running' && j.done > 0 && j.lanesRunning > 0) || null)");
  ASSERT_TRUE(running.ok()) << running.error().text();
  const uint64_t id = test::u64_of(*running, "id");
  const std::string job = "[data-key=\"job-" + std::to_string(id) + "\"]";
  {
    SCOPED_TRACE("the running card");
    EXPECT_NE(wait_text(s, "(() => { const c = document.querySelector('#active " + job +
                               "'); const n = c && c.querySelector('.lanes-count'); return n && n.textContent; })()"),
              "");
    EXPECT_TRUE(w->screenshot("review-receive-sending").ok());
    // The ticket was asked for exactly the chosen files, with the page's token.
    const std::vector<testpeer::ScriptedRequest> asked = page.ticket().seen();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].token, page.token());
    EXPECT_EQ(asked[0].body,
              R"({"files":[{"path":"audit-1.pdf","bytes":16777216},{"path":"audit-2.pdf","bytes":8388608}]})");
  }

  {
    SCOPED_TRACE("delivered, scanned and in the history");
    Result<json::Value> ended = test::wait_in_page(
        *w, test::job_where(id, "j.state === 'failed' || j.state === 'cancelled' || (j.receive && j.receive.stage === 'done')"));
    ASSERT_TRUE(ended.ok()) << ended.error().text();
    ASSERT_EQ(test::text_of(*ended, "state"), "done") << test::page_json_text(*ended);
    EXPECT_TRUE(ended->find("message") == nullptr || ended->find("message")->is_null()) << test::page_json_text(*ended);
    const json::Value* receipt = ended->find("receive") != nullptr ? ended->find("receive")->find("receipt") : nullptr;
    ASSERT_TRUE(receipt != nullptr && !receipt->is_null()) << test::page_json_text(*ended);
    EXPECT_EQ(test::text_of(*receipt, "scanState"), "clean");
    EXPECT_EQ(page.finish().seen().size(), 1u);
    ASSERT_GE(page.status().seen().size(), 1u);
    EXPECT_EQ(page.status().seen()[0].token, page.token());
    // The session took the whole packed send and kept it.
    const std::vector<testpeer::ReceiveOutcome> receives = (*peers)->receives();
    ASSERT_FALSE(receives.empty());
    EXPECT_TRUE(receives.back().committed) << receives.back().status;
    EXPECT_EQ(receives.back().bytes, test::u64_of(*ended, "done"));

    const std::string row = "#history " + job;
    EXPECT_EQ(wait_text(s, "(() => { const b = document.querySelector('" + row + " .badge'); return b && b.textContent; })()"),
              "Delivered");
    EXPECT_TRUE(w->screenshot("review-receive-history").ok());
    // A row shows its buttons while pointed at or focused: a click on it focuses it.
    ASSERT_STEP(test::click_on(s, row + " .hrow-main"));
    ASSERT_STEP(test::click_when_shown(s, row + " [data-key=\"job-" + std::to_string(id) + "-expand\"]"));
    const std::string status = wait_text(
        s, "(() => { const c = document.querySelector('" + row + ".card .status'); return c && c.textContent; })()");
    EXPECT_TRUE(status.starts_with("Delivered and checked \u00b7 2 files \u00b7 ")) << status;
    ASSERT_STEP(test::click_when_shown(s, "[data-key=\"job-" + std::to_string(id) + "-files\"]"));
    EXPECT_EQ(wait_text(s, "(() => { const r = [...document.querySelectorAll('" + row +
                               " .receipt-row')]; return r.length === 2 && r.map((e) => [...e.children]"
                               ".map((c) => c.textContent).join(' ')).join(' | '); })()"),
              "audit-1.pdf 16.8 MB \u00b7 Checked BLAKE3 " + test::b3sum_file(files[0].local).value_or("?") +
                  " | audit-2.pdf 8.4 MB \u00b7 Checked BLAKE3 " + test::b3sum_file(files[1].local).value_or("?"));
    EXPECT_TRUE(w->screenshot("review-receive-receipt").ok());
  }
  quit(*w);
}

// A page's server that grants, for Send, a one-file download named like the chosen file:
// the program refuses it with the ticket API's sentence, the card is ready again, no job
// is made and the chosen file keeps its bytes.
TEST_F(ReviewWindowTest, AReceivePageGrantingADownloadOfTheChosenFileIsRefused) {
  Result<std::unique_ptr<test::WindowPeers>> peers =
      test::WindowPeers::start(home_, {.name = "Audit", .receive_page = kScanningPage});
  ASSERT_TRUE(peers.ok()) << peers.error().text();
  testpeer::ReceivePageApi& page = *(*peers)->server().receive();
  const fs::path report = home_.path() / "Documents" / "report.pdf";
  fs::create_directories(report.parent_path());
  ASSERT_TRUE(test::write_random_file(report, 64 * 1024, 73));
  const std::optional<std::string> before = test::b3sum_file(report);
  std::string served = (*peers)->server().ticket();
  served.erase(0, std::string_view("tarlume://ticket/").size());
  Result<Ticket> hostile = Ticket::parse(served);
  ASSERT_TRUE(hostile.ok()) << hostile.error().text();
  hostile->v = 1;
  hostile->d = "download";
  hostile->n = "report.pdf";
  page.ticket().set({{200, R"({"ticketId":"t-9","ticket":")" + canonical_ticket_text(*hostile) +
                               R"(","expiresAt":"2099-12-31T00:00:00Z"})"}});
  const fs::path pickers = home_.path() / "pickers";
  test::write_text(pickers, test::page_json_text(json::Value(json::Value::Array{json::Value(report.string())})) + "\n");

  std::unique_ptr<DrivenWindow> w = start({{"TARLUME_TEST_PICKERS", pickers.string()}});
  ASSERT_TRUE(w);
  test::WebDriverSession& s = w->session();
  ASSERT_STEP(test::dismiss_welcome(s));
  ASSERT_EQ(run_dropping({"gio", "open", (*peers)->receive_link("audit-8")}), 0);
  Result<json::Value> offer = test::wait_in_page(
      *w, "window.__TARLUME__.invoke('snapshot').then((s) => (s.offers || [])"
          ".find((o) => o.receive && o.receive.stage === 'ready') || null)");
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  const std::string key = "offer-" + std::to_string(test::u64_of(*offer, "id"));
  ASSERT_STEP(test::click_on(s, "[data-key=\"" + key + "-files\"]"));
  const std::string send = "[data-key=\"" + key + "-start\"]";
  EXPECT_EQ(wait_text(s, "(() => { const b = document.querySelector('" + send + "'); return b && !b.disabled && 'ready'; })()"),
            "ready");
  ASSERT_STEP(test::click_on(s, send));
  Result<json::Value> refused = test::wait_in_page(
      *w, "window.__TARLUME__.invoke('snapshot').then((s) => s.notice && (s.offers || []).find((o) => o.receive && "
          "o.receive.stage === 'ready') ? {notice: s.notice, jobs: (s.jobs || []).length} : null)");
  ASSERT_TRUE(refused.ok()) << refused.error().text();
  EXPECT_TRUE(test::text_of(*refused, "notice").ends_with(" answered in a way this version does not understand"))
      << test::page_json_text(*refused);
  EXPECT_EQ(test::u64_of(*refused, "jobs"), 0u);
  EXPECT_EQ(page.ticket().seen().size(), 1u);
  EXPECT_EQ(test::b3sum_file(report), before);
  quit(*w);
}

TEST_F(ReviewWindowTest, QuitInSettingsDuringADownloadAsksAndPauseAndQuitPausesItWithOneStopNotice) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a live download through the window is too slow under ThreadSanitizer";
#endif
  // Slow enough that the download still runs when the quit comes.
  Result<std::unique_ptr<test::WindowPeers>> peers = test::WindowPeers::start(home_, {.size = 64 * test::MiB, .rate = 1e6});
  ASSERT_TRUE(peers.ok()) << peers.error().text();
  // Tarlume UDP alone, at the peer's rate: under Automatic, HTTPS lanes join a file of
  // this size beside it and, on a loaded machine, finish it before the quit comes.
  test::write_text(config() / "settings.json", R"({"transport":"udp"})");
  const fs::path status = home_.path() / "exit-status";
  std::unique_ptr<DrivenWindow> w = start({}, {}, status);
  ASSERT_TRUE(w);
  test::WebDriverSession& s = w->session();
  ASSERT_STEP(test::dismiss_welcome(s));
  ASSERT_STEP(test::paste_link(s, (*peers)->link()));
  Result<json::Value> offer =
      test::wait_in_page(*w, "window.__TARLUME__.invoke('snapshot').then((s) => (s.offers || [])[0] || null)");
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  ASSERT_STEP(test::click_when_shown(s, "[data-key=\"offer-" + std::to_string(test::u64_of(*offer, "id")) + "-start\"]"));
  Result<json::Value> moving = test::wait_in_page(*w, "window.__TARLUME__.invoke('snapshot').then((s) => (s.jobs || [])"
                                     ".find((j) => j.state === 'running' && j.done > 0) || null)");
  ASSERT_TRUE(moving.ok()) << moving.error().text() << "\n" << jobs_text(*w);

  ASSERT_STEP(test::open_settings_pane(s, "general"));
  ASSERT_STEP(test::click_on(s, "#quit-app"));
  EXPECT_EQ(wait_text(s, "!document.getElementById('quit').hidden && document.getElementById('quit-text').textContent"),
            "One transfer is still running or waiting its turn. If you quit, it pauses and you can continue it later"
            " with a new link.");
  EXPECT_TRUE(w->screenshot("review-quit-from-settings").ok());
  // The program may end before the click's answer comes back: its exit report tells.
  (void)test::click_on(s, "#quit-go");
  EXPECT_EQ(w->lines().next_starting("exit "), "exit jobs=1 sync=1");
  EXPECT_EQ(test::wait_file(status), "0\n");

  EXPECT_EQ((*peers)->quit_left_paused(home_), "");
}

}  // namespace review_window
}  // namespace
}  // namespace tarlume
