// Real starts through the program's own set-up, each in a temporary home: a step that
// fails on the way is reported on standard error and the start goes on; the links a
// start comes with make their offers while a background start stays hidden; the page's
// quit during a download pauses it and tells the server once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "engine/ticket/ticket.h"
#include "tests/desktop/window/window_fixture.h"
#include "tests/desktop/window/window_peers.h"
#include "tests/support/loopback_port.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::Display;
using test::ScratchDir;
using test::WindowApp;
using test::mapped_windows;
using test::windows_when;

constexpr const char* kConfig = ".config/com.tarlume.desktop";
constexpr const char* kAutostartEntry = ".config/autostart/com.tarlume.desktop.desktop";
constexpr const char* kLinkEntry = ".local/share/applications/com.tarlume.desktop.desktop";

// A program started through its real set-up, its standard error kept in a file.
struct CapturedStart {
  test::StderrCapture err;
  std::optional<WindowApp> app;

  CapturedStart(const Display& display, const ScratchDir& home, const std::vector<std::string>& args = {}) {
    app.emplace(display.name(), home, std::vector<std::pair<std::string, std::string>>{{"TARLUME_TEST_SETUP_APP", "1"}},
                args);
    (void)err.text();  // the test's own standard error back; the program keeps the file
  }
};

// The snapshot command's value, through the program's command channel.
json::Value snapshot(WindowApp& app) {
  const std::optional<std::string> answer = app.command(R"({"cmd":"snapshot","args":{}})");
  if (!answer) return json::Value();
  Result<json::Value> v = json::parse(*answer);
  if (!v.ok() || v->find("value") == nullptr) {
    ADD_FAILURE() << *answer;
    return json::Value();
  }
  return *v->find("value");
}

// The offers' file names, in order.
std::vector<std::string> offered_names(const json::Value& view) {
  std::vector<std::string> out;
  const json::Value* offers = view.find("offers");
  if (offers == nullptr || offers->as_array() == nullptr) return out;
  for (const json::Value& offer : *offers->as_array()) {
    const json::Value* ticket = offer.find("ticket");
    const json::Value* name = ticket != nullptr ? ticket->find("fileName") : nullptr;
    out.push_back(name != nullptr && name->as_string() != nullptr ? *name->as_string() : "<no name>");
  }
  return out;
}

class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display_.name().empty()) GTEST_SKIP() << "Xvfb could not start";
  }
  Display display_;
};

// A regular file where a folder must be made: root cannot write there either, so the
// step fails as it would in a read-only folder of a user's.
TEST_F(StartUpTest, FailedStepIsReportedAndTheStartGoesOn) {
  struct Case {
    const char* blocked;  // below the home
    const char* line;     // the start of the report on standard error
    const char* made;     // a file a step after or before it still makes
  };
  const Case cases[] = {
      {".config/autostart", "tarlume-desktop: Could not change whether Tarlume Desktop starts when you sign in: ",
       kLinkEntry},
      {".local/share/applications", "tarlume-desktop: could not register tarlume:// links: ", kAutostartEntry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked);
    ScratchDir home;
    fs::create_directories((home.path() / c.blocked).parent_path());
    std::ofstream(home.path() / c.blocked) << "not a folder\n";
    CapturedStart start(display_, home);
    WindowApp& app = *start.app;
    ASSERT_TRUE(app.started()) << app.failure();
    ASSERT_TRUE(app.lines().next_starting("ready"));
    // The step after the last one: the window is shown.
    EXPECT_EQ(windows_when(display_.name(), [](auto& w) { return w.size() == 1; }),
              std::vector<std::string>{"860x640"});
    EXPECT_TRUE(fs::is_regular_file(home.path() / c.made));
    EXPECT_TRUE(fs::is_regular_file(home.path() / kConfig / "sync" / "state.db"));

    // Set-up wrote its line before "ready"; one line, with the system's reason.
    const std::string err = start.err.text();
    const size_t at = err.find(c.line);
    ASSERT_NE(at, std::string::npos) << err;
    const size_t end = err.find('\n', at);
    ASSERT_NE(end, std::string::npos) << err;
    EXPECT_GT(end, at + std::string_view(c.line).size()) << "no reason given: " << err;
    EXPECT_EQ(err.find(c.line, end), std::string::npos) << err;
    EXPECT_EQ(err.find("tarlume-desktop: ", end), std::string::npos) << "another report: " << err;

    ASSERT_TRUE(app.command(R"({"cmd":"test_exit","args":{"code":0}})"));
    EXPECT_EQ(app.wait(), 0);
  }
}

// A download link of a loopback server that nothing listens on: the version check the
// router starts for it fails, which is silent.
std::string loopback_link(uint16_t port, const std::string& name) {
  Ticket t;
  t.v = 1;
  t.h = "127.0.0.1";
  t.w = port;
  t.p = port;
  t.i = {1};
  t.s = "secret-" + name;
  t.d = "download";
  t.n = name;
  t.b = 4096;
  return "tarlume://ticket/" + canonical_ticket_text(t);
}

