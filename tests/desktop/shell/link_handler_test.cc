// The link handler's Desktop Entry: where it goes and what it says; gio running it is
// the window tests' (tests/desktop/window/link_launch_test.cc).
#include "desktop/shell/link_handler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tarlume {
namespace {

// Sets or clears a variable for the scope, then puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* had = std::getenv(name)) had_ = had;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (had_) {
      ::setenv(name_, had_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> had_;
};

TEST(LinkHandlerEntry, GoesToTheUsersApplicationsFolder) {
  const struct {
    std::optional<std::string> data, home;
    std::string path;
  } cases[] = {
      {"/data", "/home/u", "/data/applications/com.tarlume.desktop.desktop"},
      {"relative", "/home/u", "/home/u/.local/share/applications/com.tarlume.desktop.desktop"},
      {std::nullopt, "/home/u", "/home/u/.local/share/applications/com.tarlume.desktop.desktop"},
      {std::nullopt, "", ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EnvVar data("XDG_DATA_HOME", c.data);
    EnvVar home("HOME", c.home);
    EXPECT_EQ(link_handler_entry_path(), c.path);
  }
}

TEST(LinkHandlerEntry, StartsTheProgramWithTheLinkAsItsOneArgument) {
  EXPECT_EQ(link_handler_entry("/usr/bin/tarlume-desktop"),
            "[Desktop Entry]\nType=Application\nName=Tarlume Desktop\nExec=/usr/bin/tarlume-desktop %u\n"
            "MimeType=x-scheme-handler/tarlume;\nNoDisplay=true\nTerminal=false\n");
  // Quoted as one word, "$" and "%" kept from the desktop's expansion.
  const std::string odd = link_handler_entry("/opt/Tar lume/it's $x 100%/t");
  EXPECT_NE(odd.find("\nExec=\"/opt/Tar lume/it's \\\\$x 100%%/t\" %u\n"), std::string::npos) << odd;
}

}  // namespace
}  // namespace tarlume
