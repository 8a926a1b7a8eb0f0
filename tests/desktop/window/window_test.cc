// The window under Xvfb: the probe page's report of what the page may do, the main
// window's visibility and size, the exit's work, and real starts through the set-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_write.h"
#include "tests/desktop/window/window_fixture.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

using test::Display;
using test::ScratchDir;
using test::WindowApp;
using test::mapped_windows;
using test::windows_when;

json::Value parse_or_fail(const std::string& text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(*v) : json::Value();
}

std::string text_of(const json::Value* v) { return v && v->as_string() ? *v->as_string() : "<none>"; }

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display_.name().empty()) GTEST_SKIP() << "Xvfb could not start";
  }
  Display display_;
  ScratchDir home_;
};

TEST_F(WindowTest, ProbePageKeepsToThePolicyAndTheBridge) {
  WindowApp app(display_.name(), home_, {{"TARLUME_TEST_START_PAGE", "probe/index.html"}});
  ASSERT_TRUE(app.started()) << app.failure();
  ASSERT_TRUE(app.lines().next_starting("ready"));
  std::optional<std::string> line = app.lines().next_starting("probe ");
  ASSERT_TRUE(line) << "no probe report";
  const json::Value report = parse_or_fail(line->substr(6));
  ASSERT_EQ(report.find("failed"), nullptr) << text_of(report.find("failed"));

  auto flag = [&](std::string_view key) {
    const json::Value* v = report.find(key);
    return v && v->as_bool() ? *v->as_bool() : std::optional<bool>();
  };
  // The page's own modules load; an inline script, a data: script and a remote one
  // do not run; a data: image shows and a remote one does not; a missing path fails.
  EXPECT_EQ(flag("helperLoaded"), true);
  EXPECT_EQ(flag("inlineRan"), false);
  EXPECT_EQ(flag("dataScriptRan"), false);
  EXPECT_EQ(flag("dataImage"), true);
  EXPECT_EQ(flag("remoteImage"), false);
  EXPECT_EQ(flag("missingModule"), false);
  // The policy itself refused the remote image and each script, not the network: the
  // other origin's script by its address.
  bool img_blocked = false, remote_script_blocked = false, inline_blocked = false;
  std::string seen;
  if (const json::Value::Array* vs = report.find("violations")->as_array()) {
    for (const json::Value& v : *vs) {
      const std::string directive = text_of(v.find("directive"));
      const std::string blocked = text_of(v.find("blocked"));
      seen += directive + " " + blocked + "; ";
      img_blocked |= directive == "img-src" && blocked == "http://127.0.0.1:9/remote.png";
      remote_script_blocked |= directive.starts_with("script-src") && blocked == "http://127.0.0.1:9/remote.js";
      inline_blocked |= directive.starts_with("script-src") && blocked == "inline";
    }
  }
  EXPECT_TRUE(img_blocked) << seen;
  EXPECT_TRUE(remote_script_blocked) << seen;
  EXPECT_TRUE(inline_blocked) << seen;

  // The global object offers the three operations and nothing else, and is frozen.
  const json::Value names = json::Value(json::Value::Array{"invoke", "listen", "onDragDropEvent"});
  EXPECT_EQ(*report.find("bridgeNames"), names);
  EXPECT_EQ(flag("bridgeFrozen"), true);

  // Several commands at once, some answered from another thread, each its own answer.
  const json::Value::Array* echoes = report.find("echoes")->as_array();
  ASSERT_NE(echoes, nullptr);
  ASSERT_EQ(echoes->size(), 8u);
  for (uint64_t i = 0; i < 8; ++i) {
    EXPECT_EQ((*echoes)[i].find("n")->as_u64(), i);
    EXPECT_EQ(text_of((*echoes)[i].find("text")), "é" + std::to_string(i));
  }
  // Rejections are plain strings, exactly the command's sentence.
  struct Rejection {
    std::string_view key;
    std::string text;
  };
  const Rejection rejections[] = {
      {"rejection", "That did not work."},
      {"unknown", "There is no command named no_such_command."},
  };
  for (const Rejection& r : rejections) {
    const json::Value* got = report.find(r.key);
    ASSERT_NE(got, nullptr) << r.key;
    EXPECT_EQ(got->find("ok")->as_bool(), false) << r.key;
    EXPECT_EQ(text_of(got->find("type")), "string") << r.key;
    EXPECT_EQ(text_of(got->find("e")), r.text) << r.key;
  }
  // invoke without arguments sends an empty object.
  EXPECT_EQ(report.find("noArgs")->find("ok")->as_bool(), true);
  // What page code posts past invoke is read strictly: all but the last are refused.
  const json::Value::Array* raw = report.find("rawBad")->as_array();
  ASSERT_NE(raw, nullptr);
  ASSERT_EQ(raw->size(), 6u);
  for (size_t i = 0; i + 1 < raw->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*raw)[i].find("ok")->as_bool(), false);
    EXPECT_EQ(text_of((*raw)[i].find("error")), "This command's arguments could not be read.");
  }
  EXPECT_EQ(raw->back().find("ok")->as_bool(), true);

  // The command table answers through the bridge as through dispatch_command: the
  // snapshot, a setting seen in the next one, and the decoder's sentence for an
  // argument of the wrong type, naming the command, the key and what it got.
  const json::Value* snapshot = report.find("snapshot");
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->find("ok")->as_bool(), true);
  for (const char* key : {"jobs", "offers", "settings"}) EXPECT_NE(snapshot->find("v")->find(key), nullptr) << key;
  EXPECT_EQ(*report.find("setParallel"), *json::parse(R"({"ok":true,"v":null})"));
  EXPECT_EQ(report.find("parallelAfter")->as_u64(), 3u);
  auto expect_argument_error = [](const json::Value* got, std::string_view what) {
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->find("ok")->as_bool(), false);
    EXPECT_EQ(text_of(got->find("type")), "string");
    const std::string e = text_of(got->find("e"));
    for (std::string_view piece : {std::string_view("set_parallel"), std::string_view("n"), what}) {
      EXPECT_NE(e.find(piece), std::string::npos) << e;
    }
  };
  expect_argument_error(report.find("wrongType"), "string");
  // All at once, each with its own answer: main-thread and task commands of the
  // table, a test command answered from another thread, an error and an unknown name.
  const json::Value::Array* together = report.find("together")->as_array();
  ASSERT_NE(together, nullptr);
  ASSERT_EQ(together->size(), 6u);
  EXPECT_EQ((*together)[0], *json::parse(R"({"ok":true,"v":null})"));
  EXPECT_EQ((*together)[1], *json::parse(R"({"ok":true,"v":null})"));  // no picker yet: none
  EXPECT_EQ((*together)[2], *json::parse(R"({"ok":true,"v":{"k":1}})"));
  expect_argument_error(&(*together)[3], "bool");
  EXPECT_EQ(text_of((*together)[4].find("e")), "There is no command named no_such_command.");
  EXPECT_EQ((*together)[5], *json::parse(R"({"ok":true,"v":"object"})"));

  // Another origin and a file (what a dropped file opens) are never shown, in this
  // view or a new one: the file refused by the engine, the origin by the view's policy.
  EXPECT_EQ(flag("windowOpen"), true);
  auto refused_has = [](const json::Value& list, std::string_view uri) {
    bool found = false;
    if (const json::Value::Array* a = list.as_array()) {
      for (const json::Value& u : *a) found |= text_of(&u) == uri;
    }
    return found;
  };
  EXPECT_TRUE(refused_has(*report.find("refused"), "https://example.invalid/elsewhere"));
  EXPECT_EQ(text_of(report.find("stillHere")), "/probe/index.html");

  // A load from native code, as the view makes for a file dropped on it, is refused
  // by the same policy.
  std::optional<std::string> here = app.command(R"({"cmd":"test_uri","args":{}})");
  ASSERT_TRUE(here);
  ASSERT_TRUE(app.command(R"({"cmd":"test_load","args":{"uri":"file:///etc/passwd"}})"));
  // Until the policy has answered, the view names the asked address as its own.
  bool load_refused = false;
  std::optional<std::string> now;
  test::wait_until([&] {
    std::optional<std::string> list = app.command(R"({"cmd":"test_refusals","args":{}})");
    now = app.command(R"({"cmd":"test_uri","args":{}})");
    load_refused = list && refused_has(*parse_or_fail(*list).find("value"), "file:///etc/passwd");
    return !list || (load_refused && now == here);
  }, std::chrono::milliseconds(test::kWindowWaitMs));
  EXPECT_TRUE(load_refused);
  EXPECT_EQ(now, here);

  ASSERT_TRUE(app.command(R"({"cmd":"test_exit","args":{"code":0}})"));
  EXPECT_EQ(app.wait(), 0);
}

// A page of another origin in the view gets the foreign-page refusal for what it posts,
// dispatched nowhere; back on the app's page, the bridge answers again.
TEST_F(WindowTest, BridgeAnswersOnlyWhileTheViewShowsTheAppsPage) {
  WindowApp app(display_.name(), home_);
  ASSERT_TRUE(app.started()) << app.failure();
  ASSERT_TRUE(app.lines().next_starting("ready"));
  const std::optional<std::string> start = app.command(R"({"cmd":"test_uri","args":{}})");
  ASSERT_TRUE(start);
  const std::string start_uri = text_of(parse_or_fail(*start).find("value"));
  ASSERT_TRUE(start_uri.starts_with("tarlume-app://localhost/")) << start_uri;

  // What it posts would be answered, and leave a probe line, if it were dispatched.
  const std::string html = R"(<script>window.hasObject = typeof window.__TARLUME__;
window.webkit.messageHandlers.tarlume.postMessage('{"cmd":"probe_done","args":{}}')
  .then((r) => { window.answer = r; }, (e) => { window.answer = "rejected " + e; });</script>)";
  std::string visit = R"({"cmd":"test_foreign","args":{"html":)";
  json::append_quoted(visit, html);
  visit += "}}";
  ASSERT_EQ(app.command(visit), R"({"ok":true,"value":null})");
  std::string answer = "null";
  for (int i = 0; i < 400 && answer == "null"; ++i) {
    std::optional<std::string> got = app.command(R"({"cmd":"test_eval","args":{"script":"window.answer"}})");
    ASSERT_TRUE(got);
    const json::Value v = parse_or_fail(*got);
    ASSERT_EQ(v.find("ok")->as_bool(), true) << *got;
    answer = v.find("value")->as_string() ? *v.find("value")->as_string() : "null";
  }
  EXPECT_EQ(answer, R"({"ok":false,"error":"Commands are open only to Tarlume Desktop's own page."})");
  EXPECT_EQ(app.command(R"({"cmd":"test_eval","args":{"script":"window.hasObject"}})"),
            R"({"ok":true,"value":"undefined"})");
  EXPECT_EQ(app.command(R"({"cmd":"test_uri","args":{}})"), R"({"ok":true,"value":"https://foreign.invalid/"})");

  // Back on the app's origin (the probe), which runs and reports through the bridge.
  ASSERT_TRUE(app.command(R"({"cmd":"test_load","args":{"uri":"tarlume-app://localhost/probe/index.html"}})"));
  std::optional<std::string> line = app.lines().next_starting("probe ");
  ASSERT_TRUE(line) << "no probe report";
  const json::Value report = parse_or_fail(line->substr(6));
  EXPECT_EQ(report.find("failed"), nullptr) << text_of(report.find("failed"));
  ASSERT_NE(report.find("echoes"), nullptr);
  EXPECT_EQ(report.find("echoes")->as_array()->size(), 8u);

  ASSERT_TRUE(app.command(R"({"cmd":"test_exit","args":{"code":0}})"));
  EXPECT_EQ(app.wait(), 0);
}

TEST_F(WindowTest, MainWindowIsHiddenUntilShownThenKeepsItsSizes) {
  WindowApp app(display_.name(), home_);
  ASSERT_TRUE(app.started()) << app.failure();
  ASSERT_TRUE(app.lines().next_starting("ready"));
  // A round trip through the loop: the window exists by now, and is not mapped.
  ASSERT_EQ(app.command(R"({"cmd":"echo","args":{}})"), R"({"ok":true,"value":{}})");
  EXPECT_TRUE(mapped_windows(display_.name()).empty());

  ASSERT_EQ(app.command(R"({"cmd":"test_show","args":{}})"), R"({"ok":true,"value":true})");
  EXPECT_EQ(windows_when(display_.name(), [](auto& w) { return w.size() == 1; }),
            std::vector<std::string>{"860x640"});

  ASSERT_TRUE(app.command(R"({"cmd":"test_resize","args":{"width":300,"height":200}})"));
  ASSERT_TRUE(app.command(R"({"cmd":"test_resize","args":{"width":1000,"height":700}})"));
  EXPECT_EQ(windows_when(display_.name(), [](auto& w) { return w.size() == 1 && w[0] == "1000x700"; }),
            std::vector<std::string>{"1000x700"});
  ASSERT_TRUE(app.command(R"({"cmd":"test_resize","args":{"width":300,"height":200}})"));
  EXPECT_EQ(windows_when(display_.name(), [](auto& w) { return w.size() == 1 && w[0] != "1000x700"; }),
            std::vector<std::string>{"600x480"});

  ASSERT_TRUE(app.command(R"({"cmd":"test_exit","args":{"code":0}})"));
  EXPECT_EQ(app.wait(), 0);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The exit stops the jobs and raises the sync flag when they are registered, skips
// each when not, and ends with the stored status while a released thread still waits.
TEST_F(WindowTest, ExitRunsWhatIsRegisteredAndEndsWithTheStoredStatus) {
  {
    WindowApp app(display_.name(), home_);
    ASSERT_TRUE(app.started()) << app.failure();
    ASSERT_TRUE(app.lines().next_starting("ready"));
    EXPECT_EQ(app.command(R"({"cmd":"test_job","args":{}})"), R"({"ok":true,"value":true})");
    EXPECT_EQ(app.command(R"({"cmd":"test_sync_flag","args":{}})"), R"({"ok":true,"value":true})");
    // A second registration of the same type is dropped.
    EXPECT_EQ(app.command(R"({"cmd":"test_sync_flag","args":{}})"), R"({"ok":true,"value":false})");
    EXPECT_EQ(app.command(R"({"cmd":"test_hold_thread","args":{}})"), R"({"ok":true,"value":true})");
    ASSERT_TRUE(app.command(R"({"cmd":"test_exit","args":{"code":7}})"));
    EXPECT_EQ(app.lines().next_starting("exit "), "exit jobs=1 sync=1");
    EXPECT_EQ(app.wait(), 7);
    const std::string saved = read_file(home_.path() / ".config" / "com.tarlume.desktop" / "transfers.json");
    EXPECT_NE(saved.find("\"paused\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("Tarlume Desktop was closed while this was copying."), std::string::npos) << saved;
  }
  {
    WindowApp app(display_.name(), home_, {{"TARLUME_TEST_NO_APP_STATE", "1"}});
    ASSERT_TRUE(app.started()) << app.failure();
    ASSERT_TRUE(app.lines().next_starting("ready"));
    EXPECT_EQ(app.command(R"({"cmd":"test_hold_thread","args":{}})"), R"({"ok":true,"value":true})");
    ASSERT_TRUE(app.command(R"({"cmd":"test_exit","args":{"code":3}})"));
    EXPECT_EQ(app.lines().next_starting("exit "), "exit jobs=0 sync=0");
    EXPECT_EQ(app.wait(), 3);
  }
}

// Command lines that are not {command text, arguments object} get the argument error,
// an unknown name the unknown-command error.
TEST_F(WindowTest, CommandLinesAreReadStrictly) {
  WindowApp app(display_.name(), home_);
  ASSERT_TRUE(app.started()) << app.failure();
  ASSERT_TRUE(app.lines().next_starting("ready"));
  const std::string bad = R"({"ok":false,"error":"This command's arguments could not be read."})";
  EXPECT_EQ(app.command(R"({"cmd":"echo"})"), bad);
  EXPECT_EQ(app.command(R"({"cmd":"echo","args":null})"), bad);
  EXPECT_EQ(app.command(R"([1,2])"), bad);
  EXPECT_EQ(app.command(R"({"cmd":"sideways","args":{}})"),
            R"({"ok":false,"error":"There is no command named sideways."})");
  ASSERT_TRUE(app.command(R"({"cmd":"test_exit","args":{"code":0}})"));
  EXPECT_EQ(app.wait(), 0);
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The names of the program's threads, as /proc/<pid>/task/*/comm gives them.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out.push_back(name);
  }
  return out;
}

// The program's own set-up in the test's HOME: with --background nothing is mapped, the
// sync thread runs, the configuration folder and its sync folder are private with
// state.db in it, and the exit finds the state and the sync bridge registered.
TEST_F(WindowTest, RealStartInTheBackgroundMakesTheSyncSideAndShowsNothing) {
  WindowApp app(display_.name(), home_, {{"TARLUME_TEST_SETUP_APP", "1"}}, {"--background"});
  ASSERT_TRUE(app.started()) << app.failure();
  ASSERT_TRUE(app.lines().next_starting("ready"));
  ASSERT_EQ(app.command(R"({"cmd":"echo","args":{}})"), R"({"ok":true,"value":{}})");
  EXPECT_TRUE(mapped_windows(display_.name()).empty());
  // The thread names itself once it runs: looked for again after each round trip.
  bool sync_thread = false;
  for (int i = 0; i < 400 && !sync_thread; ++i) {
    const std::vector<std::string> names = thread_names(app.pid());
    sync_thread = std::find(names.begin(), names.end(), "tarlume-sync-bg") != names.end();
    if (!sync_thread) {
      ASSERT_TRUE(app.command(R"({"cmd":"echo","args":{}})"));
    }
  }
  EXPECT_TRUE(sync_thread);
  const std::filesystem::path config = home_.path() / ".config" / "com.tarlume.desktop";
  EXPECT_EQ(mode_of(config), 0700u);
  EXPECT_EQ(mode_of(config / "sync"), 0700u);
  EXPECT_TRUE(std::filesystem::is_regular_file(config / "sync" / "state.db"));
  ASSERT_TRUE(app.command(R"({"cmd":"test_exit","args":{"code":0}})"));
  EXPECT_EQ(app.lines().next_starting("exit "), "exit jobs=1 sync=1");
  EXPECT_EQ(app.wait(), 0);
}

TEST_F(WindowTest, RealStartShowsTheMainWindow) {
  WindowApp app(display_.name(), home_, {{"TARLUME_TEST_SETUP_APP", "1"}});
  ASSERT_TRUE(app.started()) << app.failure();
  ASSERT_TRUE(app.lines().next_starting("ready"));
  EXPECT_EQ(windows_when(display_.name(), [](auto& w) { return w.size() == 1; }),
            std::vector<std::string>{"860x640"});
  ASSERT_TRUE(app.command(R"({"cmd":"test_exit","args":{"code":0}})"));
  EXPECT_EQ(app.wait(), 0);
}

}  // namespace
}  // namespace tarlume
