/*
 * Pins down the ticket format from both ends: Ticket::parse() reads a wrapped base64url JSON
 * record, and canonical_ticket_text() writes one normal form back. The refusal table fixes the
 * order of the checks: unwrapping and base64url, the JSON record, version, lanes, port, direction,
 * then host. The helpers encode JSON literals into ticket texts, and minimal_ticket() is the
 * expected value that several tests start from. Origins and split_server_address() are tested on
 * values set directly, so they also cover hosts that parsing refuses.
 */
#include "engine/ticket/ticket.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/base64url.h"

namespace tarlume {
namespace {

// The result has no '=' padding, which the parser refuses, so it can serve as a ticket text as it
// stands.
std::string ticket_b64(std::string_view json) {
  return base64url_encode({reinterpret_cast<const uint8_t*>(json.data()), json.size()});
}

std::string ticket_link(std::string_view json) { return "tarlume://ticket/" + ticket_b64(json); }

// The optional keys have values other than their defaults, and no two numbers are equal, so a key
// read into the wrong field shows up. The keys are already in canonical order, so
// CanonicalTextTable expects this same text back.
constexpr std::string_view kFullJson =
    R"({"v":2,"h":"files.example.net:8443","w":9443,"p":7400,"t":7401,"i":[11,12,4294967295],)"
    R"("s":"s3cret","d":"download","n":"inbox/a.bin","b":1048576,"r":"Projects",)"
    R"("x":1800000000,"c":3,"k":48})";

// Must be changed together with minimal_ticket(), which spells out the same values.
constexpr std::string_view kMinimalJson = R"({"v":1,"h":"h.example","p":7400,"i":[5],"s":"k","d":"upload"})";

// Leaves w, t, n, b, r, x, c and k at the defaults of Ticket, which is what a parse without those
// keys must give.
Ticket minimal_ticket() {
  Ticket t;
  t.v = 1;
  t.h = "h.example";
  t.p = 7400;
  t.i = {5};
  t.s = "k";
  t.d = "upload";
  return t;
}

TEST(TicketTest, ReadsEveryField) {
  const Result<Ticket> got = Ticket::parse(ticket_link(kFullJson));
  ASSERT_TRUE(got.ok()) << got.error().text();
  Ticket want;
  want.v = 2;
  want.h = "files.example.net:8443";
  want.w = 9443;
  want.p = 7400;
  want.t = 7401;
  want.i = {11, 12, 4294967295u};
  want.s = "s3cret";
  want.d = "download";
  want.n = "inbox/a.bin";
  want.b = 1048576;
  want.r = "Projects";
  want.x = 1800000000;
  want.c = 3;
  want.k = 48;
  EXPECT_EQ(*got, want);
}

TEST(TicketTest, WrappingsAndSpacesGiveTheSameTicket) {
  const std::string b64 = ticket_b64(kMinimalJson);
  // After the scheme, ticket/ may stand once, twice or not at all. Without the scheme it is not
  // stripped; RefusalsInTheirOrder has that case. Trimming covers Unicode blanks as well as ASCII
  // ones.
  const std::string texts[] = {
      b64,
      "tarlume://" + b64,
      "tarlume://ticket/" + b64,
      "tarlume://ticket/ticket/" + b64,
      "  tarlume://ticket/" + b64 + "\n",
      "\t" + b64 + " \r\n",
      "\xc2\xa0" + b64 + "\xe3\x80\x80",  // no-break and ideographic spaces
  };
  for (const std::string& text : texts) {
    const Result<Ticket> got = Ticket::parse(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().text();
    EXPECT_EQ(*got, minimal_ticket()) << text;
  }
}

TEST(TicketTest, AbsentOptionalKeysTakeTheirDefaults) {
  struct Case {
    std::string_view json;
    void (*adjust)(Ticket&);
  };
  // A null t counts as absent, while a t of 0 is kept as a value distinct from absent. An empty s
  // is accepted as well.
  const Case cases[] = {
      {kMinimalJson, [](Ticket&) {}},
      {R"({"v":1,"h":"h.example","p":7400,"t":null,"i":[5],"s":"k","d":"upload"})", [](Ticket&) {}},
      // The parser does not check the TCP port.
      {R"({"v":1,"h":"h.example","p":7400,"t":0,"i":[5],"s":"k","d":"upload"})", [](Ticket& t) { t.t = 0; }},
      // Any order; a future key and a long one are skipped.
      {R"({"d":"upload","z":[1,{"a":null}],"s":"k","i":[5],"p":7400,"hh":"x","h":"h.example","v":1})",
       [](Ticket&) {}},
      {R"({"v":1,"h":"h.example","p":7400,"i":[5],"s":"","d":"upload"})", [](Ticket& t) { t.s = ""; }},
      // Any text that can name a host: the resolver reads international names.
      {R"({"v":1,"h":"b\u00fccher.example","p":7400,"i":[5],"s":"k","d":"upload"})",
       [](Ticket& t) { t.h = "b\xc3\xbc" "cher.example"; }},
      {R"({"v":1,"h":"my_host:8443","p":7400,"i":[5],"s":"k","d":"upload"})", [](Ticket& t) { t.h = "my_host:8443"; }},
      {R"({"v":1,"h":"[fe80::1%25eth0]","p":7400,"i":[5],"s":"k","d":"upload"})",
       [](Ticket& t) { t.h = "[fe80::1%25eth0]"; }},
  };
  for (const Case& c : cases) {
    const Result<Ticket> got = Ticket::parse(ticket_link(c.json));
    ASSERT_TRUE(got.ok()) << c.json << ": " << got.error().text();
    Ticket want = minimal_ticket();
    c.adjust(want);
    EXPECT_EQ(*got, want) << c.json;
  }
}

// Several texts carry more than one fault on purpose, and the expected message is that of the
// earliest check. Swapping two checks in the parser would show here: v 0 with port 0, no lanes and
// direction "up" must be refused for its version.
TEST(TicketTest, RefusalsInTheirOrder) {
  // The first prefix is for text that fails base64url decoding, the second for a bad JSON record
  // or a bad host. Refusals for version, lanes, port and direction have neither.
  constexpr std::string_view kNotTicket = "this does not look like a transfer ticket: ";
  constexpr std::string_view kUnreadable = "this transfer ticket is not readable: ";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string b64 = ticket_b64(kMinimalJson);
  const auto link = [](std::string_view json) { return ticket_link(json); };
  const Case cases[] = {
      // Wrapping and base64url.
      {"ticket/" + b64, std::string(kNotTicket) + "'/' at byte 6 is standard base64, not base64url"},
      {"tarlume://ticket/" + ticket_b64("{}") + "==", std::string(kNotTicket) +
                                                          "padding '=' is not used in base64url text (at byte 3)"},
      {"eyJ2Ijox+n0", std::string(kNotTicket) + "'+' at byte 8 is standard base64, not base64url"},
      {"eyJ2Ijox/n0", std::string(kNotTicket) + "'/' at byte 8 is standard base64, not base64url"},
      // "e30" is "{}"; "e31" carries a leftover bit.
      {"e31", std::string(kNotTicket) + "the last character '1' at byte 2 has unused bits set"},
      {"tarlume://", std::string(kUnreadable) + "EOF while parsing a value at line 1 column 0"},
      // The JSON record comes before every other check.
      {link(R"({"v":3,"i":[1],"s":"k","d":"upload"})"), std::string(kUnreadable) + "missing field `p` at line 1 column 36"},
      {link(R"({"v":256,"p":1,"i":[1],"s":"k","d":"upload"})"),
       std::string(kUnreadable) + "invalid value: integer `256`, expected u8 at line 1 column 8"},
      {link(R"({"v":1,"p":1,"i":[4294967296],"s":"k","d":"upload"})"),
       std::string(kUnreadable) + "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {link(R"({"v":1,"p":65536,"i":[1],"s":"k","d":"upload"})"),
       std::string(kUnreadable) + "invalid value: integer `65536`, expected u16 at line 1 column 16"},
      {link(R"({"v":1,"p":1,"i":[1],"s":"k","d":"upload","b":1.0})"),
       std::string(kUnreadable) + "invalid type: floating point `1.0`, expected u64 at line 1 column 49"},
      {link(R"({"v":1,"p":1,"i":[1],"s":"k","d":"upload","b":1e3})"),
       std::string(kUnreadable) + "invalid type: floating point `1000.0`, expected u64 at line 1 column 49"},
      {link(R"({"v":1,"p":1,"i":[1],"s":"k","d":"upload","x":-1})"),
       std::string(kUnreadable) + "invalid value: integer `-1`, expected u64 at line 1 column 48"},
      {link(R"({"v":1,"p":1,"i":[1],"s":"k","d":"upload","t":"7401"})"),
       std::string(kUnreadable) + "invalid type: string \"7401\", expected u16 at line 1 column 52"},
      {link(R"({"v":1,"p":1,"i":[1],"s":"k","d":"upload","p":2})"),
       std::string(kUnreadable) + "duplicate field `p` at line 1 column 45"},
      {link(R"({"v":1,"p":1,"i":[1],"s":"k","d":"upload"} x)"),
       std::string(kUnreadable) + "trailing characters at line 1 column 44"},
      {link(R"([1,"h",0,1,null,[1],"k","upload"])"),
       std::string(kUnreadable) + "invalid type: sequence, expected struct Ticket at line 1 column 0"},
      // Then the version, lanes, port and direction, each without a cause.
      {link(R"({"v":0,"p":0,"i":[],"s":"k","d":"up"})"),
       "this ticket is version 0, and this program understands up to version 2. Update tarlume."},
      {link(R"({"v":3,"p":1,"i":[1],"s":"k","d":"upload"})"),
       "this ticket is version 3, and this program understands up to version 2. Update tarlume."},
      {link(R"({"v":2,"p":0,"i":[],"s":"k","d":"up"})"), "this transfer ticket names no lanes"},
      {link(R"({"v":2,"p":0,"i":[1],"s":"k","d":"up"})"), "this transfer ticket names no port"},
      {link(R"({"v":2,"h":"a@b","p":1,"i":[1],"s":"k","d":"Download"})"),
       "this transfer ticket does not say which way the file goes"},
      {link(R"({"v":2,"p":1,"i":[1],"s":"k","d":"upload "})"),
       "this transfer ticket does not say which way the file goes"},
      // Last, a host that would move the origin somewhere else.
      {link(R"({"v":2,"h":"evil.example@files.example.net","p":1,"i":[1],"s":"k","d":"upload"})"),
       std::string(kUnreadable) + "bad server host 'evil.example@files.example.net'"},
      {link(R"({"v":2,"h":"evil.example/x?","p":1,"i":[1],"s":"k","d":"upload"})"),
       std::string(kUnreadable) + "bad server host 'evil.example/x?'"},
      {link(R"({"v":2,"h":"a.example#","p":1,"i":[1],"s":"k","d":"upload"})"),
       std::string(kUnreadable) + "bad server host 'a.example#'"},
      {link(R"({"v":2,"h":" a.example","p":1,"i":[1],"s":"k","d":"upload"})"),
       std::string(kUnreadable) + "bad server host ' a.example'"},
      // Nothing, or what cannot stand in a name.
      {link(R"({"v":2,"p":1,"i":[1],"s":"k","d":"upload"})"), std::string(kUnreadable) + "bad server host ''"},
      {link(R"({"v":2,"h":"","p":1,"i":[1],"s":"k","d":"upload"})"), std::string(kUnreadable) + "bad server host ''"},
      {link(R"({"v":2,"h":"a.example\t","p":1,"i":[1],"s":"k","d":"upload"})"),
       std::string(kUnreadable) + "bad server host 'a.example\t'"},
      {link(R"({"v":2,"h":"a\u0001b","p":1,"i":[1],"s":"k","d":"upload"})"),
       std::string(kUnreadable) + "bad server host 'a\x01" "b'"},
      {link(R"({"v":2,"h":"a\u00a0b","p":1,"i":[1],"s":"k","d":"upload"})"),
       std::string(kUnreadable) + "bad server host 'a\xc2\xa0" "b'"},
      {link(R"({"v":2,"h":"a.example/","p":1,"i":[1],"s":"k","d":"upload"})"),
       std::string(kUnreadable) + "bad server host 'a.example/'"},
  };
  // JSON positions refer to the decoded record, not to the ticket text: where b is 1.0, the number
  // ends at column 49 of the JSON. A missing h is no JSON error; it reads as an empty host and is
  // refused by the last check.
  for (const Case& c : cases) {
    const Result<Ticket> got = Ticket::parse(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().text(), c.error) << c.text;
  }
}

TEST(TicketTest, RefusalsOfStepsFiveToEightCarryNoCause) {
  // The version message stands alone, with no underlying cause attached, so phrases() has nothing
  // to list.
  const Result<Ticket> got = Ticket::parse(ticket_link(R"({"v":9,"p":1,"i":[1],"s":"k","d":"upload"})"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().phrases().empty());
  EXPECT_NE(got.error().text().find("version"), std::string::npos);
}

TEST(TicketTest, OriginFromHostAndWebPort) {
  struct Case {
    std::string_view h;
    uint16_t w;
    std::string_view origin;
  };
  // With w at 0 or 443 a port in h stands; another w replaces it, as 9000 does with 8443. What is
  // no valid port, such as :0, :65536 or a bare colon, stays in the origin as text. Without
  // brackets an IPv6 address is not searched for a port, so 2001:db8::1:8443 is left whole.
  const Case cases[] = {
      {"files.example.net", 0, "https://files.example.net"},
      {"files.example.net", 443, "https://files.example.net"},
      {"files.example.net", 9000, "https://files.example.net:9000"},
      {"files.example.net:8443", 0, "https://files.example.net:8443"},
      {"files.example.net:8443", 443, "https://files.example.net:8443"},
      {"files.example.net:8443", 9000, "https://files.example.net:9000"},
      {"[2001:db8::1]:8443", 0, "https://[2001:db8::1]:8443"},
      {"[2001:db8::1]", 0, "https://[2001:db8::1]"},
      {"2001:db8::1", 0, "https://2001:db8::1"},
      {"2001:db8::1:8443", 0, "https://2001:db8::1:8443"},
      {"files.example.net:0", 0, "https://files.example.net:0"},
      {"files.example.net:65536", 443, "https://files.example.net:65536"},
      {"files.example.net:", 0, "https://files.example.net:"},
      {"", 0, "https://"},
  };
  for (const Case& c : cases) {
    // The fields are set directly, since parse() would refuse the empty host before origin() could
    // be asked.
    Ticket t = minimal_ticket();
    t.h = c.h;
    t.w = c.w;
    EXPECT_EQ(t.origin(), c.origin) << c.h << " w " << c.w;
  }
}

TEST(TicketTest, SplitServerAddressTable) {
  struct Case {
    std::string_view text;
    uint16_t given;
    ServerAddress want;
  };
  // A port is split off only if it is all digits, from 1 to 65535, and follows a bracketed host or
  // a non-empty name with no other colon; otherwise the whole text stays the host. So name:08443
  // gives name and 8443, while a:b:8443 is left whole with port 443. The 20-digit port would
  // overflow 64 bits and must not wrap round to a valid number. A given port other than 0 and 443
  // wins over the one in the text.
  const Case cases[] = {
      {"name", 0, {"name", 443}},
      {"name", 7000, {"name", 7000}},
      {"name:8443", 0, {"name", 8443}},
      {"name:08443", 0, {"name", 8443}},  // leading zeros allowed
      {"name:0008443", 443, {"name", 8443}},
      {"name:8443", 7000, {"name", 7000}},  // the host still loses its port
      {"name:65535", 0, {"name", 65535}},
      {"name:65536", 0, {"name:65536", 443}},
      {"name:99999999999999999999", 0, {"name:99999999999999999999", 443}},
      {"name:0", 0, {"name:0", 443}},
      {"name:", 0, {"name:", 443}},
      {"name:84a3", 0, {"name:84a3", 443}},
      {"name:+443", 0, {"name:+443", 443}},
      {":8443", 0, {":8443", 443}},
      {"a:b:8443", 0, {"a:b:8443", 443}},
      {"::1", 0, {"::1", 443}},
      {"  name:8443\n", 0, {"name", 8443}},
      {"\xe2\x80\x83name\xc2\xa0", 0, {"name", 443}},
      {"[::1]", 0, {"[::1]", 443}},
      {"[::1]:8443", 0, {"[::1]", 8443}},
      {"[::1]:8443", 7000, {"[::1]", 7000}},
      {"[]:8443", 0, {"[]", 8443}},
      {"[]", 0, {"[]", 443}},
      {"[::1", 0, {"[::1", 443}},
      {"[::1]:", 0, {"[::1]:", 443}},
      {"[::1]:0", 0, {"[::1]:0", 443}},
      {"[::1]x", 0, {"[::1]x", 443}},
      {"[::1]8443", 0, {"[::1]8443", 443}},
      {"[::1]:84:43", 0, {"[::1]:84:43", 443}},
      {"", 0, {"", 443}},
      {"", 8000, {"", 8000}},
  };
  for (const Case& c : cases) {
    const ServerAddress got = split_server_address(c.text, c.given);
    EXPECT_EQ(got.host, c.want.host) << c.text << " given " << c.given;
    EXPECT_EQ(got.port, c.want.port) << c.text << " given " << c.given;
  }
}

TEST(TicketTest, HostRefusalNamesTheHostByKind) {
  const Result<Ticket> got = Ticket::parse(ticket_link(R"({"v":2,"h":" ","p":1,"i":[1],"s":"k","d":"upload"})"));
  ASSERT_FALSE(got.ok());
  // The refused host can be had from the error by type, so a caller need not cut it out of the
  // message. The pointer is null when the refusal has another reason, as with the empty lane list
  // below.
  const TicketHostFault* fault = got.error().find<TicketHostFault>();
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->host(), " ");
  EXPECT_EQ(Ticket::parse(ticket_link(R"({"v":2,"h":"a","p":1,"i":[],"s":"k","d":"upload"})")).error().find<TicketHostFault>(),
            nullptr);
}

// The JSON inside a canonical text.
std::string canonical_json(const Ticket& t) {
  const Result<std::vector<uint8_t>> bytes = base64url_decode(canonical_ticket_text(t));
  // An ASSERT macro cannot be used in a function that returns a value. A failed decode gives an
  // empty string, which matches none of the expected texts either.
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(TicketTest, CanonicalTextTable) {
  struct Case {
    std::string_view json;
    std::string_view canonical;
  };
  const Case cases[] = {
      // Every key, in the table's order.
      {kFullJson,
       R"({"v":2,"h":"files.example.net:8443","w":9443,"p":7400,"t":7401,"i":[11,12,4294967295],)"
       R"("s":"s3cret","d":"download","n":"inbox/a.bin","b":1048576,"r":"Projects","x":1800000000,"c":3,"k":48})"},
      // Order, blanks and unknown keys do not count; "n" and "b" are always written.
      {R"( { "d" : "upload", "z" : [1, {"q": null}], "i" : [ 5 ], "s":"k", "p":7400, "h":"h.example", "v":1 } )",
       R"({"v":1,"h":"h.example","p":7400,"i":[5],"s":"k","d":"upload","n":"","b":0})"},
      // 443, 0 and empty are left out; a TCP port of 0 is a value and stays.
      {R"({"v":1,"h":"h.example","w":443,"p":7400,"t":0,"i":[5],"s":"k","d":"upload","r":"","x":0,"c":0,"k":0})",
       R"({"v":1,"h":"h.example","p":7400,"t":0,"i":[5],"s":"k","d":"upload","n":"","b":0})"},
      {R"({"v":1,"h":"h.example","w":0,"p":7400,"t":null,"i":[5],"s":"k","d":"upload"})",
       R"({"v":1,"h":"h.example","p":7400,"i":[5],"s":"k","d":"upload","n":"","b":0})"},
      // Beyond ASCII as UTF-8; what JSON must escape, escaped.
      {R"({"v":2,"h":"h.example","p":1,"i":[1],"s":"a\"b\\c\u0001","d":"download","n":"b\u00fccher/\u65e5\ud83d\ude00"})",
       "{\"v\":2,\"h\":\"h.example\",\"p\":1,\"i\":[1],\"s\":\"a\\\"b\\\\c\\u0001\",\"d\":\"download\","
       "\"n\":\"b\xc3\xbc" "cher/\xe6\x97\xa5\xf0\x9f\x98\x80\",\"b\":0}"},
  };
  for (const Case& c : cases) {
    const Result<Ticket> got = Ticket::parse(ticket_link(c.json));
    ASSERT_TRUE(got.ok()) << c.json << ": " << got.error().text();
    EXPECT_EQ(canonical_json(*got), c.canonical) << c.json;
    // It reads back to the same ticket, 443 naming the same port as 0.
    const Result<Ticket> back = Ticket::parse(canonical_ticket_text(*got));
    ASSERT_TRUE(back.ok()) << back.error().text();
    Ticket want = *got;
    // A w of 443 is not written and so reads back as 0; the third case needs this adjustment.
    if (want.w == 443) want.w = 0;
    EXPECT_EQ(*back, want) << c.json;
    // Writing a second time must change nothing, and origin() must not notice the dropped 443, as
    // it treats 443 and 0 alike.
    EXPECT_EQ(canonical_ticket_text(*back), canonical_ticket_text(*got));
    EXPECT_EQ(back->origin(), got->origin());
  }
}

TEST(TicketTest, CanonicalTextIsTheSameForEveryWrapping) {
  const std::string want = canonical_ticket_text(minimal_ticket());
  // The canonical text is made from the parsed ticket alone, so scheme, path and leading blanks
  // leave no trace in it.
  for (const std::string& text : {ticket_b64(kMinimalJson), ticket_link(kMinimalJson), "  " + ticket_link(kMinimalJson)}) {
    const Result<Ticket> got = Ticket::parse(text);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(canonical_ticket_text(*got), want);
  }
  EXPECT_EQ(want.find_first_of("=+/:"), std::string::npos);
}

}  // namespace
}  // namespace tarlume
