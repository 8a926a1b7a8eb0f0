/*
 * Checks how settings survive the trip through settings.json. Texts are written into a scratch
 * folder, load_settings turns them into a Settings, and save_settings writes it back for
 * comparison with golden files or with json::to_text. A text that does not read yields the
 * defaults, and the next save moves it to settings.json.unreadable. The last test leaves files
 * aside and runs remember_server_result on server lists in memory.
 */
#include "desktop/store/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_paths.h"

namespace tarlume {

// Failures show the settings as the file would hold them.
void PrintTo(const Settings& s, std::ostream* os) { *os << json::to_text(s); }
// Google Test finds PrintTo through the namespace of the printed type, so both overloads stand
// outside the unnamed namespace below.
void PrintTo(const ServerSettings& s, std::ostream* os) { *os << json::to_text(s); }

namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// A missing golden file yields a text that names it, not an empty one: the tests read a missing
// saved file as "", so two absent files cannot pass as equal.
std::string golden(const std::string& name) {
  return test::read_text(fs::path(test::data_dir()) / "desktop" / "store" / name).value_or("(no golden " + name + ")");
}

// A changed setting, so that a save writes something other than the defaults.
Settings welcomed() {
  Settings s;
  s.welcomed = true;
  return s;
}

TEST(Settings, WithoutAFileTheDefaultsHoldAndTheFirstSaveWritesThemAll) {
  EXPECT_EQ(load_settings(std::nullopt), Settings{});
  ScratchDir scratch;
  const fs::path config = scratch / "config";
  const Settings loaded = load_settings(config);
  EXPECT_EQ(loaded, Settings{});
  // These values are spelled out because comparing with Settings{} alone would still pass if a
  // default in the struct changed.
  EXPECT_EQ(loaded.parallel, 3);
  EXPECT_TRUE(loaded.start_at_login);
  EXPECT_TRUE(loaded.remember_servers);

  // The config folder does not exist yet, so this save also has to create it.
  save_settings(config, loaded);
  EXPECT_EQ(test::read_text(config / "settings.json").value_or(""), golden("settings-default.json"));
  // A missing file is not a damaged one: nothing is set aside.
  save_settings(config, welcomed());
  EXPECT_FALSE(fs::exists(config / "settings.json.unreadable"));
}

TEST(Settings, EveryMemberAndServerEntryIsWrittenInOrderAndReadsBack) {
  Settings s;
  s.download_dir = "/home/u/Downloads/T\xc3\xa4ler";
  // Above the signed 32-bit maximum but within the unsigned one; 4294967296, one past that range,
  // counts as damage in the next test.
  s.speed_limit_mbps = 4'000'000'000u;
  s.lanes = 16;
  s.transport = Transport::Https;
  s.known_hosts = {"a.example", "[::1]:8443"};
  s.welcomed = true;
  s.start_at_login = false;
  s.close_notice_shown = true;
  s.if_exists = IfExists::Compare;
  s.start_mode = StartMode::Now;
  s.parallel = 255;
  s.beta_updates = true;
  s.update_notice_day = 20'000;
  s.remember_servers = false;
  // The large number is 2^64 - 1, which a double cannot hold exactly: a reader or writer going
  // through floating point would bring back another value.
  s.servers = {{"a.example", Transport::Udp, 8, true, 18'446'744'073'709'551'615u, 7, 1'700'000'000},
               {"b.example:8443", Transport::Tcp, 0, false, 0, 0, 0}};
  ScratchDir scratch;
  save_settings(scratch.path(), s);
  EXPECT_EQ(test::read_text(scratch / "settings.json").value_or(""), golden("settings-every-member.json"));
  EXPECT_EQ(load_settings(scratch.path()), s);
}

// Each text holds a member that would change the settings if it were taken: a damaged
// file is ignored whole, never in part.
TEST(Settings, ADamagedFileGivesTheDefaultsAndIsSetAsideByTheFirstSave) {
  // Nearly every text also sets a member to 6, so a reader that kept what it had read before the
  // error would differ from the defaults. Numbers must fit their type (300 is too much for
  // parallel, which takes 255), a repeated key is refused even with an equal value, and nothing
  // may follow the closing brace. Arrays fail when too short or too long: three or eight values
  // for a server, sixteen for the settings, which have fifteen members.
  const std::string cases[] = {
      R"({"parallel": 6, "transport": "Auto"})",
      R"({"parallel": 6, "transport": "udp "})",
      R"({"parallel": 6, "lanes": -1})",
      R"({"lanes": 6, "parallel": 300})",
      R"({"parallel": 6, "speedLimitMbps": 4294967296})",
      R"({"parallel": 6, "lanes": 2.5})",
      R"({"parallel": 6, "servers": [{"host": "a.example", "transport": "udp", "lanes": 4}]})",
      R"({"parallel": 6, "servers": [["a.example", "udp", 4]]})",
      R"({"parallel": 6, "servers": [["a.example", "udp", 4, true, 0, 0, 0, 0]]})",
      R"({"parallel": 6, "servers": [{"host": "a.example", "transport": "udp", "lanes": 4, "autoUpdate": true, "savedAt": -1}]})",
      R"({"parallel": 6, "parallel": 6})",
      R"({"parallel": 6} x)",
      R"({"parallel": 6}{})",
      R"({"parallel": 6, "downloadDir": 5})",
      R"({"parallel": 6, "knownHosts": ["a", 1]})",
      R"({"parallel": 6, "welcomed": null})",
      R"({"parallel": 6, "ifExists": "overwrite"})",
      R"({"parallel": 6, "startMode": "later"})",
      "{\"parallel\": 6, \"unknown\": \"\xff\"}",  // not UTF-8, even where skipped
      R"([null, 0, 6, "auto", [], false, true, false, "ask", "queue", 6, false, 0, true, [], 1])",
      R"("parallel")",
      "",
      "{\"parallel\": 6",
  };
  for (const std::string& text : cases) {
    ScratchDir scratch;
    test::write_text(scratch / "settings.json", text);
    EXPECT_EQ(load_settings(scratch.path()), Settings{}) << text;
    save_settings(scratch.path(), welcomed());
    // The optional is compared directly, so a file that was not set aside fails here even for the
    // empty text.
    EXPECT_EQ(test::read_text(scratch / "settings.json.unreadable"), text) << text;
    EXPECT_EQ(load_settings(scratch.path()), welcomed()) << text;
  }
}

// The reasons are never shown, but they name the record that did not read.
TEST(Settings, TheReaderSaysWhichRecordFailed) {
  // Columns count from 1 and point at where the reader stood when it knew of the error. In the
  // third row that is column 58, the brace closing the server's object, since a missing field is
  // certain only once the object ends. The UTF-8 error carries no position.
  const struct {
    std::string text;
    std::string why;
  } rows[] = {
      {R"("x")", "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
      {R"({"servers": [5]})", "invalid type: integer `5`, expected struct ServerSettings at line 1 column 14"},
      {R"({"servers": [{"host": "h", "transport": "udp", "lanes": 1}]})",
       "missing field `autoUpdate` at line 1 column 58"},
      {"{\"x\": \"\xff\"}", "stream did not contain valid UTF-8"},
  };
  for (const auto& r : rows) {
    const Result<Settings> got = read_settings(r.text);
    ASSERT_FALSE(got.ok()) << r.text;
    EXPECT_EQ(got.error().text(), r.why) << r.text;
  }
}

TEST(Settings, AFileThatCannotBeReadIsSetAsideToo) {
  ScratchDir scratch;
  // A folder in the file's place cannot be read as a file by any user, root included. It has to
  // move aside with its content before the new file can take the name.
  fs::create_directories(scratch / "settings.json");
  test::write_text(scratch / "settings.json/kept", "k");
  EXPECT_EQ(load_settings(scratch.path()), Settings{});
  save_settings(scratch.path(), welcomed());
  EXPECT_EQ(test::read_text(scratch / "settings.json.unreadable/kept"), "k");
  EXPECT_EQ(load_settings(scratch.path()), welcomed());
}

TEST(Settings, AcceptedFilesKeepEveryValueUnclampedAndDropUnknownKeys) {
  const struct {
    std::string text;
    // Changes only the members the text sets, so each case also states that all others keep their
    // defaults.
    std::function<void(Settings&)> expect;  // applied to the defaults
  } cases[] = {
      {R"({"parallel": 6})", [](Settings& s) { s.parallel = 6; }},
      {R"( {"lanes": 40, "parallel": 0} )", [](Settings& s) {
         // Reading checks only that a number fits its type; 40 and 0 come through as written.
         s.lanes = 40;
         s.parallel = 0;
       }},
      {R"({"someday": {"x": [1, {"y": null}], "z": "w"}, "parallel": 6, "other": -1.5e300})",
       [](Settings& s) { s.parallel = 6; }},
      {R"({"downloadDir": null, "knownHosts": []})", [](Settings&) {}},
      {R"({"downloadDir": "/dl", "servers": [{"lanes": 4, "autoUpdate": false, "transport": "tcp", "host": "A.example"}]})",
       [](Settings& s) {
         s.download_dir = "/dl";
         // Keys may come in any order, the host keeps its upper-case letter, and the three values
         // the object leaves out become 0.
         s.servers = {{"A.example", Transport::Tcp, 4, false, 0, 0, 0}};
       }},
      {R"({"servers": [["a.example", "https", 2, true], ["b.example", "udp", 0, true, 9, 3, 17]]})",
       [](Settings& s) {
         // A server may also be an array in member order: the first four values are required, the
         // last three fall back to 0.
         s.servers = {{"a.example", Transport::Https, 2, true, 0, 0, 0},
                      {"b.example", Transport::Udp, 0, true, 9, 3, 17}};
       }},
      {"[]", [](Settings&) {}},
      {R"(["/dl", 100, 4, "tcp"])", [](Settings& s) {
         // The settings as a whole may be an array too. A short one fills the members from the
         // front, here four of them, and the rest keep their defaults.
         s.download_dir = "/dl";
         s.speed_limit_mbps = 100;
         s.lanes = 4;
         s.transport = Transport::Tcp;
       }},
      {R"([null, 0, 0, "auto", ["a.example"], true, false, true, "replace", "now", 12, true, 20000, false,
          [["h.example", "udp", 4, false]]])",
       [](Settings& s) {
         // All fifteen members by position. The leading null, 0, 0 and "auto" equal the defaults,
         // so nothing is set for them here.
         s.known_hosts = {"a.example"};
         s.welcomed = true;
         s.start_at_login = false;
         s.close_notice_shown = true;
         s.if_exists = IfExists::Replace;
         s.start_mode = StartMode::Now;
         s.parallel = 12;
         s.beta_updates = true;
         s.update_notice_day = 20000;
         s.remember_servers = false;
         s.servers = {{"h.example", Transport::Udp, 4, false, 0, 0, 0}};
       }},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    test::write_text(scratch / "settings.json", c.text);
    Settings want;
    // The expectation starts from fresh defaults and is built without the reader, so it can judge
    // both the load and the later save.
    c.expect(want);
    const Settings got = load_settings(scratch.path());
    EXPECT_EQ(got, want) << c.text;
    // The next save writes the settings as read, every member and no unknown key, and
    // sets nothing aside.
    save_settings(scratch.path(), got);
    const std::string saved = test::read_text(scratch / "settings.json").value_or("");
    EXPECT_EQ(saved, json::to_text(want, json::Style::Pretty)) << c.text;
    EXPECT_FALSE(fs::exists(scratch / "settings.json.unreadable")) << c.text;
  }
}

TEST(Settings, ADownloadFolderThatIsNotUtf8FailsTheSaveAndKeepsTheOldFile) {
  ScratchDir scratch;
  save_settings(scratch.path(), welcomed());
  const std::optional<std::string> old = test::read_text(scratch / "settings.json");
  // Without this check a first save that wrote nothing would pass the last comparison, as two
  // empty optionals are equal.
  ASSERT_TRUE(old.has_value());

  Settings s = welcomed();
  // The byte 0xff never occurs in UTF-8, so this path has no JSON text and the save must give up
  // before it touches the file.
  s.download_dir = fs::path(std::string("/home/u/\xff"));
  test::StderrCapture err;
  save_settings(scratch.path(), s);
  EXPECT_EQ(err.text(), "tarlume-desktop: could not save settings.json: path contains invalid UTF-8 characters\n");
  EXPECT_EQ(test::read_text(scratch / "settings.json"), old);
}

// An entry that results may update. Its 2, 2 and 100 differ from the 8, 6 and 5000 of the results
// below, so a kept entry cannot be mistaken for a replaced one.
ServerSettings automatic(std::string host, Transport t, uint64_t bps) {
  return ServerSettings{std::move(host), t, 2, true, bps, 2, 100};
}

TEST(Settings, RememberServerResultKeepsTheFastestPerProtocolAndNeverAFixedEntry) {
  // The result lists its values in another order than the entry made from it: 5000 moves to the
  // last place, 8 to the third and 6 to the sixth.
  const ServerResult udp_900{900'000'000, 5000, 8, 6, Transport::Udp};
  const ServerSettings from_900{"files.example", Transport::Udp, 8, true, 900'000'000, 6, 5000};
  const ServerSettings other = automatic("other.example", Transport::Udp, 1);
  // The false in fourth place is what makes an entry fixed.
  const ServerSettings fixed{"files.example", Transport::Tcp, 4, false, 1, 0, 0};
  // The first entry whose host matches, ignoring case, decides alone. If it is fixed, nothing
  // changes. On the same protocol the new rate must be at least the stored one: 700,000,000
  // against 800,000,000 is dropped, an equal 800,000,000 replaces. On another protocol even a rate
  // of 1 replaces. Without a match the entry is appended with its host in lower case.
  const struct {
    std::string_view name;
    bool remember;
    std::vector<ServerSettings> before;
    std::string_view host;
    ServerResult result;
    bool changed;
    std::vector<ServerSettings> after;
  } rows[] = {
      {"remembering off", false, {other}, "files.example", udp_900, false, {other}},
      {"a new host, lowered, at the end", true, {other}, "Files.EXAMPLE", udp_900, true, {other, from_900}},
      {"an upper-case stored host found and lowered", true,
       {other, automatic("FILES.Example", Transport::Tcp, 5)}, "files.example", udp_900, true, {other, from_900}},
      {"a slower rate on the same protocol is kept", true, {automatic("files.example", Transport::Udp, 800'000'000)},
       "files.example", {700'000'000, 5000, 8, 6, Transport::Udp}, false,
       {automatic("files.example", Transport::Udp, 800'000'000)}},
      {"an equal rate replaces", true, {automatic("files.example", Transport::Udp, 800'000'000)}, "files.example",
       {800'000'000, 5000, 8, 6, Transport::Udp}, true,
       {{"files.example", Transport::Udp, 8, true, 800'000'000, 6, 5000}}},
      {"another protocol replaces whatever its rate", true,
       {automatic("files.example", Transport::Tcp, 800'000'000)}, "files.example", {1, 5000, 0, 1, Transport::Https},
       true, {{"files.example", Transport::Https, 0, true, 1, 1, 5000}}},
      {"a fixed entry never changes", true, {fixed}, "files.example", udp_900, false, {fixed}},
      {"a fixed entry found first hides a later one", true, {fixed, automatic("files.example", Transport::Udp, 1)},
       "FILES.example", udp_900, false, {fixed, automatic("files.example", Transport::Udp, 1)}},
      {"an entry with a port is another host", true, {automatic("files.example:8443", Transport::Udp, 1)},
       "files.example", udp_900, true, {automatic("files.example:8443", Transport::Udp, 1), from_900}},
  };
  for (const auto& r : rows) {
    Settings s;
    s.remember_servers = r.remember;
    s.servers = r.before;
    // Copied before the call, so the comparison of whole settings also catches a change to any
    // member besides the servers.
    Settings want = s;
    want.servers = r.after;
    EXPECT_EQ(remember_server_result(s, r.host, r.result), r.changed) << r.name;
    EXPECT_EQ(s, want) << r.name;
  }
}

}  // namespace
}  // namespace tarlume
