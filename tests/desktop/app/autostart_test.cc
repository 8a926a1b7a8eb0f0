// Start at sign-in: the rule that brings the registration to the wanted state, and the
// autostart file that carries it.
#include "desktop/app/autostart.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/app/shell.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

// A service that answers as scripted and records what it was asked to change.
class ScriptedService final : public AutostartService {
 public:
  // Fixed by the test: enable and disable do not change it.
  std::optional<bool> on;        // none: cannot tell
  // The reason each change fails with; none lets changes succeed.
  std::optional<std::string> refuse;
  std::vector<std::string> calls;
  Result<bool> enabled() override {
    if (!on) return Error::msg("no answer");
    return *on;
  }
  Status enable() override { return change("enable"); }
  Status disable() override { return change("disable"); }

 private:
  Status change(std::string what) {
    // Recorded before the refusal, so a test sees the attempt even when it fails.
    calls.push_back(std::move(what));
    // The context is added so that the tests can show it is left out: the user's sentence must end
    // in the bare reason, "Permission denied".
    if (refuse) return Error::os(EACCES, *refuse).context("writing the entry");
    return {};
  }
};

// The service is asked first and changed only if its answer differs from the wish. An error from
// enabled counts as off, so wanting off makes no call and wanting on calls enable once.
TEST(AutostartTest, ChangesOnlyWhatDiffersAndNamesTheServicesReason) {
  struct Case {
    std::optional<bool> now;
    bool want;
    std::optional<std::string> refuse;
    std::vector<std::string> calls;
    // None for success, otherwise the full sentence for the user.
    std::optional<std::string> answer;
  };
  const std::string refused = std::string(kAutostartRefused) + "Permission denied";
  const Case cases[] = {
      {true, true, {}, {}, {}},
      {false, false, {}, {}, {}},
      {std::nullopt, false, {}, {}, {}},  // cannot tell counts as off: nothing to do
      {std::nullopt, true, {}, {"enable"}, {}},
      {false, true, {}, {"enable"}, {}},
      {true, false, {}, {"disable"}, {}},
      {false, true, "Permission denied", {"enable"}, refused},
      {true, false, "Permission denied", {"disable"}, refused},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ScriptedService service;
    service.on = c.now;
    service.refuse = c.refuse;
    EXPECT_EQ(set_autostart(service, c.want), c.answer) << "case " << i;
    EXPECT_EQ(service.calls, c.calls) << "case " << i;
  }
}

// The answer of `enabled`: "on", "off" or "cannot tell".
std::string answer(AutostartService& s) {
  Result<bool> on = s.enabled();
  // ok is tested first, because the value may be read only from a result that has one.
  return !on.ok() ? "cannot tell" : *on ? "on" : "off";
}

// A file that cannot be opened gives an empty string, which then fails the content checks.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// There is no state besides the file: present and not hidden is on, missing or hidden is off. The
// one service object is used throughout, so each answer has to come from reading the file again.
TEST(AutostartTest, TheFileIsTheRegistration) {
  test::ScratchDir dir;
  const fs::path file = autostart_file_path(dir.path() / "config", "com.example.app");
  EXPECT_EQ(file, dir.path() / "config" / "autostart" / "com.example.app.desktop");
  // The quotes, the space and the dollar sign each need care in an Exec line.
  AutostartFile service(file, "/opt/My \"Apps\" $X/tarlume", "Tarlume Desktop");

  EXPECT_EQ(answer(service), "off");  // no file yet
  EXPECT_EQ(set_autostart(service, true), std::nullopt);
  EXPECT_EQ(answer(service), "on");
  const std::string text = read_text(file);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
  // In the file, two backslashes stand before each inner quote and the dollar sign. A desktop
  // entry is unescaped twice: the string value turns the pair into one backslash, and the Exec
  // quoting then uses that one to take the next character literally.
  EXPECT_NE(text.find("\nExec=\"/opt/My \\\\\"Apps\\\\\" \\\\$X/tarlume\" --background\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Tarlume Desktop\n"), std::string::npos) << text;

  // A file the user hid counts as off; switching on writes it again.
  std::ofstream(file) << "[Desktop Entry]\nType=Application\nExec=x\nHidden = true\n";
  EXPECT_EQ(answer(service), "off");
  EXPECT_EQ(set_autostart(service, true), std::nullopt);
  EXPECT_EQ(answer(service), "on");

  EXPECT_EQ(set_autostart(service, false), std::nullopt);
  EXPECT_FALSE(fs::exists(file));
  // Removing a registration that does not exist counts as success, so disable can be repeated.
  EXPECT_TRUE(service.disable().ok());  // already gone
}

TEST(AutostartTest, FailuresGiveTheSentenceAndTheSystemsText) {
  test::ScratchDir dir;
  std::ofstream(dir.path() / "plain") << "x";
  // The configuration base folder is a regular file: its autostart folder cannot be made.
  AutostartFile under_file(autostart_file_path(dir.path() / "plain", "a.b"), "/usr/bin/t", "T");
  EXPECT_EQ(set_autostart(under_file, true), std::string(kAutostartRefused) + std::strerror(ENOTDIR));
  EXPECT_EQ(set_autostart(under_file, false), std::nullopt);  // cannot tell, and off is wanted

  // The byte 0xff cannot occur in UTF-8. The path is refused before anything is written, so no
  // entry file is left behind.
  AutostartFile not_text(autostart_file_path(dir.path(), "a.b"), "/usr/bin/\xff", "T");
  EXPECT_EQ(set_autostart(not_text, true), std::string(kAutostartRefused) + "the program's path is not UTF-8 text");
  EXPECT_FALSE(fs::exists(autostart_file_path(dir.path(), "a.b")));

  // An empty file path means that no configuration base was found, and it gets a reason of its own
  // instead of a system error.
  AutostartFile no_base({}, "/usr/bin/t", "T");
  EXPECT_EQ(set_autostart(no_base, true), std::string(kAutostartRefused) + "no configuration folder");
}

// Hidden counts only while the current group is [Desktop Entry], so the key is ignored before the
// first header or under another group. Spaces around key and value and a trailing carriage return
// are dropped, but the value must be exactly "true": "True" does not hide the entry.
TEST(AutostartTest, HiddenIsReadFromTheEntryGroupOnly) {
  struct Case {
    std::string text;
    bool hidden;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nHidden=true\n", true},
      {"[Desktop Entry]\r\nHidden=true\r\n", true},
      {"[Desktop Entry]\n  Hidden =  true  \n", true},
      {"[Desktop Entry]\nHidden=false\n", false},
      {"[Desktop Entry]\nX-Hidden=true\n", false},
      {"[Desktop Entry]\nHidden=True\n", false},
      {"[Other]\nHidden=true\n", false},
      {"Hidden=true\n[Desktop Entry]\nName=x", false},
      {"[Desktop Action a]\nHidden=true\n[Desktop Entry]\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_entry_hidden(c.text), c.hidden) << c.text;
}

}  // namespace
}  // namespace tarlume
