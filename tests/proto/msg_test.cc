/*
 * Pins the JSON text of control messages in both directions, along with the exact error strings
 * and the debug text. Table cases run through msg_serialize and then through msg_deserialize,
 * which is strict, or msg_from_json, which can report an unknown kind as an empty optional instead
 * of an error. The helpers decoded and tolerant fold each outcome into one string, so a table
 * compares messages and failures alike. Expected columns count from 1, so editing an input can
 * move its expected place.
 */
#include "proto/msg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tarlume {
namespace {

// Strict path as one string: a good message is written out again, so a bad input that wrongly
// decodes shows up as JSON in the failure output.
std::string decoded(std::string_view text) {
  const Result<Msg> m = msg_deserialize(text);
  return m.ok() ? msg_serialize(*m) : m.error().text();
}

// Tolerant path with three outcomes: the error text, "none" for a skipped kind, or the message
// written out again. The error must be returned first, because the optional exists only in a good
// result.
std::string tolerant(std::string_view text) {
  const Result<std::optional<Msg>> m = msg_from_json(text);
  if (!m.ok()) return m.error().text();
  return *m ? msg_serialize(**m) : "none";
}

// Common part of the error for an unknown kind. Cases append their own place: in {"t":"zzz"} the
// closing quote of the value is column 10, in ["zzz"] it is column 6. A new kind has to be added
// here and in the two other copies of the list below.
constexpr std::string_view kUnknownKind =
    "unknown variant `zzz`, expected one of `offer`, `accept`, `reject`, `eof`, `hash`, `done`, "
    "`close`, `error`, `pace`, `wait`, `until`, `checking`";

// Every kind, with its exact text: "t" first, fields in declaration order, none as null.
TEST(MsgTest, EveryKindEncodesInOrderAndRoundTrips) {
  // The initializers are positional, so they depend on the field order of each struct. Octal 0644
  // appears in the text as decimal 420, and 1 << 20 as 1048576. 18446744073709551615 is the
  // largest uint64_t and would be rounded if it passed through a double. Whole doubles keep their
  // fraction, 3.0 and not 3. Control characters are escaped, but UTF-8 bytes stay as they are.
  const struct {
    Msg msg;
    std::string_view text;
  } cases[] = {
      {MsgOffer{7, "a \"b\".bin", 1000, 1452, false, 0644, -3, true, false, 0},
       R"({"t":"offer","file_id":7,"name":"a \"b\".bin","size":1000,"block":1452,"synthetic":false,)"
       R"("mode":420,"mtime":-3,"resume":true,"tree":false,"index_len":0})"},
      {MsgOffer{0, "dir", std::nullopt, 1, true, std::nullopt, std::nullopt, false, true, 99},
       R"({"t":"offer","file_id":0,"name":"dir","size":null,"block":1,"synthetic":true,"mode":null,)"
       R"("mtime":null,"resume":false,"tree":true,"index_len":99})"},
      {MsgAccept{1, 18446744073709551615u, {{0, 4}, {9, 9}}},
       R"({"t":"accept","file_id":1,"max_data":18446744073709551615,"have":[[0,4],[9,9]]})"},
      {MsgAccept{1, 2, {}}, R"({"t":"accept","file_id":1,"max_data":2,"have":[]})"},
      {MsgReject{"no\nroom"}, R"({"t":"reject","reason":"no\nroom"})"},
      {MsgEof{3, 4096}, R"({"t":"eof","blocks":3,"bytes":4096})"},
      {MsgHash{5, "af13"}, R"({"t":"hash","bytes":5,"blake3":"af13"})"},
      {MsgDone{5, "af13", true, 2, 0.25, 1, 1e-7},
       R"({"t":"done","bytes":5,"blake3":"af13","committed":true,"rcvbuf_drops":2,"cpu_s":0.25,)"
       R"("stalls":1,"stall_ms":1e-7})"},
      {MsgDone{5, std::nullopt, false, 0, 3.0, 0, 0.0},
       R"({"t":"done","bytes":5,"blake3":null,"committed":false,"rcvbuf_drops":0,"cpu_s":3.0,)"
       R"("stalls":0,"stall_ms":0.0})"},
      {MsgClose{false, "disk full", false}, R"({"t":"close","ok":false,"reason":"disk full","verified":false})"},
      {MsgClose{true, std::nullopt, true}, R"({"t":"close","ok":true,"reason":null,"verified":true})"},
      {MsgError{"bad \x01 \xc3\xa9"}, "{\"t\":\"error\",\"msg\":\"bad \\u0001 \xc3\xa9\"}"},
      {MsgPace{125000000}, R"({"t":"pace","bps":125000000})"},
      {MsgWait{"busy", 2}, R"({"t":"wait","reason":"busy","ahead":2})"},
      {MsgUntil{1, 77}, R"({"t":"until","file_id":1,"block":77})"},
      {MsgChecking{1 << 20}, R"({"t":"checking","done":1048576})"},
  };
  // Each case is checked in both directions against the literal text, since a round trip alone
  // would miss a field name misspelled alike in writer and reader. The tolerant reader must agree
  // with the strict one on every known kind.
  for (const auto& c : cases) {
    EXPECT_EQ(msg_serialize(c.msg), c.text);
    const Result<Msg> back = msg_deserialize(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().text();
    EXPECT_EQ(*back, c.msg) << c.text;
    const Result<std::optional<Msg>> tolerant_back = msg_from_json(c.text);
    ASSERT_TRUE(tolerant_back.ok() && tolerant_back->has_value()) << c.text;
    EXPECT_EQ(**tolerant_back, c.msg) << c.text;
  }
}

TEST(MsgTest, AbsentFieldsTakeDefaults) {
  // Absent optional fields and explicit nulls both end as nullopt. The other defaults are false,
  // zero or an empty list, except resume, which is true when left out. A whole number is accepted
  // for a double, so cpu_s 2 reads as 2.0. In the pace case with nested values only the top-level,
  // lower-case bps counts. The array form can leave out fields only at the end, as position alone
  // identifies them.
  const struct {
    std::string_view text;
    Msg want;
  } cases[] = {
      {R"({"t":"offer","file_id":1,"name":"a","block":1024,"synthetic":false,"size":5})",
       MsgOffer{1, "a", 5, 1024, false, std::nullopt, std::nullopt, true, false, 0}},
      {R"({"t":"offer","file_id":1,"name":"a","size":null,"block":2,"synthetic":true,"mode":null,"mtime":null})",
       MsgOffer{1, "a", std::nullopt, 2, true, std::nullopt, std::nullopt, true, false, 0}},
      {R"({"t":"offer","file_id":1,"name":"a","block":2,"synthetic":true})",
       MsgOffer{1, "a", std::nullopt, 2, true, std::nullopt, std::nullopt, true, false, 0}},
      {R"({"t":"accept","file_id":1,"max_data":2})", MsgAccept{1, 2, {}}},
      {R"({"t":"done","bytes":5})", MsgDone{5, std::nullopt, false, 0, 0.0, 0, 0.0}},
      {R"({"t":"done","bytes":5,"cpu_s":2,"stall_ms":-1})", MsgDone{5, std::nullopt, false, 0, 2.0, 0, -1.0}},
      {R"({"t":"done","bytes":5,"cpu_s":1.5e300})", MsgDone{5, std::nullopt, false, 0, 1.5e300, 0, 0.0}},
      {R"({"t":"close","ok":true})", MsgClose{true, std::nullopt, false}},
      // "t" last, white space around, unknown keys of any shape, an escaped key.
      {" {\"file_id\":4,\"block\":9,\n\"t\":\"until\"}\n\t\r ", MsgUntil{4, 9}},
      {R"({"t":"pace","x":[{"y":[1,{}]},null],"z":{"bps":"no"},"bps":1,"BPS":"x"})", MsgPace{1}},
      {R"({"\u0074":"pace","bps":1})", MsgPace{1}},
      // The array form: the kind, then the fields in declaration order.
      {R"(["offer",1,"a",null,2,false])", MsgOffer{1, "a", std::nullopt, 2, false, std::nullopt, std::nullopt, true, false, 0}},
      {R"(["accept",1,2])", MsgAccept{1, 2, {}}},
      {R"(["done",5,null])", MsgDone{5, std::nullopt, false, 0, 0.0, 0, 0.0}},
      {R"(["close",true,null])", MsgClose{true, std::nullopt, false}},
      {R"(["pace",5])", MsgPace{5}},
  };
  for (const auto& c : cases) {
    const Result<Msg> m = msg_deserialize(c.text);
    ASSERT_TRUE(m.ok()) << c.text << ": " << m.error().text();
    EXPECT_EQ(*m, c.want) << c.text;
  }
}

// Failures in the text and the tag carry a place; failures of a kind's fields do not.
TEST(MsgTest, RefusesWithReaderTexts) {
  // In {"t":"pace","bps":1}x the closing brace is column 20, so the stray x is reported at 21. A
  // line break restarts the count. In the nesting case the prefix takes 16 columns, so the 127th
  // bracket stands at 16 + 127 = 143; together with the outer object it opens level 128, one more
  // than is allowed.
  const struct {
    std::string text;
    // The wording for a bad number depends on how it was read. 4294967296 is 2^32, an integer too
    // big for u32, so its value is invalid. 18446744073709551616 is 2^64, which no 64-bit integer
    // holds, so it is read as a double and its type is invalid. Lengths in the array form leave
    // out the kind: ["offer",1,"a"] has length 2.
    std::string want;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"t":"pace","bps":1}x)", "trailing characters at line 1 column 21"},
      {"{\"t\":\"pace\",\"bps\":1}\n{}", "trailing characters at line 2 column 1"},
      {R"({"t":"pace","bps":1,})", "trailing comma at line 1 column 21"},
      {R"({"t":"pace","bps":1)", "EOF while parsing an object at line 1 column 19"},
      {R"({"t":"zzz"})", std::string(kUnknownKind) + " at line 1 column 10"},
      {R"({"t":"Offer"})", "unknown variant `Offer`, expected one of `offer`, `accept`, `reject`, `eof`, "
                           "`hash`, `done`, `close`, `error`, `pace`, `wait`, `until`, `checking` at line 1 column 12"},
      {R"({"t":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 6"},
      {R"({"t":null})", "invalid type: null, expected variant identifier at line 1 column 9"},
      {R"({"t":["pace"]})", "invalid type: sequence, expected variant identifier at line 1 column 5"},
      {R"({"t":"pace","t":"pace","bps":1})", "duplicate field `t` at line 1 column 15"},
      {R"({"bps":1})", "missing field `t` at line 1 column 9"},
      {"{}", "missing field `t` at line 1 column 2"},
      {"[]", "missing field `t` at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Msg at line 1 column 1"},
      {"-2.5", "invalid type: floating point `-2.5`, expected internally tagged enum Msg at line 1 column 4"},
      {R"("offer")", "invalid type: string \"offer\", expected internally tagged enum Msg at line 1 column 7"},
      {"null", "invalid type: null, expected internally tagged enum Msg at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Msg at line 1 column 4"},
      {R"({"t":"pace","bps":"\ud800"})", "unexpected end of hex escape at line 1 column 26"},
      {"{\"t\":\"pace\",\"x\":\"\xff\",\"bps\":1}", "invalid unicode code point at line 1 column 19"},
      {R"({"t":"pace","x":1e400,"bps":1})", "number out of range at line 1 column 21"},
      {R"({"t":"pace","bps":01})", "invalid number at line 1 column 20"},
      {R"({"t":"pace","x":)" + std::string(127, '[') + std::string(127, ']') + ",\"bps\":1}",
       "recursion limit exceeded at line 1 column 143"},
      // Field failures: no place, and found before the end of the text is looked at.
      {R"({"t":"offer","name":"a"})", "missing field `file_id`"},
      {R"({"t":"offer"} x)", "missing field `file_id`"},
      {R"({"t":"offer","file_id":1.5,"name":"a"})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"t":"offer","file_id":1e2,"name":"a"})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"t":"offer","file_id":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"offer","file_id":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"t":"eof","blocks":-1,"bytes":1})", "invalid value: integer `-1`, expected u64"},
      {R"({"t":"eof","blocks":18446744073709551616,"bytes":1})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"t":"eof","blocks":-0,"bytes":1})", "invalid type: floating point `-0.0`, expected u64"},
      {R"({"t":"offer","file_id":1,"name":"a","block":1,"synthetic":false,"mtime":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"t":"offer","file_id":1,"name":"a","block":1,"synthetic":false,"resume":null})",
       "invalid type: null, expected a boolean"},
      {R"({"t":"close","ok":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"reject","reason":["x"]})", "invalid type: sequence, expected a string"},
      {R"({"t":"pace","bps":1,"bps":2})", "duplicate field `bps`"},
      {R"({"t":"pace","bps":{},"bps":2})", "invalid type: map, expected u64"},
      {R"({"t":"done","bytes":5,"cpu_s":null})", "invalid type: null, expected f64"},
      {R"({"t":"done","bytes":5,"cpu_s":"1"})", "invalid type: string \"1\", expected f64"},
      {R"({"t":"accept","file_id":1,"max_data":2,"have":null})", "invalid type: null, expected a sequence"},
      {R"({"t":"accept","file_id":1,"max_data":2,"have":[5]})", "invalid type: integer `5`, expected a tuple of size 2"},
      {R"({"t":"accept","file_id":1,"max_data":2,"have":[[1]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"t":"accept","file_id":1,"max_data":2,"have":[[1,2,3]]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"t":"accept","file_id":1,"max_data":2,"have":[[1,-2]]})", "invalid value: integer `-2`, expected u64"},
      // The array form.
      {R"(["offer",1,"a"])", "invalid length 2, expected struct variant Msg::Offer with 10 elements"},
      {R"(["offer",1,"a",null,2,false,null,null,true,false,0,9])", "invalid length 11, expected 10 elements in sequence"},
      {R"(["accept",1])", "invalid length 1, expected struct variant Msg::Accept with 3 elements"},
      {R"(["done"])", "invalid length 0, expected struct variant Msg::Done with 7 elements"},
      {R"(["pace"])", "invalid length 0, expected struct variant Msg::Pace with 1 element"},
      {R"(["pace",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["zzz"])", std::string(kUnknownKind) + " at line 1 column 6"},
      {"[5]", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.text), c.want) << c.text;
}

