// The window's life around the page, in the test program under Xvfb with services of
// the test's own on the session bus: the close that hides with one notice, the tray
// item and its menu, events that reach the page (coalesced, never older, intact), the
// pickers, the opener and the autostart entry as the desktop launches it.
#include <gio/gio.h>
#include <unistd.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/desktop/window/bus_service.h"
#include "tests/desktop/window/file_wait.h"
#include "tests/desktop/window/tray_watcher.h"
#include "tests/desktop/window/window_fixture.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::BusCall;
using test::BusService;
using test::Display;
using test::ScratchDir;
using test::WindowApp;
using test::wait_file;
using test::mapped_windows;
using test::windows_when;

// Both texts are compared whole with what the program sends to Notify, so a changed word, space or
// full stop in the program's notice must be changed here too.
constexpr const char* kTitle = "Tarlume Desktop is still running";
constexpr const char* kBody =
    "It keeps working in the background. Open Tarlume Desktop again to bring its window back. To quit, use Quit "
    "under Settings.";

const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
</interface></node>)";

// ShowItems takes an array of addresses and then one string. The recorded call lists them flat:
// for one file, its address followed by the last string.
const char* kFileManagerXml = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)";

// A file that cannot be opened reads as "", the same as an empty one. The caller's JSON parse is
// then what reports it.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Bad JSON is recorded as a test failure with the text shown, but the helper still returns a
// default value, so the caller goes on and must check what it looks up.
json::Value parse_or_null(const std::string& text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(*v) : json::Value();
}

// The probe page's record, asked for and read from its report line.
json::Value page_report(WindowApp& app) {
  // The command's own answer only says that the report was asked for. The report comes on a
  // separate output line starting with "probe ", and the 6 characters of that prefix are cut off
  // before parsing: "probe {"ready":true}" leaves "{"ready":true}".
  EXPECT_EQ(app.command(R"({"cmd":"test_report","args":{}})"), R"({"ok":true,"value":null})");
  std::optional<std::string> line = app.lines().next_starting("probe ");
  EXPECT_TRUE(line);
  return line ? parse_or_null(line->substr(6)) : json::Value();
}

std::string value_text(const json::Value* v) { return v && v->as_string() ? *v->as_string() : "<none>"; }

// Runs one program at a time on a display and in a home of the test's own. A test starts the
// program, drives it with JSON commands and ends it with quit(); a second start in the same test
// finds the files the first one left in home_. Members are destroyed in reverse order, so app_
// goes before the home and the display it uses.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display_.name().empty()) GTEST_SKIP() << "Xvfb could not start";
  }
  // Returns once the program has printed "ready". Failures here do not stop the test. The
  // reference is good until quit() or the next start, both of which destroy the program object it
  // points to.
  WindowApp& start(std::vector<std::pair<std::string, std::string>> env = {}) {
    app_.emplace(display_.name(), home_, std::move(env));
    EXPECT_TRUE(app_->started()) << app_->failure();
    EXPECT_TRUE(app_->lines().next_starting("ready"));
    return *app_;
  }
  // Starts on the probe page, which page_report() needs. The page's first "probe " line is taken
  // here; left unread, it would be mistaken for the first report.
  WindowApp& start_probe(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("TARLUME_TEST_START_PAGE", "probe/events.html");
    WindowApp& app = start(std::move(env));
    EXPECT_EQ(app.lines().next_starting("probe "), R"(probe {"ready":true})");
    return app;
  }
  // Asks the program to exit with `code` and checks that it did. An ASSERT failing here leaves
  // only this helper, with app_ still set. The reset makes room for another start on the same
  // home.
  void quit(int code = 0) {
    ASSERT_TRUE(app_->command(R"({"cmd":"test_exit","args":{"code":)" + std::to_string(code) + "}}"));
    EXPECT_EQ(app_->wait(), code);
    app_.reset();
  }
  // The predicate names the state wanted, and the list that comes back decides the answer:
  // mapped() needs at least one window in it, unmapped() needs none.
  bool mapped() { return !windows_when(display_.name(), [](auto& w) { return !w.empty(); }).empty(); }
  bool unmapped() { return windows_when(display_.name(), [](auto& w) { return w.empty(); }).empty(); }

  Display display_;
  ScratchDir home_;
  std::optional<WindowApp> app_;
};

