/*
 * Pins down how the server's version record is read from JSON, in two shapes: Version, which takes
 * just the capability list, and ServerVersion, which takes the version and the oldest clients
 * allowed. Both table tests go through read_or_error, so good and bad input share one table and
 * error texts are compared word for word, position included. The last test decides from a
 * capability list whether the ticket route can be used.
 */
#include "receive/api/server_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarlume {
namespace {

// Folds a read into one string, "ok" or the error's text, so that a table needs a single column
// for both outcomes.
template <class T>
std::string read_or_error(std::string_view text, T& out) {
  const Status s = json::read(text, out);
  return s.ok() ? "ok" : s.error().text();
}

TEST(ServerVersionTest, VersionReadsTheCapabilityList) {
  using List = std::vector<std::string>;
  // Columns count from 1 and point at where reading stopped. In the duplicate case the first key
  // and its list fill columns 2 to 21, a comma follows, and the second key ends at column 36. For
  // null it is the last letter, column 20.
  const struct {
    const char* text;
    const char* result;
    List want;
  } cases[] = {
      {R"({"version":"3.1.0","capabilities":["ticket-https","data-probe"],"x":{"y":[1]}})", "ok",
       {"ticket-https", "data-probe"}},
      {"  {}  ", "ok", {}},
      {R"({"version":"3.1.0"})", "ok", {}},
      {R"([["delta","multi-route"]])", "ok", {"delta", "multi-route"}},
      {"[]", "ok", {}},
      {R"({"capabilities":["a"],"capabilities":["b"]})", "duplicate field `capabilities` at line 1 column 36", {}},
      {R"({"capabilities":null})", "invalid type: null, expected a sequence at line 1 column 20", {}},
      {R"({"capabilities":[1]})", "invalid type: integer `1`, expected a string at line 1 column 18", {}},
      {R"({} x)", "trailing characters at line 1 column 4", {}},
      {"not json", "expected ident at line 1 column 2", {}},
      {R"("ticket-https")", "invalid type: string \"ticket-https\", expected struct Version at line 1 column 14", {}},
  };
  for (const auto& c : cases) {
    Version v;
    EXPECT_EQ(read_or_error(c.text, v), c.result) << c.text;
    // After a failed read the value is not looked at, so what a half-read record holds is left
    // open.
    if (std::string(c.result) == "ok") {
      EXPECT_EQ(v.capabilities, c.want) << c.text;
    }
  }
}

TEST(ServerVersionTest, ServerVersionAndMinClientReaders) {
  // Missing fields stay empty and unknown ones, such as "other", are skipped. In the array form
  // position replaces the names: version first, then cli and desktop.
  const struct {
    const char* text;
    const char* result;
    ServerVersion want;
  } cases[] = {
      {R"({"version":"3.1.0","minClient":{"cli":"1.2.0","desktop":"2.10.0"},"capabilities":[]})", "ok",
       {"3.1.0", {"1.2.0", "2.10.0"}}},
      {R"({"version":"3.1.0"})", "ok", {"3.1.0", {}}},
      {R"({"minClient":{"desktop":"2.0.0","other":1}})", "ok", {"", {"", "2.0.0"}}},
      {R"(["3.0.0",["1.0.0","2.0.0"]])", "ok", {"3.0.0", {"1.0.0", "2.0.0"}}},
      {R"({"version":"1","version":"2"})", "duplicate field `version` at line 1 column 24", {}},
      {R"({"minClient":{"cli":"1","cli":"2"}})", "duplicate field `cli` at line 1 column 29", {}},
      {R"({"minClient":"2.0.0"})", "invalid type: string \"2.0.0\", expected struct MinClient at line 1 column 20", {}},
      {R"(7)", "invalid type: integer `7`, expected struct ServerVersion at line 1 column 1", {}},
  };
  for (const auto& c : cases) {
    ServerVersion v;
    EXPECT_EQ(read_or_error(c.text, v), c.result) << c.text;
    if (std::string(c.result) == "ok") {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
}

TEST(ServerVersionTest, TicketRouteNeedsTheWordsWhole) {
  using List = std::vector<std::string>;
  // A download needs ticket-https and data-probe; an upload is refused with those two and accepted
  // once route-handoff joins them. Words and direction must match exactly: a capital letter or a
  // trailing space is enough for a no.
  const struct {
    List caps;
    const char* direction;
    bool want;
  } cases[] = {
      {{"ticket-https", "data-probe"}, "download", true},
      {{"ticket-https", "data-probe"}, "upload", false},
      {{"data-probe", "route-handoff", "ticket-https"}, "upload", true},
      {{"ticket-https", "data-probe"}, "Download", false},
      {{"Ticket-https", "data-probe"}, "download", false},
      {{"ticket-https ", "data-probe"}, "download", false},
      {{"ticket-https"}, "download", false},
      {{"data-probe", "route-handoff"}, "upload", false},
      {{}, "download", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ticket_route_capable(c.caps, c.direction), c.want) << c.direction << " " << c.caps.size();
  }
}

}  // namespace
}  // namespace tarlume
