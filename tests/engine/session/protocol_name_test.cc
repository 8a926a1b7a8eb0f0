#include "engine/session/protocol_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarlume {
namespace protocol_name_test {
namespace {

TEST(ProtocolNameTest, NamesEachKindOfRoute) {
  struct Case {
    std::string route;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"  udp+https \n", "Tarlume (UDP)"},
      {"UDP x4", "Tarlume (UDP)"},
      {"https", "HTTPS"},
      {"HTTPS x2", "HTTPS x2"},
      {"http", "Tarlume (TCP)"},  // under five characters: not HTTPS
      {"SSH x2", "Tarlume protocol (SSH x2)"},
      {" ssh ", "Tarlume protocol (ssh)"},
      {"TCP x8", "Tarlume (TCP) x8"},
      {"TCP x4 (bbr)", "Tarlume (TCP) x4 (bbr)"},
      {"tcp x8", "Tarlume (TCP)"},  // the TCP label is matched in its own case
      {"TCP", "Tarlume (TCP)"},
      {"\u00a0TCP x2\u3000", "Tarlume (TCP) x2"},  // Unicode white space is trimmed too
      {"", "Tarlume (TCP)"},
      {"ab", "Tarlume (TCP)"},
  };
  for (const Case& c : cases) EXPECT_EQ(protocol_name(c.route), c.name) << '"' << c.route << '"';
}

}  // namespace
}  // namespace protocol_name_test
}  // namespace tarlume
