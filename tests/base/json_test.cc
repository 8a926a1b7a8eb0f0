/*
 * Checks the JSON reader, the value tree and the writer against tables whose wording and positions
 * follow serde_json. Text goes through json::parse into a Value that remembers which kind of
 * number it holds, and json::to_text or a Writer turns values back into text; a Parser is driven
 * directly where part of a larger text is read. Several tests slide special bytes through long
 * runs of plain ones, because the scans pass ASCII a whole word at a time and still have to stop
 * at the exact byte.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarlume {
namespace {

using json::Value;

// A text that parses comes back as "ok: " and its compact form, so a row that expected a failure
// shows what was accepted, and the deepest nesting allowed can stand in the same table as the
// first one refused.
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
    // In 1e99999999999 nine digits of the exponent still fit an i32; the tenth does not and stands
    // at column 2 + 10 = 12. An object around 127 arrays makes 128 levels, so the last opening
    // bracket fails, at 5 + 127 = 132.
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
  // 18446744073709551615 is the largest unsigned 64-bit number, and one more turns into a double.
  // In the row with 400 zeros the 1 is the 401st decimal, and an exponent of 400 brings it back to
  // 0.1, so neither digits nor exponent can be judged alone. A result too small to hold becomes
  // 0.0, and a zero stays zero under any exponent, even one past i32.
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
    // Checked beside the value so that a whole double, as from 1E2, cannot pass for an integer.
    EXPECT_EQ(v->kind(), c.want.kind()) << c.text;
  }
  const Result<Value> minus_zero = json::parse("-0");
  ASSERT_TRUE(minus_zero.ok());
  ASSERT_EQ(minus_zero->kind(), Value::Kind::Double);
  // -0.0 compares equal to 0.0, so the sign has to be looked at on its own.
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

// A part of a larger text read on its own: the levels open around it count against the
// nesting limit, and the reader tells when only white space is left.
TEST(JsonSyntaxTest, APartCountsTheLevelsOpenAroundIt) {
  // Hides the function of the same name above and takes an int, to match the arithmetic on the
  // open levels.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  for (const int open : {0, 1, 5}) {
    // With 5 levels open around the part, 122 more fit and 123 do not.
    const int deepest = 127 - open;
    // The reader keeps views of the texts.
    const std::string fitting = nested(deepest), too_deep = nested(deepest + 1);
    json::Parser fits(fitting, json::TextUtf8::Unchecked, open);
    // The fitting text is skipped and the one too deep is parsed, so both ways of consuming a
    // value are held to the open levels.
    EXPECT_TRUE(fits.skip_value().ok()) << open;
    EXPECT_TRUE(fits.at_end()) << open;
    Value v;
    json::Parser over(too_deep, json::TextUtf8::Unchecked, open);
    const Status deeper = over.parse_value(v);
    ASSERT_FALSE(deeper.ok()) << open;
    EXPECT_EQ(deeper.error().text().rfind("recursion limit exceeded", 0), 0u) << deeper.error().text();
  }
  json::Parser rest(" \n\t 7 ");
  // Blanks in front of a value are not the end; after the 7 has been read, the blank behind it is.
  EXPECT_FALSE(rest.at_end());
  uint64_t n = 0;
  EXPECT_TRUE(rest.read_unsigned(n, 10, "u8").ok());
  EXPECT_EQ(n, 7u);
  EXPECT_TRUE(rest.at_end());
}

TEST(JsonValueTest, KeepsMembersInOrderWithDuplicates) {
  const Result<Value> v = json::parse(R"( {"b":1,"a":[true,null,"x"],"b":-2.5} )");
  ASSERT_TRUE(v.ok());
  const Value::Object* members = v->as_object();
  ASSERT_NE(members, nullptr);
  // Three, not two: the tree keeps both members named "b", and writing it gives both back.
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, "b");
  EXPECT_EQ((*members)[2].value, Value(-2.5));
  // find returns the first of the repeated members, while reading into a map keeps the last.
  EXPECT_EQ(*v->find("b"), Value(1));
  EXPECT_EQ(v->find("zz"), nullptr);
  EXPECT_EQ(json::to_text(*v), R"({"b":1,"a":[true,null,"x"],"b":-2.5})");
  EXPECT_EQ(Value(5).as_i64(), 5);
  // An accessor gives nullopt when the value does not fit the type asked for: -5 has no unsigned
  // form, and 2^63 is one more than the largest i64. Going to a double works for -5, though it is
  // stored as an integer.
  EXPECT_EQ(Value(-5).as_u64(), std::nullopt);
  EXPECT_EQ(Value(uint64_t{1} << 63).as_i64(), std::nullopt);
  EXPECT_EQ(Value(-5).as_f64(), -5.0);
  EXPECT_EQ(Value("x").as_bool(), std::nullopt);
  EXPECT_TRUE(Value(1.5).is_number());
  EXPECT_FALSE(Value("1").is_number());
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
      // After, between and before whole words of ASCII, which are passed eight at a time.
      {"abcdefgh\u20acabcdefgh", true},
      {"abcdefghabcdefg\xc3", false},
      {"abcdefg\xe2\x82", false},
      {"abcdefgh\xed\xa0\x80" "abcdefgh", false},
      {"abcdefghijklmno\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json::valid_utf8(c.bytes), c.valid) << c.bytes;
  // Long ASCII runs are read a word at a time: each case at every place in and across
  // a word, with ASCII after it.
  for (const auto& c : cases) {
    // Offsets 0 to 17 put the bytes at each place in two eight-byte words and just past them. The
    // z's that follow cannot continue a sequence, so one that was cut short stays invalid and the
    // wanted answer is the same at every offset.
    for (size_t before = 0; before <= 17; ++before) {
      const std::string text = std::string(before, 'a') + c.bytes + std::string(9, 'z');
      EXPECT_EQ(json::valid_utf8(text), c.valid) << before << " " << c.bytes;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Writing

TEST(JsonWriteTest, DoublesInRyuLayout) {
  // A double is written with the fewest digits that read back to it: 0.1 + 0.2 needs 17 and one
  // third needs 16. From 1e-5 up to just below 1e16 the form is plain, with ".0" on whole numbers;
  // outside that range an exponent is used, so 0.00001 is written out and 1e-6 is not.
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
  // These names are not JSON, so they must not go into a document as they are; the Writer puts
  // null for NaN.
  EXPECT_EQ(json::f64_text(std::nan("")), "NaN");
  EXPECT_EQ(json::f64_text(-INFINITY), "-inf");
}

TEST(JsonWriteTest, DebugDoublesUseExponentBelowTenThousandth) {
  EXPECT_EQ(json::f64_debug_text(1.0), "1.0");
  EXPECT_EQ(json::f64_debug_text(0.0001), "0.0001");
  // f64_text would still write a number of this size in full, as it does 0.00001. At the upper end
  // both change over at 1e16.
  EXPECT_EQ(json::f64_debug_text(0.00005), "5e-5");
  EXPECT_EQ(json::f64_debug_text(1e16), "1e16");
  EXPECT_EQ(json::f64_debug_text(1e15), "1000000000000000.0");
}

TEST(JsonWriteTest, EscapesOnlyWhatJsonNeeds) {
  // The slash and 0x7f need no escape. A byte that is not UTF-8 is passed on unchanged, so
  // append_quoted does not check the encoding of what it quotes. The row that begins with a zero
  // byte gives its length, as it would otherwise end at once.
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

// Every byte that needs an escape, and a few that do not, at every place of a text
// longer than two words: the scan that skips plain words must stop for each.
TEST(JsonWriteTest, EscapesAtEveryPlaceOfALongText) {
  const struct {
    char byte;
    std::string_view written;
  } bytes[] = {{'\0', "\\u0000"}, {'\x1f', "\\u001f"}, {'"', "\\\""}, {'\\', "\\\\"},
               {'\n', "\\n"},     {' ', " "},               {'\x7f', "\x7f"}, {'\xff', "\xff"}};
  // Seventeen letters: two words of eight bytes and one byte left over.
  const std::string plain = "abcdefghijklmnopq";
  for (const auto& b : bytes) {
    for (size_t at = 0; at < plain.size(); ++at) {
      std::string in = plain;
      in[at] = b.byte;
      std::string want = "\"" + plain.substr(0, at);
      want += b.written;
      // At the last place substr is asked for position 17, the size of the text, which is allowed
      // and gives an empty string.
      want += plain.substr(at + 1) + "\"";
      std::string out;
      json::append_quoted(out, in);
      EXPECT_EQ(out, want) << "byte " << int(static_cast<unsigned char>(b.byte)) << " at " << at;
    }
  }
}

// Characters of every UTF-8 length, alone and at every place among the ASCII words the
// scan skips, come out as escapes that read back to the same value; anything else as it
// was; text that is not UTF-8 is refused and nothing is appended.
TEST(JsonWriteTest, AsciiJsonEscapesEveryCharacterBeyondAscii) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"a":[1,"x\n"]})", R"({"a":[1,"x\n"]})"},
      {"\"\xc3\xa9\"", R"("\u00e9")"},                          // two bytes
      {"\"\xe2\x80\xa8\xef\xbf\xbf\"", R"("\u2028\uffff")"},  // three
      {"\"\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"", R"("\ud83d\ude00\udbff\udfff")"},  // four: pairs
      {"\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xf0\x90\x80\x80\"", R"("\u0080\u07ff\u0800\ud800\udc00")"},
  };
  for (const auto& c : cases) {
    // The "<" shows that text is appended; it is dropped again before parsing, as it is not JSON.
    std::string out = "<";
    ASSERT_TRUE(json::append_ascii_json(out, c.in)) << c.in;
    EXPECT_EQ(out, "<" + c.want);
    EXPECT_EQ(json::parse(out.substr(1)).value(), json::parse(c.in).value()) << c.in;
  }
  const std::string plain = "[\"abcdefghijklmnopqr\"]";
  for (const auto& c : cases) {
    // A row that is plain ASCII has no character to insert.
    if (c.in == c.want) continue;
    // Takes off the quotes, so the bare characters can be put inside another string.
    const std::string ch = c.in.substr(1, c.in.size() - 2);
    // Runs from just before the first letter to just before the closing quote, so that what is
    // inserted stays inside the string and the text stays valid JSON.
    for (size_t at = 2; at < plain.size() - 1; ++at) {
      const std::string in = plain.substr(0, at) + ch + plain.substr(at);
      std::string out;
      ASSERT_TRUE(json::append_ascii_json(out, in));
      // ascii_prefix gives the length of the ASCII run at the start: the whole of the output, but
      // in the input just the bytes before the inserted character.
      EXPECT_EQ(json::ascii_prefix(out), out.size()) << in;
      EXPECT_EQ(json::parse(out).value(), json::parse(in).value()) << in;
      EXPECT_EQ(json::ascii_prefix(in), at) << in;
    }
  }
  for (const std::string bad : {"\"\xff\"", "\"caf\xc3\"", "\"\xed\xa0\x80\""}) {
    std::string out = "kept";
    EXPECT_FALSE(json::append_ascii_json(out, bad));
    EXPECT_EQ(out, "kept");
  }
}

// Two bytes from a set around every class boundary, at every pair of places of a text
// longer than two words, against a byte-by-byte scan: the word-wise scan must stop at
// the first byte a string cannot hold, however the bytes after it borrow.
TEST(JsonWriteTest, PlainRunEndsAtTheFirstByteToEscape) {
  const unsigned char bytes[] = {0x00, 0x01, 0x1f, 0x20, 0x21, '"', '\\', 'a', 0x7f, 0x80, 0xff};
  // The simple rule the word-wise scan is measured against. It takes an unsigned char because
  // bytes from 0x80 up must pass; as a signed char they would be negative and fall below 0x20.
  const auto stops = [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; };
  // Two words of eight bytes and three bytes over, so the rest after the last whole word is
  // reached too.
  constexpr size_t kLength = 19;
  for (const unsigned char first : bytes) {
    for (const unsigned char second : bytes) {
      for (size_t at = 0; at < kLength; ++at) {
        for (size_t next = at + 1; next < kLength; ++next) {
          std::string s(kLength, 'x');
          s[at] = static_cast<char>(first);
          s[next] = static_cast<char>(second);
          // Starting at 3 shifts the words against the string, and starting at one of the two
          // bytes makes the scan judge its very first byte. Whatever lies before the start must
          // not count, and with nothing to stop at the answer is the size of the text.
          for (const size_t from : {size_t{0}, size_t{3}, at, next}) {
            size_t want = from;
            while (want < s.size() && !stops(static_cast<unsigned char>(s[want]))) ++want;
            ASSERT_EQ(json::plain_run_end(s, from), want)
                << int(first) << " at " << at << ", " << int(second) << " at " << next << ", from " << from;
          }
        }
      }
    }
  }
}

// A comma before the break at every depth, within the one-copy indents and beyond them;
// keys that need escaping still get it.
TEST(JsonWriteTest, CommasAndKeysAtEveryDepth) {
  // Up to 24 arrays put the object 48 spaces deep, with its members two further in.
  for (const size_t depth : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{24}}) {
    std::string out;
    json::Writer w(out, json::Style::Pretty);
    for (size_t d = 0; d < depth; ++d) w.begin_array();
    // The value after the object needs a comma behind the closing brace, at the depth of the
    // arrays and not at that of the members.
    w.begin_object().field("a", 1).field("q\"\n", 2).end_object().value(3);
    for (size_t d = 0; d < depth; ++d) w.end_array();
    ASSERT_TRUE(w.finish().ok());
    std::string want;
    for (size_t d = 0; d < depth; ++d) want += std::string(2 * d, ' ') + "[\n";
    const std::string in(2 * depth, ' ');
    want += in + "{\n" + in + "  \"a\": 1,\n" + in + "  \"q\\\"\\n\": 2\n" + in + "},\n" + in + "3";
    // The condition looks at d before lowering it, so the body sees depth - 1 down to 0 and the
    // loop ends although d is unsigned.
    for (size_t d = depth; d-- > 0;) want += "\n" + std::string(2 * d, ' ') + "]";
    EXPECT_EQ(out, want) << "depth " << depth;
  }
  std::string compact;
  json::Writer c(compact);
  c.begin_object().field("a", 1).field("b\\", 2).end_object();
  // Compared without a call to finish: the text is already in the buffer when the object closes.
  EXPECT_EQ(compact, "{\"a\":1,\"b\\\\\":2}");
}

// Indents beyond the usual depths keep two spaces a level.
TEST(JsonWriteTest, DeepPrettyIndents) {
  constexpr size_t kDepth = 24;
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  for (size_t d = 0; d < kDepth; ++d) w.begin_array();
  w.value(1);
  for (size_t d = 0; d < kDepth; ++d) w.end_array();
  ASSERT_TRUE(w.finish().ok());
  std::string want;
  // The bracket at depth d is indented by 2 * d spaces, none for the first, and is followed by a
  // break because something stands inside it.
  for (size_t d = 0; d < kDepth; ++d) want += std::string(2 * d, ' ') + "[\n";
  want += std::string(2 * kDepth, ' ') + "1";
  for (size_t d = kDepth; d-- > 0;) want += "\n" + std::string(2 * d, ' ') + "]";
  EXPECT_EQ(out, want);
}

TEST(JsonWriteTest, CompactAndPrettyLayouts) {
  const auto write = [](json::Style style) {
    std::string out;
    json::Writer w(out, style);
    // key writes just the name and leaves its value to the next call, here a nested object opened
    // and closed by hand, while field takes both at once.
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
  // Empty objects and arrays stay closed up as {} and [] even in the pretty style, a pair is laid
  // out like an array of two, and an empty optional and NaN both become null.
  EXPECT_EQ(write(json::Style::Pretty),
            "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": null,\n  \"d\": null,\n"
            "  \"e\": {},\n  \"f\": [],\n  \"g\": [\n    -1,\n    2\n  ]\n}");
}

}  // namespace
}  // namespace tarlume
