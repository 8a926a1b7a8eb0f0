#include "version/client_identity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/release.h"
#include "version/version.h"

namespace tarlume {
namespace {

TEST(ClientIdentityTest, OwnTextNamesTheReleaseAndSuffix) {
  EXPECT_EQ(user_agent_text(), "tarlume-desktop/2.17.0-dev.17 (linux; x86_64)");
  // What a server reads of it: this program, the release with its suffix, the system.
  const std::optional<ClientIdentity> read = read_client_identity(user_agent_text());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (ClientIdentity{ClientProduct::Desktop, std::string(kRelease) + std::string(kBuildSuffix),
                                   "linux", "x86_64"}));
  // The commit stays out of it: seven hex digits that appear nowhere in the text.
  ASSERT_EQ(build_id().size(), 7u);
  EXPECT_EQ(build_id().find_first_not_of("0123456789abcdef"), std::string_view::npos) << build_id();
  EXPECT_EQ(user_agent_text().find(build_id()), std::string::npos);
}

TEST(ClientIdentityTest, ReadsBackByTheGrammar) {
  using P = ClientProduct;
  const std::optional<std::string> none;
  const struct {
    std::string text;
    std::optional<ClientIdentity> want;
  } cases[] = {
      {"tarlume-desktop/2.17.0-dev.17 (linux; x86_64)", ClientIdentity{P::Desktop, "2.17.0-dev.17", "linux", "x86_64"}},
      {"TARLUME-CLI/1.0", ClientIdentity{P::CommandLine, "1.0", none, none}},
      {"tarlume/1.0+b.2", ClientIdentity{P::CommandLine, "1.0+b.2", none, none}},
      {"tarlume/beta", std::nullopt},
      {"other/1.0", std::nullopt},
      {"tarlume-desktop", std::nullopt},
      {"tarlume/", std::nullopt},
      {"tarlume/1.0_x", std::nullopt},
      {"tarlume/" + std::string(64, '1'), ClientIdentity{P::CommandLine, std::string(64, '1'), none, none}},
      {"tarlume/" + std::string(65, '1'), std::nullopt},
      {"tarlume/1.0 ( ; x86_64)", ClientIdentity{P::CommandLine, "1.0", none, "x86_64"}},
      {"tarlume/1.0 (linux", ClientIdentity{P::CommandLine, "1.0", none, none}},
      {"tarlume/1.0 linux; x86_64)", ClientIdentity{P::CommandLine, "1.0", none, none}},
      // Unicode blanks around the whole text and before the comment, one os part only,
      // a third part and text after the parenthesis ignored.
      {"\u00a0 tarlume/2.0\u2003\t(Linux-6.1;arm_64;extra) trailing ", ClientIdentity{P::CommandLine, "2.0", "Linux-6.1", "arm_64"}},
      {"tarlume/1.0 (linux)", ClientIdentity{P::CommandLine, "1.0", "linux", none}},
      {"tarlume/1.0 (lin ux; x86/64)", ClientIdentity{P::CommandLine, "1.0", none, none}},
      {"tarlume/1.0 (" + std::string(32, 'a') + "; " + std::string(33, 'b') + ")",
       ClientIdentity{P::CommandLine, "1.0", std::string(32, 'a'), none}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_client_identity(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tarlume
