/*
 * Checks how records, maps and enums go to and from JSON through one declaration: a json_fields
 * overload binds each key to a member, and that same list drives json::read on text,
 * json::from_value on a parsed tree and json::to_text. The helpers read_rec and rec_from_value
 * send a text down the first or the second path and return either the record written back or the
 * failure text, so one table can hold both outcomes as strings. Failures on the text path carry a
 * line and a column; those on the value path have none.
 */
#include "base/json_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tarlume {
namespace {

using json::Value;

// Arrays nested `depth` deep.
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Maps take any key, keep the later value of a repeated one, and check their values.
TEST(JsonMapTest, ALaterKeyWinsAndValuesAreChecked) {
  using Map = std::map<std::string, uint32_t>;
  const std::map<std::string, uint32_t> want = {{"a", 3}, {"b", 2}};
  Map from_text;
  ASSERT_TRUE(json::read(R"( {"a":1,"b":2,"a":3} )", from_text).ok());
  EXPECT_EQ(from_text, want);
  // The parsed tree still holds both members named "a", so the value path has to settle the repeat
  // for itself.
  const Result<Value> v = json::parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.ok());
  Map from_value;
  ASSERT_TRUE(json::from_value(*v, from_value).ok());
  EXPECT_EQ(from_value, want);

  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"{}", "ok"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {"null", "invalid type: null, expected a map at line 1 column 4"},
      {R"({"a":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
  };
  for (const auto& c : cases) {
    // The old entry shows that reading "{}" empties the map first. What a failed read leaves in
    // the map is not checked.
    Map m{{"stale", 1}};
    const Status s = json::read(c.text, m);
    EXPECT_EQ(s.ok() ? std::string("ok") : s.error().text(), c.want) << c.text;
    if (s.ok()) {
      EXPECT_TRUE(m.empty()) << c.text;
    }
  }
}

enum class Mode { Auto, Udp, Tcp };
constexpr std::string_view kModeNames[] = {"auto", "udp", "tcp"};
// The unnamed parameter serves just to pick the overload for this enum. The words stand in the
// order of the enumerators, so adding or moving one means changing both lists: Tcp comes third,
// and so does "tcp".
std::span<const std::string_view> json_enum_names(Mode) { return kModeNames; }

// With two words, an unknown one is answered by "expected `yes` or `no`"; with three, as in Mode,
// the text becomes "expected one of" and a list.
enum class Answer { Yes, No };
constexpr std::string_view kAnswerNames[] = {"yes", "no"};
std::span<const std::string_view> json_enum_names(Answer) { return kAnswerNames; }

struct Inner {
  uint32_t x = 0;
  bool operator==(const Inner&) const = default;
};
// The member has no default here, so an empty object for "e" fails with "missing field `x`", even
// though the field "e" itself may be absent.
void json_fields(json::Fields& f, Inner& r) {
  f.name("Inner");
  f.required("x", r.x);
}

struct Rec {
  uint32_t a = 0;
  std::optional<std::string> b;
  bool c = true;
  // A pair is read and written as an array of exactly two numbers: [[1,2]] is one pair, and [[1]]
  // and [[1,2,3]] both fail.
  std::vector<std::pair<uint64_t, uint64_t>> d;
  std::optional<Inner> e;
  std::optional<Mode> k;
  std::optional<Answer> w;
  double f = 0;
  int64_t i = 0;
  uint8_t u8v = 0;
  std::vector<std::string> v;
};
// The order of these calls is part of the format: it is the order of writing, and the array form
// is matched against it, so [1,null] fills a and b. A required key must be present, an optional
// one may be absent or null, and a defaulted one may also be left off the end of the array form.
// Adding a field changes the "11 elements" in the failure texts below.
void json_fields(json::Fields& f, Rec& r) {
  f.name("Rec");
  f.required("a", r.a);
  f.optional("b", r.b);
  f.defaulted("c", r.c, true);
  f.defaulted("d", r.d);
  f.defaulted("e", r.e);
  f.defaulted("k", r.k);
  f.defaulted("w", r.w);
  f.defaulted("f", r.f);
  f.defaulted("i", r.i);
  f.defaulted("u8v", r.u8v);
  f.defaulted("v", r.v);
}

// What reading gives: the record written back compactly, or the failure text.
std::string read_rec(std::string_view text) {
  // A fresh record for each call keeps one table row from leaking into the next, and writing it
  // back shows the defaults that were filled in as well as the values read.
  Rec rec;
  const Status s = json::read(text, rec);
  return s.ok() ? json::to_text(rec) : s.error().text();
}

