#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace tarlume {
namespace {

using json::Value;

std::string parse_error(std::string_view text) {
  const Result<Value> v = json::parse(text);
  if (v.ok()) return "ok: " + json::to_text(*v);
  return v.error().text();
}

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Every syntax failure, with the place serde_json gives it.
TEST(JsonSyntaxTest, ErrorsCarrySerdePositions) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n  ", "EOF while parsing a value at line 3 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"[-]", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[" + std::string(400, '9') + "]", "number out of range at line 1 column 401"},
      // An exponent past i32 is refused at the digit that overflows.
      {"1e99999999999", "number out of range at line 1 column 12"},
      {nested(127), "ok: " + nested(127)},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {"{\"a\":" + nested(127) + "}", "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.want) << c.text;
}

TEST(JsonSyntaxTest, NumbersKeepSerdeKinds) {
  const struct {
    std::string text;
    Value want;
  } cases[] = {
      {"0", Value(0)},
      {"18446744073709551615", Value(std::numeric_limits<uint64_t>::max())},
      {"-9223372036854775808", Value(std::numeric_limits<int64_t>::min())},
      {"-5", Value(-5)},
      // Beyond 64 bits, and -0, the integer becomes a double.
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1.5", Value(1.5)},
      {"1E2", Value(100.0)},
      {"2.5e-3", Value(0.0025)},
      {"0.1", Value(0.1)},
      // Correctly rounded, whatever the number of digits.
      {"2.2250738585072011e-308", Value(2.2250738585072011e-308)},
      {"0." + std::string(400, '0') + "1e400", Value(0.1)},
      {"1e-400", Value(0.0)},
      {"0e99999999999", Value(0.0)},
      {"1e-99999999999", Value(0.0)},
  };
  for (const auto& c : cases) {
    const Result<Value> v = json::parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().text();
    EXPECT_EQ(*v, c.want) << c.text;
    EXPECT_EQ(v->kind(), c.want.kind()) << c.text;
  }
  const Result<Value> minus_zero = json::parse("-0");
  ASSERT_TRUE(minus_zero.ok());
  ASSERT_EQ(minus_zero->kind(), Value::Kind::Double);
  EXPECT_TRUE(std::signbit(*minus_zero->as_f64()));
}

TEST(JsonSyntaxTest, StringsDecodeEscapes) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"\xf0\x9f\x98\x80 raw\"", "\xf0\x9f\x98\x80 raw"},
  };
  for (const auto& c : cases) {
    const Result<Value> v = json::parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().text();
    ASSERT_NE(v->as_string(), nullptr);
    EXPECT_EQ(*v->as_string(), c.want) << c.text;
  }
}

TEST(JsonValueTest, KeepsMembersInOrderWithDuplicates) {
  const Result<Value> v = json::parse(R"( {"b":1,"a":[true,null,"x"],"b":-2.5} )");
  ASSERT_TRUE(v.ok());
  const Value::Object* members = v->as_object();
  ASSERT_NE(members, nullptr);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, "b");
  EXPECT_EQ((*members)[2].value, Value(-2.5));
  EXPECT_EQ(*v->find("b"), Value(1));
  EXPECT_EQ(v->find("zz"), nullptr);
  EXPECT_EQ(json::to_text(*v), R"({"b":1,"a":[true,null,"x"],"b":-2.5})");
  EXPECT_EQ(Value(5).as_i64(), 5);
  EXPECT_EQ(Value(-5).as_u64(), std::nullopt);
  EXPECT_EQ(Value(uint64_t{1} << 63).as_i64(), std::nullopt);
  EXPECT_EQ(Value(-5).as_f64(), -5.0);
  EXPECT_EQ(Value("x").as_bool(), std::nullopt);
  EXPECT_TRUE(Value(1.5).is_number());
  EXPECT_FALSE(Value("1").is_number());
}