TEST(MsgTest, TolerantDecodingSkipsUnknownKinds) {
  // An unknown kind is skipped only if the rest of the text is well-formed; otherwise the strict
  // error comes back. That error names what the strict reader meets first: {"t":"zzz","x":[1,]}
  // reports the kind at column 10, not the trailing comma behind it. Names are case-sensitive, so
  // Pace is unknown. An array is skipped when it holds the tag alone, while ["zzz",1] is refused.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"t":"zzz"})", "none"},
      {R"({"n":[1,{}],"t":"Pace","bps":1})", "none"},
      {R"(["zzz"])", "none"},
      // The tag is read alone: the rest of an unknown kind only needs to be well-formed.
      {"{\"t\":\"zzz\",\"x\":\"\xff\",\"y\":1e999}", "none"},
      {R"({"t":"pace","bps":1})", R"({"t":"pace","bps":1})"},
      // Known kinds, malformed text, or a tag that does not read: the strict error.
      {R"({"t":"pace"})", "missing field `bps`"},
      {R"({"t":"offer","name":"a"})", "missing field `file_id`"},
      {R"({"size":5,"t":"offer"})", "missing field `file_id`"},
      {R"({"t":"zzz"} x)", std::string(kUnknownKind) + " at line 1 column 10"},
      {R"({"t":"zzz","t":"y"})", std::string(kUnknownKind) + " at line 1 column 10"},
      {R"(["zzz",1])", std::string(kUnknownKind) + " at line 1 column 6"},
      {R"({"t":"zzz","x":[1,]})", std::string(kUnknownKind) + " at line 1 column 10"},
      {R"({"t":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 6"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"t":"pace","bps":1} x)", "trailing characters at line 1 column 22"},
  };
  for (const auto& c : cases) EXPECT_EQ(tolerant(c.text), c.want) << c.text;
}

