/*
 * Checks how JSON text becomes a HandoffEnvelope, and how a LinkTarget turns a host and a port
 * into an https origin. The parse cases go through parse_envelope(), which hands the bytes to
 * HandoffEnvelope::parse() and gets back an envelope or an error whose text is compared in full.
 * Parsing settles JSON types, integer ranges and required fields; the meaning of the values stays
 * open. The origin table builds its targets directly, without parsing.
 */
#include "engine/ticket/handoff.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarlume {
namespace {

Result<HandoffEnvelope> parse_envelope(std::string_view json) {
  return HandoffEnvelope::parse({reinterpret_cast<const uint8_t*>(json.data()), json.size()});
}

TEST(HandoffTest, ReadsAnEnvelope) {
  const Result<HandoffEnvelope> got = parse_envelope(
      R"( {"v":3,"h":"files.example.net:9443","w":8443,"q":"Ab_9-x","p":7400,"i":[1,4294967295],"s":"x","d":"receive"} )");
  ASSERT_TRUE(got.ok()) << got.error().text();
  HandoffEnvelope want;
  want.v = 3;
  want.h = "files.example.net:9443";
  want.w = 8443;
  want.q = "Ab_9-x";
  want.p = 7400;
  // The ids sit in a value that holds either a list or a text, hence the explicit vector.
  // 4294967295 is the largest u32 and must still fit.
  want.i.value = std::vector<uint32_t>{1, 4294967295u};
  want.s = "x";
  want.d = "receive";
  EXPECT_EQ(*got, want);
}

TEST(HandoffTest, TakesOnlyTheJsonTypesIntoAccount) {
  struct Case {
    std::string_view json;
    uint16_t w;
    HandoffIds i;
  };
  // The form of i is kept as it came: "7,8" stays one string and is not split into numbers. The
  // second case also shuffles the keys and adds an unknown one, zz, which is skipped.
  const Case cases[] = {
      // No w reads as 0, which the link target turns into 443.
      {R"({"v":4,"h":"h","q":"c","p":1,"i":[],"s":"","d":"sync"})", 0, {std::vector<uint32_t>{}}},
      // i as a text, as some writers give it.
      {R"({"d":"sync","s":"","i":"7,8","p":1,"q":"c","h":"h","v":4,"w":8443,"zz":{}})", 8443, {std::string("7,8")}},
  };
  for (const Case& c : cases) {
    const Result<HandoffEnvelope> got = parse_envelope(c.json);
    ASSERT_TRUE(got.ok()) << c.json << ": " << got.error().text();
    EXPECT_EQ(got->w, c.w);
    EXPECT_EQ(got->i, c.i);
  }
  // Version, purpose, host and code are the callers' to check.
  const Result<HandoffEnvelope> odd =
      parse_envelope(R"({"v":9,"h":"a b/c","q":"","p":0,"i":[],"s":"","d":"Receive"})");
  ASSERT_TRUE(odd.ok()) << odd.error().text();
  EXPECT_EQ(odd->v, 9);
  EXPECT_EQ(odd->d, "Receive");
}

TEST(HandoffTest, RefusesWhatIsNoEnvelope) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // Columns count from 1. A missing field is noticed at the closing brace, so the first text, 53
  // characters long, fails at column 53. A duplicate is noticed at the closing quote of the second
  // key, here column 26.
  const Case cases[] = {
      {R"({"v":3,"h":"h","q":"c","i":[1],"s":"x","d":"receive"})", "missing field `p` at line 1 column 53"},
      {R"({"v":3,"h":"h","q":"c","p":1,"s":"x","d":"receive"})", "missing field `i` at line 1 column 51"},
      {R"({"v":3,"h":"h","q":"c","p":1,"i":[1],"d":"receive"})", "missing field `s` at line 1 column 51"},
      // A ticket's JSON has no code.
      {R"({"v":2,"h":"h","p":7400,"i":[5],"s":"k","d":"upload"})", "missing field `q` at line 1 column 53"},
      {R"({"v":3,"h":"h","q":"c","p":1,"i":[4294967296],"s":"x","d":"receive"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 45"},
      {R"({"v":3,"h":"h","q":"c","p":1,"i":7,"s":"x","d":"receive"})",
       "invalid type: integer `7`, expected a sequence of u32 or a string at line 1 column 34"},
      {R"({"v":3,"h":"h","w":65536,"q":"c","p":1,"i":[1],"s":"x","d":"receive"})",
       "invalid value: integer `65536`, expected u16 at line 1 column 24"},
      {R"({"v":3,"h":"h","q":"c","q":"d","p":1,"i":[1],"s":"x","d":"receive"})",
       "duplicate field `q` at line 1 column 26"},
      {R"({"v":3,"h":"h","q":"c","p":1,"i":[1],"s":"x","d":"receive"}})", "trailing characters at line 1 column 60"},
      {R"([3,"h",0,"c",1,[1],"x","receive"])", "invalid type: sequence, expected struct HandoffEnvelope at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    const Result<HandoffEnvelope> got = parse_envelope(c.json);
    ASSERT_FALSE(got.ok()) << c.json;
    EXPECT_EQ(got.error().text(), c.error) << c.json;
  }
}

TEST(HandoffTest, LinkTargetOrigin) {
  struct Case {
    std::string_view host;
    uint16_t port;
    std::string_view origin;
  };
  // Port 443 lets a port written in the host stand, so :9443 survives, while 8000 replaces it. A
  // bare IPv6 address is not split at its last colon, or the final 2 would be read as a port.
  const Case cases[] = {
      {"files.example.net", 443, "https://files.example.net"},
      {"files.example.net", 8443, "https://files.example.net:8443"},
      {"files.example.net:9443", 443, "https://files.example.net:9443"},
      {"files.example.net:9443", 8000, "https://files.example.net:8000"},
      {"[2001:db8::2]:9443", 443, "https://[2001:db8::2]:9443"},
      {"2001:db8::2", 443, "https://2001:db8::2"},
  };
  for (const Case& c : cases) {
    const LinkTarget target{std::string(c.host), "code", c.port};
    EXPECT_EQ(target.origin(), c.origin) << c.host << " port " << c.port;
  }
}

}  // namespace
}  // namespace tarlume