// Maps take any key, keep the later value of a repeated one, and check their values.
TEST(JsonMapTest, ALaterKeyWinsAndValuesAreChecked) {
  using Map = std::map<std::string, uint32_t>;
  const std::map<std::string, uint32_t> want = {{"a", 3}, {"b", 2}};
  Map from_text;
  ASSERT_TRUE(json::read(R"( {"a":1,"b":2,"a":3} )", from_text).ok());
  EXPECT_EQ(from_text, want);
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
    Map m{{"stale", 1}};
    const Status s = json::read(c.text, m);
    EXPECT_EQ(s.ok() ? std::string("ok") : s.error().text(), c.want) << c.text;
    if (s.ok()) {
      EXPECT_TRUE(m.empty()) << c.text;
    }
  }
}

TEST(JsonUtf8Test, AcceptsWhatRustStrAccepts) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\u00e9\u20ac\U0001F600", true},
      {"\xff", false},
      {"\xc3", false},          // cut short
      {"\xc0\xaf", false},     // overlong
      {"\xed\xa0\x80", false},  // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(json::valid_utf8(c.bytes), c.valid) << c.bytes;
}

// ---------------------------------------------------------------------------------------
// Writing

TEST(JsonWriteTest, DoublesInRyuLayout) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {12.34, "12.34"},
      {-1.5, "-1.5"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.001234, "0.001234"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.2345e-7, "1.2345e-7"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::f64_text(c.v), c.want) << c.want;
  EXPECT_EQ(json::f64_text(std::nan("")), "NaN");
  EXPECT_EQ(json::f64_text(-INFINITY), "-inf");
}

TEST(JsonWriteTest, DebugDoublesUseExponentBelowTenThousandth) {
  EXPECT_EQ(json::f64_debug_text(1.0), "1.0");
  EXPECT_EQ(json::f64_debug_text(0.0001), "0.0001");
  EXPECT_EQ(json::f64_debug_text(0.00005), "5e-5");
  EXPECT_EQ(json::f64_debug_text(1e16), "1e16");
  EXPECT_EQ(json::f64_debug_text(1e15), "1000000000000000.0");
}

TEST(JsonWriteTest, EscapesOnlyWhatJsonNeeds) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xc3\xa9\xff", "\"\xc3\xa9\xff\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_quoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriteTest, CompactAndPrettyLayouts) {
  const auto write = [](json::Style style) {
    std::string out;
    json::Writer w(out, style);
    w.begin_object()
        .field("a", 1)
        .field("b", std::vector<int>{1, 2})
        .field("c", std::optional<int>())
        .field("d", NAN)
        .key("e")
        .begin_object()
        .end_object()
        .field("f", std::vector<int>{})
        .field("g", std::pair<int, int>(-1, 2))
        .end_object();
    return out;
  };
  EXPECT_EQ(write(json::Style::Compact), R"({"a":1,"b":[1,2],"c":null,"d":null,"e":{},"f":[],"g":[-1,2]})");
  EXPECT_EQ(write(json::Style::Pretty),
            "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": null,\n  \"d\": null,\n"
            "  \"e\": {},\n  \"f\": [],\n  \"g\": [\n    -1,\n    2\n  ]\n}");
}

// ---------------------------------------------------------------------------------------
// Records

enum class Mode { Auto, Udp, Tcp };
constexpr std::string_view kModeNames[] = {"auto", "udp", "tcp"};
std::span<const std::string_view> json_enum_names(Mode) { return kModeNames; }

enum class Answer { Yes, No };
constexpr std::string_view kAnswerNames[] = {"yes", "no"};
std::span<const std::string_view> json_enum_names(Answer) { return kAnswerNames; }

struct Inner {
  uint32_t x = 0;
  bool operator==(const Inner&) const = default;
};
void json_fields(json::Fields& f, Inner& r) {
  f.name("Inner");
  f.required("x", r.x);
}

