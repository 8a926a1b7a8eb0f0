// The view of a ticket: the host and web port, the local file name, the kind of
// transfer, and the one writer's text.
#include "desktop/jobs/ticket_view.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tarlume {
namespace {

Ticket ticket_from(std::string_view keys) {
  Ticket t;
  const Status read = json::read(std::string(R"({"p":1,"i":[1],"s":"k",)") + std::string(keys) + "}", t);
  EXPECT_TRUE(read.ok()) << keys << ": " << read.error().text();
  return t;
}

TEST(TicketViewTest, ViewTable) {
  struct Case {
    std::string_view keys;
    std::string_view host;
    uint16_t web_port;
    std::string_view file_name;
    bool folder;
    bool set;
    std::string_view origin;
  };
  const Case cases[] = {
      // A set: its name made safe for the disk.
      {R"("v":2,"h":"f.example","d":"download","n":"reports/2026:Q1")", "f.example", 0, "reports-2026-Q1", false, true,
       "https://f.example"},
      {R"("v":2,"h":"f.example","d":"download","n":"...")", "f.example", 0, "Tarlume files", false, true,
       "https://f.example"},
      {R"("v":2,"h":"f.example","d":"download","n":" a/b/ ")", "f.example", 0, "a-b-", false, true, "https://f.example"},
      // One file: the last segment of its path, as it is.
      {R"("v":1,"h":"f.example","d":"download","n":"inbox/reports/")", "f.example", 0, "reports", false, false,
       "https://f.example"},
      {R"("v":1,"h":"f.example","d":"upload","n":"inbox/a:b.txt")", "f.example", 0, "a:b.txt", false, false,
       "https://f.example"},
      {R"("v":1,"h":"f.example","d":"download","n":"plain")", "f.example", 0, "plain", false, false, "https://f.example"},
      // The name the worker writes: never ".", ".." or the download folder itself.
      {R"("v":1,"h":"f.example","d":"download","n":"in/two\nlines.bin")", "f.example", 0, "two-lines.bin", false, false,
       "https://f.example"},
      {R"("v":1,"h":"f.example","d":"download","n":"///")", "f.example", 0, "transfer", false, false,
       "https://f.example"},
      {R"("v":1,"h":"f.example","d":"download","n":"report.pdf/.")", "f.example", 0, "report.pdf", false, false,
       "https://f.example"},
      {R"("v":1,"h":"f.example","d":"download","n":"x/..")", "f.example", 0, "transfer", false, false,
       "https://f.example"},
      {R"("v":1,"h":"f.example","d":"download","n":"..")", "f.example", 0, "transfer", false, false,
       "https://f.example"},
      // A version-2 upload goes into a server folder.
      {R"("v":2,"h":"f.example","d":"upload","n":"team/in/")", "f.example", 0, "in", true, false, "https://f.example"},
      // The web port: the host's own, the ticket's, and 443 as none.
      {R"("v":1,"h":"f.example:8443","d":"download","n":"x")", "f.example", 8443, "x", false, false,
       "https://f.example:8443"},
      {R"("v":1,"h":"f.example:8443","w":9443,"d":"download","n":"x")", "f.example", 9443, "x", false, false,
       "https://f.example:9443"},
      {R"("v":1,"h":"f.example","w":8443,"d":"download","n":"x")", "f.example", 8443, "x", false, false,
       "https://f.example:8443"},
      {R"("v":1,"h":"f.example","w":443,"d":"download","n":"x")", "f.example", 0, "x", false, false,
       "https://f.example"},
      {R"("v":1,"h":"f.example:443","d":"download","n":"x")", "f.example", 0, "x", false, false, "https://f.example"},
      {R"("v":1,"h":"[2001:db8::1]","d":"download","n":"x")", "[2001:db8::1]", 0, "x", false, false,
       "https://[2001:db8::1]"},
      {R"("v":1,"h":"[2001:db8::1]:8443","d":"download","n":"x")", "[2001:db8::1]", 8443, "x", false, false,
       "https://[2001:db8::1]:8443"},
  };
  // A name longer than the disk takes is cut as the worker cuts it.
  const std::string long_keys = R"("v":1,"h":"f.example","d":"download","n":")" + std::string(300, 'x') + "\"";
  const std::string long_name(100, 'x');
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back(Case{long_keys, "f.example", 0, long_name, false, false, "https://f.example"});
  for (const Case& c : all) {
    const Ticket t = ticket_from(c.keys);
    const TicketView view = ticket_view(t);
    EXPECT_EQ(view.host, c.host) << c.keys;
    EXPECT_EQ(view.web_port, c.web_port) << c.keys;
    EXPECT_EQ(view.file_name, c.file_name) << c.keys;
    EXPECT_EQ(view.folder, c.folder) << c.keys;
    EXPECT_EQ(view.set, c.set) << c.keys;
    EXPECT_EQ(view.remote_path, t.n) << c.keys;
    EXPECT_EQ(t.origin(), c.origin) << c.keys;
    const std::string text = json::to_text(view);
    EXPECT_EQ(text.find("\"webPort\"") != std::string::npos, c.web_port != 0) << text;
  }
}

// A size no file can have is not shown as one; the largest real size is kept.
TEST(TicketViewTest, ASizeThatCannotBeRealIsNotKnown) {
  const struct {
    std::string_view b;
    uint64_t size;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"9223372036854775807", 9223372036854775807ULL},
      {"9223372036854775808", 0},
      {"18446744073709551615", 0},
  };
  for (const auto& c : cases) {
    const std::string keys = R"("v":2,"h":"f.example","d":"download","n":"set","b":)" + std::string(c.b);
    EXPECT_EQ(ticket_view(ticket_from(keys)).size, c.size) << c.b;
  }
}

TEST(TicketViewTest, WrittenInKeyOrder) {
  const TicketView view = ticket_view(
      ticket_from(R"("v":2,"h":" f.example:8443 ","d":"upload","n":"team/\"in\"","b":7,"r":"R","x":9,"c":3,"k":48)"));
  EXPECT_EQ(json::to_text(view),
            R"({"host":"f.example","webPort":8443,"direction":"upload","remotePath":"team/\"in\"",)"
            R"("fileName":"\"in\"","size":7,"folder":true,"rootName":"R","startBy":9,"set":false,)"
            R"("fileCount":3,"resumeHours":48})");
  TicketView plain = view;
  plain.web_port = 443;  // a view made elsewhere may carry it; it is never written
  EXPECT_EQ(json::to_text(plain, json::Style::Pretty),
            "{\n  \"host\": \"f.example\",\n  \"direction\": \"upload\",\n  \"remotePath\": \"team/\\\"in\\\"\",\n"
            "  \"fileName\": \"\\\"in\\\"\",\n  \"size\": 7,\n  \"folder\": true,\n  \"rootName\": \"R\",\n"
            "  \"startBy\": 9,\n  \"set\": false,\n  \"fileCount\": 3,\n  \"resumeHours\": 48\n}");
}

}  // namespace
}  // namespace tarlume