std::string rec_from_value(std::string_view text) {
  const Result<Value> v = json::parse(text);
  // The prefix tells a text that is not JSON from a record that does not fit, so a slip in a row's
  // syntax cannot pass for the failure it expects.
  if (!v.ok()) return "syntax: " + v.error().text();
  Rec rec;
  const Status s = json::from_value(*v, rec);
  return s.ok() ? json::to_text(rec) : s.error().text();
}

// What a record given just "a" writes back: absent optionals become null, and the double keeps its
// ".0". One row below uses data() as a C string, which works because the view covers a whole
// literal and so ends at its terminator.
constexpr std::string_view kDefaults =
    R"({"a":1,"b":null,"c":true,"d":[],"e":null,"k":null,"w":null,"f":0.0,"i":0,"u8v":0,"v":[]})";

TEST(JsonRecordTest, ReadsKeysInAnyOrderWithDefaults) {
  EXPECT_EQ(read_rec(R"({"a":1})"), kDefaults);
  // Sets every field, out of order and partly at the limits: 4294967295 is the largest u32, 255
  // the largest u8 and -9223372036854775808 the smallest i64. An enum may also come as an object
  // with a null, so {"no":null} is written back as "no", and the integer 2 is taken for a double
  // and returns as 2.0.
  EXPECT_EQ(read_rec(R"( {"v":["x"],"k":"udp","e":{"x":7},"b":"s","a":4294967295,"c":false,
                         "d":[[1,2]],"w":{"no":null},"f":2,"i":-9223372036854775808,"u8v":255} )"),
            R"({"a":4294967295,"b":"s","c":false,"d":[[1,2]],"e":{"x":7},"k":"udp","w":"no",)"
            R"("f":2.0,"i":-9223372036854775808,"u8v":255,"v":["x"]})");
  EXPECT_EQ(read_rec(R"({"a":1,"b":null,"e":null})"), kDefaults);
}