TEST_F(ShellTest, FirstCloseHidesWithOneNoticeRememberedAcrossARestart) {
  // The service is created before the first program and outlives both, so its list of calls covers
  // the restart as well. The reply is a tuple of one unsigned number, as the interface declares.
  BusService notifications("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
                           [](const BusCall&) { return g_variant_new("(u)", 7u); });
  ASSERT_TRUE(notifications.owned());
  {
    WindowApp& app = start_probe();
    ASSERT_EQ(app.command(R"({"cmd":"test_show","args":{}})"), R"({"ok":true,"value":true})");
    ASSERT_TRUE(mapped());
    ASSERT_TRUE(app.command(R"({"cmd":"test_close","args":{}})"));
    EXPECT_TRUE(unmapped());
    const std::vector<BusCall> calls = notifications.wait_calls("Notify", 1);
    ASSERT_EQ(calls.size(), 1u);
    // app name, icon, summary, body (actions are empty).
    EXPECT_EQ(calls[0].strings, (std::vector<std::string>{"Tarlume Desktop", "", kTitle, kBody}));
    // The flag is checked in the file because the file is all that passes to the next process: the
    // second block starts anew in the same home and must stay silent because of it.
    const json::Value saved =
        parse_or_null(read_text(home_.path() / ".config" / "com.tarlume.desktop" / "settings.json"));
    ASSERT_NE(saved.find("closeNoticeShown"), nullptr);
    EXPECT_EQ(saved.find("closeNoticeShown")->as_bool(), true);

    // The hidden window's page still draws snapshots.
    EXPECT_EQ(app.command(R"({"cmd":"test_burst","args":{"n":1}})"), R"({"ok":true,"value":"view 1"})");
    EXPECT_EQ(value_text(page_report(app).find("lastNotice")), "view 1");

    // A second close in the same process. It must hide the window without another notice, which
    // the count at the end of the test proves for this close and the one after the restart.
    ASSERT_TRUE(app.command(R"({"cmd":"test_show","args":{}})"));
    ASSERT_TRUE(mapped());
    ASSERT_TRUE(app.command(R"({"cmd":"test_close","args":{}})"));
    EXPECT_TRUE(unmapped());
    quit();
  }
  {
    WindowApp& app = start();
    ASSERT_TRUE(app.command(R"({"cmd":"test_show","args":{}})"));
    ASSERT_TRUE(mapped());
    ASSERT_TRUE(app.command(R"({"cmd":"test_close","args":{}})"));
    EXPECT_TRUE(unmapped());
    quit();
  }
  // Each program's calls went out before it ended: the bus keeps their order.
  EXPECT_EQ(notifications.calls("Notify").size(), 1u);
}

TEST_F(ShellTest, SnapshotsCoalesceBehindAHeldLoopAndNeverGoBack) {
  WindowApp& app = start_probe();
  // A thousand views while the loop is held: one delivery, the newest.
  EXPECT_EQ(app.command(R"({"cmd":"test_burst","args":{"n":1000}})"), R"({"ok":true,"value":"view 1000"})");
  json::Value report = page_report(app);
  // The page counts how often a state reached it. A thousand views published behind the held loop
  // must give 1 call, carrying "view 1000", not a thousand calls or an early view.
  EXPECT_EQ(report.find("stateCalls")->as_u64(), 1u);
  EXPECT_EQ(value_text(report.find("lastNotice")), "view 1000");
  EXPECT_EQ(app.command(R"({"cmd":"test_seen_states","args":{}})"),
            R"({"ok":true,"value":{"count":1,"last":"view 1000"}})");

  // Two publishers at once: the view drawn last is the newest.
  std::optional<std::string> newest = app.command(R"({"cmd":"test_publishers","args":{"each":400}})");
  ASSERT_TRUE(newest);
  const json::Value answer = parse_or_null(*newest);
  // Two publishers of 400 views each make 800, so the newest is "view 800". How many deliveries
  // that took is not checked, since it depends on how the two interleave; only the last one drawn
  // matters.
  EXPECT_EQ(value_text(answer.find("value")), "view 800");
  report = page_report(app);
  EXPECT_EQ(value_text(report.find("lastNotice")), "view 800");
  quit();
}