// Upper case in the scheme only: the ticket's base64 is case-sensitive.
std::string quoted_capitals(const std::string& link) { return "\"TARLUME://" + link.substr(10) + "\""; }

TEST_F(StartUpTest, BackgroundStartMakesTheOfferOfItsLinkAndStaysHidden) {
  Result<uint16_t> port = test::free_loopback_port();
  ASSERT_TRUE(port.ok());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> offered;
  };
  const std::string a = loopback_link(*port, "a.bin"), b = loopback_link(*port, "b.bin");
  const Case cases[] = {
      {"a link", {"--background", a}, {"a.bin"}},
      // Quoted and in capitals it qualifies, and is handed on with its quotes; of two
      // such arguments only the first. (A bare link argument is also one of the link
      // handler's current links, routed by that step as well.)
      {"two quoted links in capitals", {quoted_capitals(a), "--background", quoted_capitals(b)}, {"a.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir home;
    CapturedStart start(display_, home, c.args);
    WindowApp& app = *start.app;
    ASSERT_TRUE(app.started()) << app.failure();
    ASSERT_TRUE(app.lines().next_starting("ready"));
    const json::Value view = snapshot(app);
    EXPECT_EQ(offered_names(view), c.offered);
    ASSERT_NE(view.find("notice"), nullptr);
    EXPECT_TRUE(view.find("notice")->is_null()) << start.err.text();
    // A round trip more for the window to have been mapped, had it been shown.
    ASSERT_TRUE(app.command(R"({"cmd":"echo","args":{}})"));
    EXPECT_TRUE(mapped_windows(display_.name()).empty());
    ASSERT_TRUE(app.command(R"({"cmd":"test_exit","args":{"code":0}})"));
    EXPECT_EQ(app.wait(), 0);
  }
}

std::string text_in(const json::Value* v) { return v != nullptr && v->as_string() != nullptr ? *v->as_string() : ""; }

// The first job of a snapshot, or null.
const json::Value* first_job(const json::Value& view) {
  const json::Value* jobs = view.find("jobs");
  if (jobs == nullptr || jobs->as_array() == nullptr || jobs->as_array()->empty()) return nullptr;
  return &jobs->as_array()->front();
}

TEST_F(StartUpTest, QuitDuringADownloadPausesItAndTellsTheServerOnce) {
  ScratchDir home;
  // Slow enough that the download still runs when the quit comes.
  auto peers = test::WindowPeers::start(home, {.size = 64 * test::MiB, .rate = 1e6});
  ASSERT_TRUE(peers.ok()) << peers.error().text();
  // Tarlume UDP chosen in Settings: the session's pace holds the download back, where
  // the HTTPS side, which the worker trusts as the window does, would carry it at once.
  test::write_text(test::window_config_dir(home) / "settings.json", R"({"transport":"udp"})");
  WindowApp app(display_.name(), home, test::real_setup_env(), {"--background", (*peers)->link()});
  ASSERT_TRUE(app.started()) << app.failure();
  ASSERT_TRUE(app.lines().next_starting("ready"));
  const json::Value offered = snapshot(app);
  const json::Value* offers = offered.find("offers");
  ASSERT_TRUE(offers != nullptr && offers->as_array() != nullptr && offers->as_array()->size() == 1)
      << text_in(offered.find("notice"));
  const std::optional<uint64_t> offer = offers->as_array()->front().find("id")->as_u64();
  ASSERT_TRUE(offer);
  EXPECT_TRUE(mapped_windows(display_.name()).empty());  // the peer's link shows nothing in the background
  ASSERT_EQ(app.command(R"({"cmd":"start","args":{"offer":)" + std::to_string(*offer) + "}}"),
            R"({"ok":true,"value":null})");
  // Running, with bytes on the way.
  std::string state;
  ASSERT_TRUE(test::wait_until([&] {
    const json::Value view = snapshot(app);
    const json::Value* job = first_job(view);
    state = job != nullptr ? text_in(job->find("state")) : "";
    const json::Value* done = job != nullptr ? job->find("done") : nullptr;
    return state == "running" && done != nullptr && done->as_u64().value_or(0) > 0;
  }, std::chrono::seconds(120))) << "the job is " << state;

  // The page's quit: its answer may not come back before the process ends.
  const std::string quit = "{\"cmd\":\"quit\",\"args\":{}}\n";
  ASSERT_EQ(::write(app.child().stdin_fd.get(), quit.data(), quit.size()), static_cast<ssize_t>(quit.size()));
  EXPECT_EQ(app.lines().next_starting("exit "), "exit jobs=1 sync=1");
  EXPECT_EQ(app.wait(), 0);

  EXPECT_EQ((*peers)->quit_left_paused(home), "");
}

}  // namespace
}  // namespace tarlume
