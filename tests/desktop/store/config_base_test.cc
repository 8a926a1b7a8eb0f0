/*
 * Sets XDG_CONFIG_HOME and HOME to each pairing in a table and checks which config and home
 * folders come out. An absolute XDG_CONFIG_HOME wins; otherwise the base is `.config` under the
 * home, which comes from the user database when HOME is empty or unset.
 */
#include "desktop/store/config_base.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/support/stderr_capture.h"

namespace tarlume {
namespace {

using test::ScopedEnv;

// Asks by user id, so HOME has no say in it. The entry lies in storage the C library may reuse, so
// the path is copied out at once; no entry gives an empty string.
std::string user_database_home() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

TEST(ConfigBase, FolderFollowsTheEnvironment) {
  const std::string db_home = user_database_home();
  ASSERT_FALSE(db_home.empty()) << "the test user has no home in the user database";
  struct Case {
    const char* what;
    std::optional<std::string> xdg, home;
    std::optional<std::string> base, home_seen;
  };
  const Case cases[] = {
      {"absolute XDG_CONFIG_HOME", "/x/conf", "/h", "/x/conf", "/h"},
      {"relative XDG_CONFIG_HOME is ignored", "x/conf", "/h", "/h/.config", "/h"},
      {"XDG_CONFIG_HOME empty", "", "/h", "/h/.config", "/h"},
      {"XDG_CONFIG_HOME unset", std::nullopt, "/h", "/h/.config", "/h"},
      {"HOME empty: the user database", std::nullopt, "", db_home + "/.config", db_home},
      {"HOME unset: the user database", std::nullopt, std::nullopt, db_home + "/.config", db_home},
      {"absolute XDG_CONFIG_HOME needs no home", "/x", "", "/x", db_home},
  };
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    std::optional<std::filesystem::path> base = config_base_folder();
    ASSERT_TRUE(base.has_value()) << c.what;
    EXPECT_EQ(base->string(), *c.base) << c.what;
    // Checked apart from the base: in the last case the base needs no home, yet the home is still
    // found.
    std::optional<std::filesystem::path> seen = home_folder();
    ASSERT_TRUE(seen.has_value()) << c.what;
    EXPECT_EQ(seen->string(), *c.home_seen) << c.what;
  }
}

}  // namespace
}  // namespace tarlume