TEST_F(ShellTest, PayloadsArriveIntactAndQuitAsksWhileTransfersWait) {
  WindowApp& app = start_probe();
  // Each piece breaks a careless way of putting data into script: a closing script tag, the two
  // Unicode line separators, a backslash, the three kinds of quote, a template placeholder, and
  // characters outside ASCII, the last of which needs two UTF-16 units.
  const std::string tricky = "</script><script>window.hit=1</script> \u2028\u2029 \\\" ' ` ${x} é \U0001F600";
  std::string message = R"({"cmd":"test_emit","args":{"name":"probe-echo","payload":)";
  json::append_quoted(message, tricky);
  message += "}}";
  // The command channel reads lines, and U+2029 ends one there: both separators travel
  // escaped on it, and arrive in the payload as themselves.
  for (const auto& [raw, escaped] : {std::pair{"\u2028", "\\u2028"}, std::pair{"\u2029", "\\u2029"}}) {
    // Each separator is 3 bytes of UTF-8 and is replaced by 6 ASCII characters, a backslash and
    // u2028 or u2029. The search can start from the beginning each time because the replacement
    // never contains the raw bytes, so the loop ends.
    for (size_t at = message.find(raw); at != std::string::npos; at = message.find(raw)) {
      message.replace(at, std::string_view(raw).size(), escaped);
    }
  }
  ASSERT_EQ(app.command(message), R"({"ok":true,"value":null})");

  // Four jobs, of which two are queued. The quit question is later expected to carry 2, so the
  // paused and the finished job do not add to it.
  EXPECT_EQ(app.command(R"({"cmd":"test_jobs","args":{"states":["queued","paused","queued","done"]}})"),
            R"({"ok":true,"value":null})");
  // With transfers waiting, Quit in the tray menu must not end the program: it shows the window
  // and asks. That is why the page can still report below, and why quit() has to end the program
  // by its own command.
  ASSERT_TRUE(app.command(R"({"cmd":"test_tray_menu","args":{"id":"quit"}})"));
  EXPECT_TRUE(mapped());  // shown to ask
  const json::Value report = page_report(app);
  ASSERT_EQ(report.find("echoes")->as_array()->size(), 1u);
  EXPECT_EQ(value_text(&(*report.find("echoes")->as_array())[0]), tricky);
  ASSERT_EQ(report.find("confirmQuit")->as_array()->size(), 1u);
  EXPECT_EQ((*report.find("confirmQuit")->as_array())[0].as_u64(), 2u);
  quit();
}

TEST_F(ShellTest, PickersAnswerNoneOnTheMainThreadAndTheScriptOnATask) {
  // One line of the script answers one pick. The stream is a temporary, closed at the end of this
  // statement, so the line is on disk before the program starts. The main thread's pick must not
  // use the line up, or the task's pick would come back empty too.
  std::ofstream(home_.path() / "pickers") << R"(["/tmp/a b","/tmp/c"])" << "\n";
  WindowApp& app = start({{"TARLUME_TEST_PICKERS", (home_.path() / "pickers").string()}});
  EXPECT_EQ(app.command(R"({"cmd":"test_pick","args":{}})"),
            R"({"ok":true,"value":{"main":[],"task":["/tmp/a b","/tmp/c"]}})");
  // The script is used up: a cancel.
  EXPECT_EQ(app.command(R"({"cmd":"test_pick","args":{}})"), R"({"ok":true,"value":{"main":[],"task":[]}})");
  quit();
}

