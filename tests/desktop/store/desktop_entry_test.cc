// Exec values of Desktop Entry files: each argument stays one argument whatever it
// holds, and no field code or escape of the file's own can be smuggled in.
#include "desktop/store/desktop_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarlume {
namespace {

TEST(DesktopEntryTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in;
    std::string quoted;
  };
  const Case cases[] = {
      {"/usr/bin/tarlume-desktop", "/usr/bin/tarlume-desktop"},
      {"--background", "--background"},
      {"", "\"\""},
      {"/opt/My Apps/tarlume", "\"/opt/My Apps/tarlume\""},
      {"/opt/say \"hi\"/t", "\"/opt/say \\\"hi\\\"/t\""},
      {"/opt/$HOME/t", "\"/opt/\\$HOME/t\""},
      {"/opt/`id`/t", "\"/opt/\\`id\\`/t\""},
      {"/opt/back\\slash", "\"/opt/back\\\\slash\""},
      {"/opt/100%/t", "/opt/100%%/t"},
      {"/opt/50% off/t", "\"/opt/50%% off/t\""},
      {"/opt/%u", "/opt/%%u"},
      {"/opt/a;b&c|d", "\"/opt/a;b&c|d\""},
      {"/opt/it's", "\"/opt/it's\""},
      {"/opt/ä€", "/opt/ä€"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop_entry_exec_quote(c.in), c.quoted) << c.in;
  }
}

TEST(DesktopEntryTest, ValueEscapesComeAfterTheQuoting) {
  struct Case {
    std::vector<std::string> words;
    std::string field_code;
    std::string value;
  };
  const Case cases[] = {
      {{"/usr/bin/t", "--background"}, "", "/usr/bin/t --background"},
      {{"/usr/bin/t"}, "%u", "/usr/bin/t %u"},
      // A backslash is escaped for the quoting, then each one again for the file.
      {{"/opt/a\\b"}, "", "\"/opt/a\\\\\\\\b\""},
      // A line break inside the quotes is written as the file's escape.
      {{"/opt/a\nb"}, "", "\"/opt/a\\nb\""},
      {{"/opt/a\tb"}, "", "\"/opt/a\\tb\""},
      {{"/opt/A \"q\" $x/t", "--background"}, "", "\"/opt/A \\\\\"q\\\\\" \\\\$x/t\" --background"},
      {{}, "%u", "%u"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop_entry_exec(c.words, c.field_code), c.value) << c.value;
  }
  // A leading blank would be dropped by the reader: it is escaped.
  EXPECT_EQ(desktop_entry_value_escape(" x y"), "\\sx y");
}

}  // namespace
}  // namespace tarlume
