/*
 * Checks the form of the build id, and that site_origin() follows the environment from call to
 * call.
 */
#include "version/version.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace tarlume {
namespace {

TEST(VersionTest, BuildIdIsSevenHexDigits) {
  const std::string id(build_id());
  ASSERT_EQ(id.size(), 7u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
}

TEST(VersionTest, SiteOriginIsHttpsAndTheTestBuildMayMoveIt) {
  ASSERT_EQ(unsetenv("TARLUME_SITE_ORIGIN"), 0);
  const std::string built = site_origin();
  EXPECT_EQ(built.rfind("https://", 0), 0u) << built;
  EXPECT_EQ(built.find('/', 8), std::string::npos) << built;
  ASSERT_EQ(setenv("TARLUME_SITE_ORIGIN", "http://127.0.0.1:9", 1), 0);
  EXPECT_EQ(site_origin(), "http://127.0.0.1:9");
  // An empty value counts as unset and gives the built-in origin.
  ASSERT_EQ(setenv("TARLUME_SITE_ORIGIN", "", 1), 0);
  EXPECT_EQ(site_origin(), built);
  ASSERT_EQ(unsetenv("TARLUME_SITE_ORIGIN"), 0);
}

}  // namespace
}  // namespace tarlume