// A handler of the desktop that records its arguments, registered in the temporary
// home for `types` (mimeapps.list), as the desktop finds it.
fs::path install_recorder(const fs::path& home, const std::vector<std::string>& types) {
  const fs::path apps = home / ".local" / "share" / "applications";
  fs::create_directories(apps);
  fs::create_directories(home / ".config");
  const fs::path script = home / "recorder";
  // The arguments are written one a line to a temporary name and then renamed, so a test waiting
  // for "opened" never reads a half-written file. HOME is taken from the environment of whoever
  // launches the handler, here the program in the temporary home.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/opened.tmp\" && mv \"$HOME/opened.tmp\" \"$HOME/opened\"\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(apps / "recorder.desktop") << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
                                           << " %u\n";
  std::ofstream list(home / ".config" / "mimeapps.list");
  list << "[Default Applications]\n";
  for (const std::string& t : types) list << t << "=recorder.desktop\n";
  return home / "opened";
}

TEST_F(ShellTest, TheOpenerHandsAddressesToTheDesktopsHandlers) {
  const fs::path opened = install_recorder(home_.path(), {"x-scheme-handler/https", "inode/directory"});
  fs::create_directories(home_.path() / "files");
  std::ofstream(home_.path() / "files" / "a b.txt") << "x";
  WindowApp& app = start();
  ASSERT_EQ(app.command(R"({"cmd":"test_open_uri","args":{"uri":"https://example.invalid/download"}})"),
            R"({"ok":true,"value":null})");
  EXPECT_EQ(wait_file(opened), "https://example.invalid/download\n");
  // Removed so that the later wait for this file sees the folder being opened and not this old
  // address.
  fs::remove(opened);

  const std::string file = (home_.path() / "files" / "a b.txt").string();
  {
    BusService manager("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerXml);
    ASSERT_TRUE(manager.owned());
    ASSERT_EQ(app.command(R"({"cmd":"test_reveal","args":{"path":")" + file + R"("}})"), R"({"ok":true,"value":null})");
    const std::vector<BusCall> calls = manager.wait_calls("ShowItems", 1);
    ASSERT_EQ(calls.size(), 1u);
    // The space in "a b.txt" must arrive as %20, since the file manager is given an address and
    // not a path.
    EXPECT_EQ(calls[0].strings, (std::vector<std::string>{"file://" + (home_.path() / "files").string() + "/a%20b.txt", ""}));
  }
  // Without a file manager on the bus, the folder opens.
  ASSERT_EQ(app.command(R"({"cmd":"test_reveal","args":{"path":")" + file + R"("}})"), R"({"ok":true,"value":null})");
  // GIO hands a local folder to %u as its path.
  EXPECT_EQ(wait_file(opened), (home_.path() / "files").string() + "\n");

  // No handler is registered for this scheme, so the command must answer with an error. Only the
  // start of the answer is compared, because the rest is the error's own wording.
  std::optional<std::string> refused = app.command(R"({"cmd":"test_open_uri","args":{"uri":"nosuchscheme-tl:x"}})");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with(R"({"ok":false,"error":")")) << *refused;
  quit();
}

// The desktop names the program by its product name, in the pickers' title bars too.
TEST_F(ShellTest, TheDesktopShowsTheProductName) {
  WindowApp& app = start();
  EXPECT_EQ(app.command(R"({"cmd":"test_application_name","args":{}})"), R"({"ok":true,"value":"Tarlume Desktop"})");
  quit();
}

TEST_F(ShellTest, TheAutostartEntryStartsExactlyTheProgramWithBackground) {
  // Quotes, a dollar sign and spaces all have a meaning in a desktop entry's Exec line. Written
  // without the right quoting, the path would be split or altered and the program would not start.
  const fs::path odd = home_.path() / "My \"odd\" $dir";
  fs::create_directories(odd);
  const fs::path program = odd / "stand in";
  // Launched from the test's own process, whose HOME is not the temporary one.
  const std::string started = (home_.path() / "started").string();
  // Records its own path first and then each argument on a line of its own, so the comparison
  // below catches a wrong path, a split argument and an extra argument alike.
  std::ofstream(program) << "#!/bin/sh\n{ printf '%s\\n' \"$0\"; printf '%s\\n' \"$@\"; } > '" << started
                         << ".tmp' && mv '" << started << ".tmp' '" << started << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  WindowApp& app = start({{"TARLUME_TEST_EXE", program.string()}});
  ASSERT_EQ(app.command(R"({"cmd":"test_autostart","args":{"on":true}})"), R"({"ok":true,"value":null})");
  const fs::path entry = home_.path() / ".config" / "autostart" / "com.tarlume.desktop.desktop";
  ASSERT_TRUE(fs::exists(entry));

  // GLib reads and launches the entry, so its quoting is judged by a real desktop entry parser
  // rather than by comparing the file's text.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr);
  GError* error = nullptr;
  EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
  if (error != nullptr) g_error_free(error);
  g_object_unref(info);
  EXPECT_EQ(wait_file(home_.path() / "started"), program.string() + "\n--background\n");

  EXPECT_EQ(app.command(R"({"cmd":"test_autostart","args":{"on":false}})"), R"({"ok":true,"value":null})");
  EXPECT_FALSE(fs::exists(entry));
  quit();
}

TEST_F(ShellTest, AnAutostartFolderUnderARegularFileGivesTheSystemsText) {
  // With a regular file where the folder should be, nothing can be created beneath it, and the
  // system's error is "Not a directory". The command itself still succeeds: the message is its
  // value.
  std::ofstream(home_.path() / ".config") << "not a folder";
  WindowApp& app = start();
  EXPECT_EQ(app.command(R"({"cmd":"test_autostart","args":{"on":true}})"),
            R"({"ok":true,"value":"Could not change whether Tarlume Desktop starts when you sign in: Not a directory"})");
  quit();
}

// The files the system's loader finds for the tray's library names (ldconfig's cache).
std::vector<fs::path> tray_library_files() {
  std::vector<fs::path> out;
  Result<CapturedRun> cache = run_captured({"/sbin/ldconfig", "-p"});
  if (!cache.ok()) return out;
  std::istringstream lines(cache->out);
  for (std::string line; std::getline(lines, line);) {
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      const size_t arrow = line.find("=> ");
      // A cache line looks like "libx.so.1 (libc6,x86-64) => /usr/lib/libx.so.1". Looking for the
      // name followed by " (" keeps a longer file name from matching, and the path starts 3
      // characters after the arrow's position. A library listed for several architectures gives
      // several paths, and all are hidden.
      if (line.find(std::string(name) + " (") != std::string::npos && arrow != std::string::npos) {
        out.emplace_back(line.substr(arrow + 3));
      }
    }
  }
  return out;
}

// A desktop without the tray's library: the program starts, shows its window and has no
// tray. Both tray libraries are hidden in a mount namespace of the program's own.
TEST_F(ShellTest, WithNoTrayLibraryTheWindowStartsWithoutATray) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding a library in a mount namespace needs root";
  const std::vector<fs::path> libraries = tray_library_files();
  ASSERT_FALSE(libraries.empty()) << "the tray library is not installed here, so there is nothing to hide";
  ScratchDir scratch;
  const fs::path empty = scratch.path() / "empty";
  std::ofstream(empty) << "";
  std::string script = "#!/bin/sh\n";
  // An empty file is mounted over each library, so the loader finds the name but cannot load it.
  // If a mount fails the script exits, as going on would test a start with the tray library still
  // there.
  for (const fs::path& lib : libraries) script += "mount --bind '" + empty.string() + "' '" + lib.string() + "' || exit 97\n";
  // The shell is replaced by the program, so the process the test started, waits for and kills is
  // the program itself.
  script += "exec \"$@\"\n";
  const fs::path hide = scratch.path() / "hide-tray";
  std::ofstream(hide) << script;
  fs::permissions(hide, fs::perms::owner_all);
  // A mount namespace with private propagation keeps the empty files visible to this program
  // alone; other processes on the machine still see their libraries.
  const std::vector<std::string> launcher = {"/usr/bin/unshare", "--mount", "--propagation", "private", hide.string()};

  {
    SCOPED_TRACE("the test build, set up as a user's start");
    // A watcher is present on the bus, so the missing tray can only come from the missing library
    // and not from a desktop without a place for tray items.
    test::TrayWatcher watcher;
    ASSERT_TRUE(watcher.owned());
    // Built directly because start() has no way to pass a launcher; its two checks are repeated
    // here.
    app_.emplace(display_.name(), home_, std::vector<std::pair<std::string, std::string>>{{"TARLUME_TEST_SETUP_APP", "1"}},
                 std::vector<std::string>{}, launcher);
    ASSERT_TRUE(app_->started()) << app_->failure();
    ASSERT_TRUE(app_->lines().next_starting("ready"));
    EXPECT_EQ(app_->command(R"({"cmd":"test_tray","args":{}})"), R"({"ok":true,"value":false})");
    EXPECT_TRUE(mapped());
    quit();
  }
  {
    SCOPED_TRACE("the program itself");
    // This program is not driven by commands, so its window is the only sign looked for, and it is
    // ended by killing it. The check of the window does not stop the test on failure, so the child
    // is reaped either way.
    ChildSpec spec;
    spec.argv = launcher;
    spec.argv.push_back(test::program_path("tarlume-desktop"));
    spec.env = test::window_env(display_.name(), home_);
    spec.env.emplace_back("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    spec.unset = {"WAYLAND_DISPLAY"};
    spec.err = ChildIo::Inherit;
    Result<ChildProcess> child = spawn_child(spec);
    ASSERT_TRUE(child.ok()) << child.error().text();
    EXPECT_TRUE(mapped()) << "the window of a start without a tray library";
    kill_and_reap(*child);
  }
}

TEST_F(ShellTest, TheTrayItemRegistersAndItsMenuOpensAndQuits) {
  test::TrayWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  WindowApp& app = start();
  EXPECT_EQ(app.command(R"({"cmd":"test_tray","args":{}})"), R"({"ok":true,"value":true})");
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const test::TrayItem item = test::registered_item(watcher, bus);
  ASSERT_FALSE(item.name.empty());
  ASSERT_FALSE(item.menu.empty());

  const std::vector<test::MenuItem> items = test::menu_layout(bus, item.name, item.menu);
  std::vector<std::string> labels;
  for (const test::MenuItem& m : items) labels.push_back(m.label);
  // Stops the test on a mismatch, because the clicks below pick items by position: 0 opens the
  // window and 3 quits.
  ASSERT_EQ(labels, (std::vector<std::string>{"Open Tarlume Desktop", "Pause all syncing", "Resume all syncing",
                                              "Quit Tarlume Desktop"}));
  test::click_menu(bus, item, items[0].id);
  EXPECT_TRUE(mapped());
  test::click_menu(bus, item, items[3].id);  // no transfers: the program ends
  // The menu has already ended the program, so its exit is awaited here directly; quit() would
  // send a command to a process that is gone.
  EXPECT_EQ(app.wait(), 0);
  app_.reset();
  g_object_unref(bus);
}

}  // namespace
}  // namespace tarlume