TEST(MsgTest, NonFiniteDoublesDoNotSurvive) {
  // JSON has no number for these three values, so each is written as null.
  for (const double v : {NAN, INFINITY, -INFINITY}) {
    const std::string text = msg_serialize(MsgDone{1, std::nullopt, false, 0, v, 0, 0.0});
    EXPECT_EQ(text, R"({"t":"done","bytes":1,"blake3":null,"committed":false,"rcvbuf_drops":0,"cpu_s":null,)"
                    R"("stalls":0,"stall_ms":0.0})");
    // cpu_s may be absent, but an explicit null is refused, so the writer's own text does not read
    // back.
    EXPECT_EQ(decoded(text), "invalid type: null, expected f64");
  }
}

TEST(MsgTest, DebugTextShowsEveryField) {
  // Unlike the JSON, optionals show as Some or None and pairs stand in round brackets. 0.00005
  // prints as 5e-5. The error case passes its length, 9, because the string holds a zero byte at
  // index 5, where a conversion from a plain literal would stop. Its single quote is left
  // unescaped.
  const struct {
    Msg msg;
    std::string_view want;
  } cases[] = {
      {MsgOffer{1, "a", 5, 1024, false, std::nullopt, std::nullopt, true, false, 0},
       "Offer { file_id: 1, name: \"a\", size: Some(5), block: 1024, synthetic: false, mode: None, "
       "mtime: None, resume: true, tree: false, index_len: 0 }"},
      {MsgOffer{1, "a", std::nullopt, 1024, true, 0644, -5, false, true, 3},
       "Offer { file_id: 1, name: \"a\", size: None, block: 1024, synthetic: true, mode: Some(420), "
       "mtime: Some(-5), resume: false, tree: true, index_len: 3 }"},
      {MsgAccept{1, 2, {{1, 2}, {5, 9}}}, "Accept { file_id: 1, max_data: 2, have: [(1, 2), (5, 9)] }"},
      {MsgAccept{1, 2, {}}, "Accept { file_id: 1, max_data: 2, have: [] }"},
      {MsgDone{5, "ab", false, 0, 1.0, 0, 0.00005},
       "Done { bytes: 5, blake3: Some(\"ab\"), committed: false, rcvbuf_drops: 0, cpu_s: 1.0, stalls: 0, "
       "stall_ms: 5e-5 }"},
      {MsgClose{false, "x", false}, "Close { ok: false, reason: Some(\"x\"), verified: false }"},
      {MsgError{std::string("q\"\\\n\t\0\x1b\x7f'", 9)}, "Error { msg: \"q\\\"\\\\\\n\\t\\0\\u{1b}\\u{7f}'\" }"},
      {MsgChecking{7}, "Checking { done: 7 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(msg_debug_fmt(c.msg), c.want);
}

// The tag read alone keeps the nesting limit of the full read: a value too deep beside
// an unknown kind leaves the strict error, wherever the tag stands.
TEST(MsgTest, TolerantDecodingKeepsTheNestingLimit) {
  // The closing quote of the kind is column 11 in {"t":"nope", so this text fits only the cases
  // with the tag first.
  const std::string unknown =
      "unknown variant `nope`, expected one of `offer`, `accept`, `reject`, `eof`, `hash`, `done`, "
      "`close`, `error`, `pace`, `wait`, `until`, `checking` at line 1 column 11";
  // The prefix {"x": takes 5 columns and the object is level 1, so the 127th bracket opens level
  // 128 at column 5 + 127 = 132. Deeper inputs stop at the same bracket, which is why 5001 levels
  // give the same place.
  const std::string too_deep = "recursion limit exceeded at line 1 column 132";
  const struct {
    size_t levels;  // of the whole object
    bool tag_first;
    std::string want;
  } cases[] = {
      {127, true, "none"},       {127, false, "none"},     {128, true, unknown},
      {128, false, too_deep},    {129, true, unknown},     {129, false, too_deep},
      {5001, true, unknown},     {5001, false, too_deep},
  };
  for (const auto& c : cases) {
    // The object itself counts as one level, so 127 levels means 126 brackets.
    const std::string value = std::string(c.levels - 1, '[') + std::string(c.levels - 1, ']');
    // With the tag first the strict read meets the unknown kind before the deep value; with the
    // tag last it meets the depth first. From 128 levels on, the two orders therefore fail with
    // different texts.
    const std::string text =
        c.tag_first ? R"({"t":"nope","x":)" + value + "}" : R"({"x":)" + value + R"(,"t":"nope"})";
    EXPECT_EQ(tolerant(text), c.want) << c.levels << (c.tag_first ? " first" : " last");
  }
}

TEST(MsgTest, KindNamesFollowDeclarationOrder) {
  // Walks the variant's alternatives and the name table by the same index. A name the reader does
  // not know would come back as ok with an empty optional, which is the one outcome refused here.
  for (size_t k = 0; k < std::variant_size_v<Msg>; ++k) {
    const std::string text = "{\"t\":\"" + std::string(kMsgKindNames[k]) + "\"}";
    const Result<std::optional<Msg>> m = msg_from_json(text);
    // A known kind without its fields is an error, never "unknown".
    ASSERT_FALSE(m.ok() && !m->has_value()) << text;
  }
  // Fixing both ends of the twelve names catches a table that is shifted, which the loop above
  // would accept.
  EXPECT_EQ(kMsgKindNames[0], "offer");
  EXPECT_EQ(kMsgKindNames[11], "checking");
}

}  // namespace
}  // namespace tarlume