TEST(JsonRecordTest, SkipsUnknownKeysWhateverTheyHold) {
  // Skipped values are checked for syntax only, as serde_json skips them: no number
  // range, no UTF-8 and no surrogate pairing. Their nesting is limited as read values'.
  const std::string skipped[] = {
      R"({"zz":[{"y":[1,{"q":null}]}],"a":1})",
      R"({"a":1,"zz":1e999})",
      "{\"a\":1,\"zz\":\"\xff\\ud800\"}",
      "{\"a\":1,\"zz\":" + nested_arrays(126) + "}",
  };
  // In the last row 126 arrays inside the object make 127 levels, the deepest that is accepted.
  for (const std::string& text : skipped) {
    EXPECT_EQ(read_rec(text), kDefaults) << text;
  }
  // The skipped value starts at column 13, so in "1." the brace found where a digit is due stands
  // at 15. A number cut off by the end of the text is an invalid number here, while json::parse
  // reports the end of the input. With 300 arrays the object is level 1, so the 127th bracket
  // opens level 128, at column 12 + 127 = 139.
  const struct {
    std::string text;
    std::string want;
  } bad[] = {
      {R"({"a":1,"zz":1.})", "invalid number at line 1 column 15"},
      {R"({"a":1,"zz":-)", "invalid number at line 1 column 13"},
      {R"({"a":1,"zz":1e)", "invalid number at line 1 column 14"},
      {R"({"a":1,"zz":[1,]})", "expected value at line 1 column 16"},
      {R"({"a":1,"zz":{"q" 1}})", "expected `:` at line 1 column 18"},
      {"{\"a\":1,\"zz\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"{\"a\":1,\"zz\":" + nested_arrays(300) + "}", "recursion limit exceeded at line 1 column 139"},
  };
  for (const auto& c : bad) EXPECT_EQ(read_rec(c.text), c.want) << c.text;
}

// A record of one key read out of a larger object, as a message's tag is read alone:
// whatever the key's place, a value beside it nests no deeper than 127 levels in all.
TEST(JsonRecordTest, SkippedValuesKeepTheNestingLimit) {
  const auto object_of = [](size_t levels, bool tag_first) {
    // `levels` counts the object itself.
    const std::string value = std::string(levels - 1, '[') + std::string(levels - 1, ']');
    return tag_first ? R"({"t":"nope","x":)" + value + "}" : R"({"x":)" + value + R"(,"t":"nope"})";
  };
  // Declares just "t", which sends "x" down the skipping path, before or after the tag has been
  // read.
  const auto tag = [](const std::string& text) {
    std::string t;
    const Status s = json::read_record(text, [&](json::Fields& f) { f.required("t", t); });
    return s.ok() ? "ok: " + t : s.error().text();
  };
  // The column is that of the bracket that opens level 128, the 127th array. The text before the
  // arrays is 16 characters long with the tag first and 5 without it, giving 16 + 127 = 143 and 5
  // + 127 = 132, however much deeper the arrays go.
  const struct {
    size_t levels;
    bool tag_first;
    std::string want;
  } cases[] = {
      {127, true, "ok: nope"},
      {127, false, "ok: nope"},
      {128, true, "recursion limit exceeded at line 1 column 143"},
      {128, false, "recursion limit exceeded at line 1 column 132"},
      {129, true, "recursion limit exceeded at line 1 column 143"},
      {129, false, "recursion limit exceeded at line 1 column 132"},
      {5001, true, "recursion limit exceeded at line 1 column 143"},
      {5001, false, "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tag(object_of(c.levels, c.tag_first)), c.want) << c.levels << (c.tag_first ? " first" : " last");
  }
  // The limit is counted from where the skipping starts, and left as found after it.
  const std::string two = "[[" + nested_arrays(125) + "],[" + nested_arrays(125) + "]]";
  // Each element is one bracket around 125 more, 126 levels below the outer array and 127 with it,
  // so it just fits. The second element passes only if skipping the first gave its levels back.
  json::Parser p(two);
  ASSERT_TRUE(p.begin_seq("a sequence").ok());
  bool first = true;
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(*p.next_element(first));
    const Status skipped = p.skip_value();
    EXPECT_TRUE(skipped.ok()) << skipped.error().text();
  }
  EXPECT_TRUE(p.end_seq(Status{}).ok());
  // Kept in a variable because the parser holds a view of its text. With nothing around it, the
  // 128th bracket fails at its own column.
  const std::string deep = nested_arrays(128);
  EXPECT_EQ(json::Parser(deep).skip_value().error().text(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonRecordTest, FailuresFromTextCarrySerdePositions) {
  // The column counts what has been consumed when the failure is found. An unexpected bracket is
  // merely looked at, so {"a":[1]} fails at 5, while a scalar is read to its end, so {"a":"x"}
  // fails at 8. A missing field is told at the closing brace. With a blank between a repeated key
  // and its colon the column is 12, the blank's, not the closing quote's 11.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"a":[1]})", "invalid type: sequence, expected u32 at line 1 column 5"},
      {R"({"a":{}})", "invalid type: map, expected u32 at line 1 column 5"},
      {R"({"a":"x"})", "invalid type: string \"x\", expected u32 at line 1 column 8"},
      {R"({"a":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
      {R"({"a":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 7"},
      {R"({"a":1e20})", "invalid type: floating point `1e20`, expected u32 at line 1 column 9"},
      {R"({"a":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"a":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"a":1,"u8v":256})", "invalid value: integer `256`, expected u8 at line 1 column 16"},
      {R"({"a":1,"i":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 30"},
      {R"({"a":1,"f":null})", "invalid type: null, expected f64 at line 1 column 15"},
      {R"({"a":1,"c":null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {R"({"a":1,"b":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"a":1,"v":["a",5]})", "invalid type: integer `5`, expected a string at line 1 column 17"},
      {R"({"a":1,"v":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
      {R"({"a":1, "a" : 2})", "duplicate field `a` at line 1 column 12"},
      {R"({"b":"x"})", "missing field `a` at line 1 column 9"},
      {"{\n\"b\":\"x\"\n}", "missing field `a` at line 3 column 1"},
      {R"({"a":1,"e":{}})", "missing field `x` at line 1 column 13"},
      {R"({"a":1,"e":{"x":true}})", "invalid type: boolean `true`, expected u32 at line 1 column 20"},
      {R"({"a":1,"d":[[1]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 15"},
      {R"({"a":1,"d":[[]]})", "invalid length 0, expected a tuple of size 2 at line 1 column 14"},
      {R"({"a":1,"d":[[1,2,3]]})", "trailing characters at line 1 column 18"},
      {R"({"a":1,"d":[[1,2,]]})", "trailing comma at line 1 column 18"},
      {R"({"a":1,"k":5})", "expected value at line 1 column 12"},
      {R"({"a":1,"k":"zz"})", "unknown variant `zz`, expected one of `auto`, `udp`, `tcp` at line 1 column 15"},
      {R"({"a":1,"w":"zz"})", "unknown variant `zz`, expected `yes` or `no` at line 1 column 15"},
      {R"({"a":1,"k":{"udp":5}})", "invalid type: integer `5`, expected unit at line 1 column 19"},
      {R"({"a":1,"k":{"udp":null,"x":1}})", "expected value at line 1 column 22"},
      {"{\"a\":1,\"b\":\"\xff\"}", "invalid unicode code point at line 1 column 14"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {"5", "invalid type: integer `5`, expected struct Rec at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct Rec at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // The array form: fields in declaration order, defaulted ones may be left off.
      {"[1]", "invalid length 1, expected struct Rec with 11 elements at line 1 column 3"},
      {"[1,null]", kDefaults.data()},
      {"[1,null,true,[],null,null,null,0,0,0,[],7]", "trailing characters at line 1 column 41"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_rec(c.text), c.want) << c.text;
}

TEST(JsonRecordTest, FailuresQuoteOnlyTheStartOfALongText) {
  const std::string big(10'000'000, 'x');
  // 63 "x" and a two-byte letter that would straddle the 64th byte: cut before it.
  const std::string utf8 = std::string(63, 'x') + "\xc3\xa9" + std::string(100, 'y');
  // Columns still count the whole text: 6 characters, ten million and a closing quote make
  // 10000007. The text with the two-byte letter has 63 + 2 + 100 = 165 bytes, of which 63 are
  // quoted, and its column is 6 + 165 + 1 = 172. Exactly 64 bytes are quoted whole, with no note
  // about the length.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"{\"a\":\"" + big + "\"}",
       "invalid type: string \"" + std::string(64, 'x') + "\" (first 64 of 10000000 bytes), expected u32 at line 1 "
       "column 10000007"},
      {"{\"a\":1,\"k\":\"" + big + "\"}",
       "unknown variant `" + std::string(64, 'x') + "` (first 64 of 10000000 bytes), expected one of `auto`, `udp`, "
       "`tcp` at line 1 column 10000013"},
      {"{\"a\":\"" + utf8 + "\"}",
       "invalid type: string \"" + std::string(63, 'x') + "\" (first 63 of 165 bytes), expected u32 at line 1 column 172"},
      {"{\"a\":\"" + std::string(64, 'x') + "\"}",
       "invalid type: string \"" + std::string(64, 'x') + "\", expected u32 at line 1 column 71"},
  };
  // A row is named by the start of its wanted message, as its text may hold ten million bytes.
  for (const auto& c : cases) EXPECT_EQ(read_rec(c.text), c.want) << c.want.substr(0, 40);
  EXPECT_EQ(rec_from_value("{\"a\":1,\"k\":\"" + big + "\"}"),
            "unknown variant `" + std::string(64, 'x') + "` (first 64 of 10000000 bytes), expected one of `auto`, "
            "`udp`, `tcp`");
}

TEST(JsonRecordTest, FailuresFromValueCarryNoPosition) {
  // Some failures differ from the text path by more than the missing position. Three numbers for a
  // pair are "invalid length 3" here and "trailing characters" there, and a 5 for an enum is named
  // as an integer here but gives "expected value" there. A control character in a quoted string is
  // shown as an escape, so the message stays on one line.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"a":[1]})", "invalid type: sequence, expected u32"},
      {R"({"a":"x\n"})", "invalid type: string \"x\\n\", expected u32"},
      {R"({"a":100.0})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"a":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"b":null})", "missing field `a`"},
      {R"({"a":1,"d":[[1]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"a":1,"d":[[1,2,3]]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"a":1,"k":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"a":1,"k":"zz"})", "unknown variant `zz`, expected one of `auto`, `udp`, `tcp`"},
      {R"({"a":1,"k":{"udp":null,"x":1}})", "invalid value: map, expected map with a single key"},
      {R"({"a":1,"k":{"udp":5}})", "invalid type: integer `5`, expected unit"},
      {R"({"a":1,"e":{}})", "missing field `x`"},
      {"[1]", "invalid length 1, expected struct Rec with 11 elements"},
      {"[1,null,true,[],null,null,null,0,0,0,[],7]", "invalid length 12, expected 11 elements in sequence"},
      {"true", "invalid type: boolean `true`, expected struct Rec"},
      {R"({"a":1,"k":{"udp":null},"zz":1})", R"({"a":1,"b":null,"c":true,"d":[],"e":null,"k":"udp","w":null,)"
                                            R"("f":0.0,"i":0,"u8v":0,"v":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rec_from_value(c.text), c.want) << c.text;
}

TEST(JsonRecordTest, OneOffRecordsNeedNoType) {
  std::string host;
  std::optional<uint16_t> port;
  // Captures the two variables by reference, so each read that uses this declaration writes into
  // the same host and port.
  const auto declare = [&](json::Fields& f) {
    f.required("h", host);
    f.optional("p", port);
  };
  ASSERT_TRUE(json::read_record(R"({"p":443,"h":"x"})", declare).ok());
  EXPECT_EQ(host, "x");
  EXPECT_EQ(port, 443);
  EXPECT_EQ(json::read_record(R"({"p":70000,"h":"x"})", declare).error().text(),
            "invalid value: integer `70000`, expected u16 at line 1 column 10");
  // No name was declared, so the text says "a map with 2 elements" where a named record has
  // "struct Rec with 11 elements".
  EXPECT_EQ(json::read_record("[]", declare).error().text(),
            "invalid length 0, expected a map with 2 elements at line 1 column 2");
}

// A record with more fields than are kept in place, read in order, in reverse and as an
// array, from text and from a value, with keys beside them that name no field: every
// field is found once, a repeated one and a missing one past the first 32 are told.
TEST(JsonRecordTest, ManyFieldsReadWhateverTheirOrder) {
  // Forty leaves f32 to f39 past the first 32.
  constexpr size_t kFields = 40;
  std::vector<std::string> keys;
  for (size_t k = 0; k < kFields; ++k) keys.push_back("f" + std::to_string(k));
  std::vector<uint64_t> got(kFields);
  // Binds to the elements of keys and got, so neither vector may be resized while a read is under
  // way.
  const auto declare = [&](json::Fields& f) {
    for (size_t k = 0; k < kFields; ++k) f.required(keys[k], got[k]);
  };
  const auto object_of = [&](std::vector<size_t> order, std::string extra) {
    std::string text = "{" + extra;
    // A text longer than its opening brace already has a member, from extra or from an earlier
    // turn, and so needs a comma. The value is three times the index, which makes a value stored
    // in the wrong field show up.
    for (const size_t k : order) text += (text.size() > 1 ? ",\"" : "\"") + keys[k] + "\":" + std::to_string(k * 3);
    return text + "}";
  };
  std::vector<size_t> forward(kFields), backward(kFields);
  // One pass fills both orders: at k = 0, forward[0] and backward[39] become 0.
  for (size_t k = 0; k < kFields; ++k) forward[k] = backward[kFields - 1 - k] = k;
  std::string array = "[";
  for (size_t k = 0; k < kFields; ++k) array += (k > 0 ? "," : "") + std::to_string(k * 3);
  array += "]";
  // Unknown keys of the same length and first letter as fields.
  const std::string unknown = R"("f9x":1,"g1":[2],"f":{},"f400":null)";
  for (const std::string& text : {object_of(forward, ""), object_of(backward, unknown), array}) {
    // The wanted values are multiples of 3, so a field left at 1 cannot pass for one that was
    // read. The reset before the value path keeps the results of the text path from hiding a miss.
    std::fill(got.begin(), got.end(), 1);
    const Status read = json::read_record(text, declare);
    ASSERT_TRUE(read.ok()) << text << ": " << read.error().text();
    for (size_t k = 0; k < kFields; ++k) ASSERT_EQ(got[k], k * 3) << text;
    std::fill(got.begin(), got.end(), 1);
    const Result<Value> v = json::parse(text);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(json::record_from_value(*v, declare).ok()) << text;
    for (size_t k = 0; k < kFields; ++k) ASSERT_EQ(got[k], k * 3) << text;
  }
  std::vector<size_t> twice = forward;
  // The repeat stands last in the text, so rfind finds the colon after it; adding 1 turns the
  // index of its closing quote into a column.
  twice.push_back(35);
  const std::string repeated = object_of(twice, "");
  // Placed at the repeated key's closing quote.
  EXPECT_EQ(json::read_record(repeated, declare).error().text(),
            "duplicate field `f35` at line 1 column " + std::to_string(repeated.rfind("\":") + 1));
  std::vector<size_t> short_of = forward;
  // Element k of the list is k, so erasing index 38 drops exactly f38.
  short_of.erase(short_of.begin() + 38);
  const Result<Value> v = json::parse(object_of(short_of, ""));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json::record_from_value(*v, declare).error().text(), "missing field `f38`");
}

// A word names its member exactly: no other case, no blanks.
TEST(JsonEnumTest, FromNameTakesOnlyTheExactWord) {
  const struct {
    std::string_view word;
    std::optional<Mode> mode;
  } rows[] = {
      {"auto", Mode::Auto}, {"udp", Mode::Udp}, {"tcp", Mode::Tcp},
      {"Auto", std::nullopt}, {" udp", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& r : rows) {
    const Result<Mode> got = json::from_name<Mode>(r.word);
    ASSERT_EQ(got.ok(), r.mode.has_value()) << r.word;
    if (got.ok()) {
      EXPECT_EQ(*got, *r.mode) << r.word;
    }
  }
  // The wording is that of an enum field in a record, without a position, since a bare word has no
  // place in a text.
  EXPECT_EQ(json::from_name<Mode>("Auto").error().text(),
            "unknown variant `Auto`, expected one of `auto`, `udp`, `tcp`");
}

TEST(JsonRecordTest, WritesFieldsInDeclarationOrder) {
  Rec rec;
  rec.a = 3;
  rec.b = "q\"";
  rec.d = {{1, 2}};
  rec.e = Inner{9};
  rec.k = Mode::Tcp;
  // JSON has no NaN, so the writer puts null.
  rec.f = NAN;
  const std::string text = json::to_text(rec);
  EXPECT_EQ(text, R"({"a":3,"b":"q\"","c":true,"d":[[1,2]],"e":{"x":9},"k":"tcp","w":null,)"
                  R"("f":null,"i":0,"u8v":0,"v":[]})");
  // That null does not read back: f is a plain double, not an optional, so a record holding NaN
  // can be written but not read. Column 77 is the last letter of the null.
  Rec back;
  EXPECT_EQ(json::read(text, back).error().text(), "invalid type: null, expected f64 at line 1 column 77");
}

// A POSIX path is a string of bytes that need not be UTF-8, so writing this record can fail.
struct Placed {
  std::string name;
  std::vector<std::filesystem::path> paths;
};
void json_fields(json::Fields& f, Placed& p) {
  f.name("Placed");
  f.defaulted("name", p.name);
  f.defaulted("paths", p.paths);
}

TEST(JsonRecordTest, PathsAreWrittenOnlyAsUtf8) {
  const Placed good{"n", {"/tmp/b\xc3\xbc" "cher", "rel/\"q\""}};
  for (const json::Style style : {json::Style::Compact, json::Style::Pretty}) {
    // The prefix is five bytes long, which substr(5) drops again before the text is read back.
    std::string out = "kept:";
    ASSERT_TRUE(json::append_text(out, good, style).ok());
    EXPECT_EQ(out, "kept:" + json::to_text(good, style));
    Placed back;
    ASSERT_TRUE(json::read(std::string_view(out).substr(5), back).ok());
    EXPECT_EQ(back.paths, good.paths);
  }
  EXPECT_EQ(json::to_text(good), R"({"name":"n","paths":["/tmp/b)" "\xc3\xbc" R"(cher","rel/\"q\""]})");

  // One bad path, wherever it stands, fails the whole text and leaves the buffer alone.
  for (const std::string_view bad : {"/tmp/\xff", "\xc3", "a\xed\xa0\x80z", "\xc0\xaf"}) {
    // The bad path stands between two good ones, so text produced before it must not stay in the
    // buffer, nor may the path after it clear the failure.
    const Placed rec{"n", {"/ok", std::filesystem::path(std::string(bad)), "/after"}};
    for (const json::Style style : {json::Style::Compact, json::Style::Pretty}) {
      std::string out = "kept";
      const Status written = json::append_text(out, rec, style);
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().text(), "path contains invalid UTF-8 characters");
      EXPECT_EQ(out, "kept");
    }
  }

  // A writer the caller drives: the failure is asked for once, at the end.
  std::string out = "[";
  json::Writer w(out);
  // The calls can go on after the first bad path, so a chain needs no check between its steps. Two
  // bad paths still give one error, and the buffer returns to the "[" it held when the writer was
  // made.
  w.begin_array().value(std::filesystem::path("\xfe")).value(std::filesystem::path("\xff")).value(1).end_array();
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(w.finish().error().text(), json::kPathNotUtf8);
  EXPECT_EQ(out, "[");
  std::string fine;
  json::Writer ok(fine);
  ok.value(std::filesystem::path("a"));
  EXPECT_TRUE(ok.finish().ok());
  EXPECT_EQ(fine, R"("a")");
}

}  // namespace
}  // namespace tarlume