struct Rec {
  uint32_t a = 0;
  std::optional<std::string> b;
  bool c = true;
  std::vector<std::pair<uint64_t, uint64_t>> d;
  std::optional<Inner> e;
  std::optional<Mode> k;
  std::optional<Answer> w;
  double f = 0;
  int64_t i = 0;
  uint8_t u8v = 0;
  std::vector<std::string> v;
};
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
  Rec rec;
  const Status s = json::read(text, rec);
  return s.ok() ? json::to_text(rec) : s.error().text();
}

std::string rec_from_value(std::string_view text) {
  const Result<Value> v = json::parse(text);
  if (!v.ok()) return "syntax: " + v.error().text();
  Rec rec;
  const Status s = json::from_value(*v, rec);
  return s.ok() ? json::to_text(rec) : s.error().text();
}

constexpr std::string_view kDefaults =
    R"({"a":1,"b":null,"c":true,"d":[],"e":null,"k":null,"w":null,"f":0.0,"i":0,"u8v":0,"v":[]})";

TEST(JsonRecordTest, ReadsKeysInAnyOrderWithDefaults) {
  EXPECT_EQ(read_rec(R"({"a":1})"), kDefaults);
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
      "{\"a\":1,\"zz\":" + nested(126) + "}",
  };
  for (const std::string& text : skipped) {
    EXPECT_EQ(read_rec(text), kDefaults) << text;
  }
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
      {"{\"a\":1,\"zz\":" + nested(300) + "}", "recursion limit exceeded at line 1 column 139"},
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
  const auto tag = [](const std::string& text) {
    std::string t;
    const Status s = json::read_record(text, [&](json::Fields& f) { f.required("t", t); });
    return s.ok() ? "ok: " + t : s.error().text();
  };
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
  const std::string two = "[[" + nested(125) + "],[" + nested(125) + "]]";
  json::Parser p(two);
  ASSERT_TRUE(p.begin_seq("a sequence").ok());
  bool first = true;
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(*p.next_element(first));
    const Status skipped = p.skip_value();
    EXPECT_TRUE(skipped.ok()) << skipped.error().text();
  }
  EXPECT_TRUE(p.end_seq(Status{}).ok());
  const std::string deep = nested(128);
  EXPECT_EQ(json::Parser(deep).skip_value().error().text(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonRecordTest, FailuresFromTextCarrySerdePositions) {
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
  for (const auto& c : cases) EXPECT_EQ(read_rec(c.text), c.want) << c.want.substr(0, 40);
  EXPECT_EQ(rec_from_value("{\"a\":1,\"k\":\"" + big + "\"}"),
            "unknown variant `" + std::string(64, 'x') + "` (first 64 of 10000000 bytes), expected one of `auto`, "
            "`udp`, `tcp`");
}

TEST(JsonRecordTest, FailuresFromValueCarryNoPosition) {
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
  const auto declare = [&](json::Fields& f) {
    f.required("h", host);
    f.optional("p", port);
  };
  ASSERT_TRUE(json::read_record(R"({"p":443,"h":"x"})", declare).ok());
  EXPECT_EQ(host, "x");
  EXPECT_EQ(port, 443);
  EXPECT_EQ(json::read_record(R"({"p":70000,"h":"x"})", declare).error().text(),
            "invalid value: integer `70000`, expected u16 at line 1 column 10");
  EXPECT_EQ(json::read_record("[]", declare).error().text(),
            "invalid length 0, expected a map with 2 elements at line 1 column 2");
}

TEST(JsonRecordTest, WritesFieldsInDeclarationOrder) {
  Rec rec;
  rec.a = 3;
  rec.b = "q\"";
  rec.d = {{1, 2}};
  rec.e = Inner{9};
  rec.k = Mode::Tcp;
  rec.f = NAN;
  const std::string text = json::to_text(rec);
  EXPECT_EQ(text, R"({"a":3,"b":"q\"","c":true,"d":[[1,2]],"e":{"x":9},"k":"tcp","w":null,)"
                  R"("f":null,"i":0,"u8v":0,"v":[]})");
  Rec back;
  EXPECT_EQ(json::read(text, back).error().text(), "invalid type: null, expected f64 at line 1 column 77");
}

}  // namespace
}  // namespace tarlume
