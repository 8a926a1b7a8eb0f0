/*
 * Reads JSON text into Values or straight into typed variables, converts Values to typed
 * variables, and words its failures as serde and serde_json do. A Parser moves one index, i_, over
 * the text: peek_ws skips blanks and shows the next byte, and the readers decide on that byte
 * before they consume it. A container is opened by enter(), stepped through with next_element, or
 * next_key and colon, and closed by end_seq or end_map. Failures raised by the Parser carry a line
 * and column; those of the free data_error carry none until Parser::place adds one.
 */
#include "base/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace tarlume::json {

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080u;

// Past the ASCII bytes at `p`, eight a step while no high bit is set.
const unsigned char* skip_ascii_words(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 8) {
    // Copied with memcpy because `p` need not be aligned. Byte order does not matter, as the mask
    // is the same for each byte.
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    // The word is left whole, so up to seven ASCII bytes may still lie ahead of `p`; callers must
    // go on byte by byte.
    if ((word & kHighBits) != 0) break;
    p += 8;
  }
  return p;
}

}  // namespace

// Counts the leading ASCII bytes, by words first and then singly through the last or mixed word:
// "abcdé" gives 4.
size_t ascii_prefix(std::string_view s) {
  const auto* const start = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = start + s.size();
  const auto* p = skip_ascii_words(start, end);
  while (p != end && *p < 0x80) ++p;
  return static_cast<size_t>(p - start);
}

// Decides from the lead byte how long the sequence is and what its second byte may be. Narrowing
// that second byte is enough to refuse overlong forms, surrogates and values past U+10FFFF; later
// bytes only need to be continuation bytes.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  while (p != end) {
    // Snapshots are nearly all ASCII.
    p = skip_ascii_words(p, end);
    if (p == end) break;
    const unsigned c = *p;
    // An ASCII byte inside a mixed word: one step, then whole words are tried again.
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n = 0;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only begin overlong forms, so they fall through to the refusal below, as do
    // stray continuation bytes and F5 to FF.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      // After E0 a second byte below A0 would encode less than U+0800, and after ED one above 9F
      // would encode a surrogate.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      // After F0 a second byte below 90 would encode less than U+10000, and after F4 one above 8F
      // would exceed U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must come before p[1] is read: a sequence cut off by the end of the text would otherwise be
    // read past it.
    if (static_cast<size_t>(end - p) < n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t k = 2; k < n; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += n;
  }
  return true;
}

namespace {

// Takes an int so that the -1 the peeks give at the end of the text is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Writes `cp` in the shortest UTF-8 form. `cp` must be a code point up to U+10FFFF and no
// surrogate; parse_unicode_escape sorts surrogates out before it calls. U+00E9, for example, gives
// 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decimal(uint64_t v) {
  // The longest results, UINT64_MAX and INT64_MIN with its sign, are 20 characters. to_chars adds
  // no NUL, so the end comes from res.ptr.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string decimal(int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// serde's texts for what was found ("integer `5`", "string \"x\"", "null", ...).
std::string unexpected_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + decimal(n.u) + "`";
    case Number::Kind::Signed: return "integer `" + decimal(n.i) + "`";
    case Number::Kind::Double: return "floating point `" + f64_text(n.d) + "`";
  }
  return {};
}

// Texts from the input are quoted up to this many bytes: a mistyped value may be as
// long as the input, and a failure text is copied on its way up.
constexpr size_t kQuotedMax = 64;

// `s` cut to at most kQuotedMax bytes at a character boundary, and the note that says
// so ("" when it is whole).
std::pair<std::string_view, std::string> quoted_prefix(std::string_view s) {
  if (s.size() <= kQuotedMax) return {s, ""};
  // s[n] is the first byte left out, which exists because `s` is longer than the limit. While it
  // is a continuation byte the cut would split a character, so it moves back: a two-byte character
  // at bytes 63 and 64 makes the cut 63.
  size_t n = kQuotedMax;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return {s.substr(0, n), " (first " + decimal(uint64_t{n}) + " of " + decimal(uint64_t{s.size()}) + " bytes)"};
}

std::string unexpected_string(std::string_view s) {
  const auto [shown, note] = quoted_prefix(s);
  std::string out = "string ";
  append_debug_quoted(out, shown);
  out += note;
  return out;
}

std::string unexpected_value(const Value& v) {
  // The optionals below are dereferenced unchecked because kind() has already told which
  // alternative is held.
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned: return "integer `" + decimal(*v.as_u64()) + "`";
    case Value::Kind::Signed: return "integer `" + decimal(*v.as_i64()) + "`";
    case Value::Kind::Double: return "floating point `" + f64_text(*v.as_f64()) + "`";
    case Value::Kind::String: return unexpected_string(*v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return {};
}

std::string invalid_type_text(std::string_view what, std::string_view expect) {
  std::string out = "invalid type: ";
  out += what;
  out += ", expected ";
  out += expect;
  return out;
}

// For a value of the right kind that does not fit, such as -5 for an unsigned field or 300 where
// the limit is 255. invalid_type_text is for a value of another kind.
std::string invalid_value_text(std::string_view what, std::string_view expect) {
  std::string out = "invalid value: ";
  out += what;
  out += ", expected ";
  out += expect;
  return out;
}

// The wording depends on how many names there are: one gives "expected `a`", two give "expected
// `a` or `b`", three give "expected one of `a`, `b`, `c`".
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names) {
  const auto [shown, note] = quoted_prefix(name);
  std::string out = "unknown variant `";
  out += shown;
  out += '`';
  out += note;
  if (names.empty()) return out + ", there are no variants";
  out += ", expected ";
  if (names.size() == 2) return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  if (names.size() > 2) out += "one of ";
  for (size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out += ", ";
    out += '`';
    out += names[k];
    out += '`';
  }
  return out;
}

// Index of `name` in `names`, or names.size().
size_t variant_index(std::string_view name, std::span<const std::string_view> names) {
  return static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::string JsonFault::text() const {
  if (line_ == 0) return message_;
  return message_ + " at line " + decimal(static_cast<uint64_t>(line_)) + " column " +
         decimal(static_cast<uint64_t>(column_));
}

Error data_error(std::string message) { return Error::make<JsonFault>(std::move(message), 0, 0); }

Error invalid_type(const Value& v, std::string_view expect) {
  return data_error(invalid_type_text(unexpected_value(v), expect));
}

Error invalid_length(size_t n, std::string_view expect) {
  std::string out = "invalid length ";
  out += decimal(static_cast<uint64_t>(n));
  out += ", expected ";
  out += expect;
  return data_error(std::move(out));
}

// ---------------------------------------------------------------------------------------
// Value

bool Value::is_number() const {
  const Kind k = kind();
  return k == Kind::Unsigned || k == Kind::Signed || k == Kind::Double;
}

std::optional<bool> Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<uint64_t> Value::as_u64() const {
  if (const uint64_t* u = std::get_if<uint64_t>(&v_)) return *u;
  return std::nullopt;
}

// Also answers for a value held as unsigned when it fits, that is up to 9223372036854775807.
// as_u64 does not convert the other way.
std::optional<int64_t> Value::as_i64() const {
  if (const int64_t* i = std::get_if<int64_t>(&v_)) return *i;
  if (const uint64_t* u = std::get_if<uint64_t>(&v_)) {
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(*u);
  }
  return std::nullopt;
}

// Answers for any number. An integer beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
std::optional<double> Value::as_f64() const {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  if (const uint64_t* u = std::get_if<uint64_t>(&v_)) return static_cast<double>(*u);
  if (const int64_t* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  return std::nullopt;
}

// Searches in order and returns the first match. parse_value keeps repeated keys, so the first of
// them is the one found. The pointer leads into this Value and lasts only while its members stay
// unchanged.
const Value* Value::find(std::string_view key) const {
  const Object* members = as_object();
  if (members == nullptr) return nullptr;
  for (const Member& m : *members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

bool Value::operator==(const Value& other) const { return v_ == other.v_; }

// Writes `v` through the Writer, recursing as deep as the value nests. Integers are tried before
// doubles because as_f64 answers for integers too; for Signed and Double the kind itself is asked.
void json_write(Writer& w, const Value& v) {
  if (const Value::Array* items = v.as_array()) {
    w.begin_array();
    for (const Value& item : *items) w.value(item);
    w.end_array();
  } else if (const Value::Object* members = v.as_object()) {
    w.begin_object();
    for (const Member& m : *members) w.field(m.key, m.value);
    w.end_object();
  } else if (const std::string* s = v.as_string()) {
    w.value(*s);
  } else if (const auto b = v.as_bool()) {
    w.value(*b);
  } else if (const auto u = v.as_u64()) {
    w.value(*u);
  } else if (v.kind() == Value::Kind::Signed) {
    w.value(v.as_i64().value_or(0));
  } else if (v.kind() == Value::Kind::Double) {
    w.value(v.as_f64().value_or(0));
  } else {
    w.null();
  }
}

// ---------------------------------------------------------------------------------------
// Parser

enum class Parser::Code : uint8_t {
  EofList,
  EofObject,
  EofString,
  EofValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  KeyMustBeString,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicode,
  ControlChar,
  LoneLeadingSurrogate,
  UnexpectedEndOfHexEscape,
  TrailingComma,
  TrailingCharacters,
  RecursionLimit,
};

namespace {

std::string_view code_text(int code) {
  static constexpr std::string_view kTexts[] = {
      "EOF while parsing a list",
      "EOF while parsing an object",
      "EOF while parsing a string",
      "EOF while parsing a value",
      "expected `:`",
      "expected `,` or `]`",
      "expected `,` or `}`",
      "expected ident",
      "expected value",
      "key must be a string",
      "invalid escape",
      "invalid number",
      "number out of range",
      "invalid unicode code point",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "lone leading surrogate in hex escape",
      "unexpected end of hex escape",
      "trailing comma",
      "trailing characters",
      "recursion limit exceeded",
  };
  return kTexts[code];
}

}  // namespace

Error Parser::message_at(size_t index, std::string message) const {
  // Lines count line feeds before the index; the column counts the bytes after the last.
  size_t line = 1;
  size_t line_start = 0;
  for (size_t k = 0; k < index; ++k) {
    if (s_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return Error::make<JsonFault>(std::move(message), line, index - line_start);
}

Error Parser::error_at(size_t index, Code code) const {
  return message_at(index, std::string(code_text(static_cast<int>(code))));
}

// serde_json reports a failure found on a byte it has consumed at the index after it, and
// one found on a byte it has only peeked at the index after that byte too.
Error Parser::error(Code code) const { return error_at(i_, code); }
// The min keeps the index within the text when there is no byte left to count.
Error Parser::peek_error(Code code) const { return error_at(std::min(s_.size(), i_ + 1), code); }

Error Parser::data_error(std::string message) const { return message_at(i_, std::move(message)); }

// Gives a fault made without a place the current one. Errors that already have a line, or whose
// root is no JsonFault, pass unchanged, so the innermost place wins.
Error Parser::place(Error e) const {
  const auto* fault = e.find<JsonFault>();
  if (fault == nullptr || fault->line() != 0) return e;
  return message_at(i_, fault->message());
}

// Skips blanks and returns the next byte without consuming it, or -1 at the end of the text. i_ is
// left on that byte, so calling it again changes nothing.
int Parser::peek_ws() {
  constexpr uint64_t kSpaces = 0x2020202020202020;
  while (i_ < s_.size()) {
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c > ' ') return c;
    // Other control characters are no JSON blanks; they are handed back for the caller to refuse.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++i_;
    // The indent after a line break of an indented text, up to eight spaces a step.
    while (c == '\n' && i_ + 8 <= s_.size()) {
      uint64_t word = 0;
      std::memcpy(&word, s_.data() + i_, 8);
      // A space becomes a zero byte under the XOR, so the trailing zero bits count the leading
      // spaces, the first byte being the lowest on a little-endian machine. Two spaces and a quote
      // leave 0x02 in the third byte: 17 zero bits, 17 / 8 = 2 bytes to skip.
      const uint64_t other = word ^ kSpaces;
      if (other != 0) {
        i_ += static_cast<size_t>(std::countr_zero(other)) / 8;
        break;
      }
      i_ += 8;
    }
  }
  return -1;
}

// Takes one nesting level and fails when the last is used up, so a limit of N admits N - 1
// containers. Call it before consuming the bracket, because peek_error places the failure just
// after the byte at i_. A container read to its end is matched by one leave().
Status Parser::enter() {
  if (--remaining_depth_ == 0) return peek_error(Code::RecursionLimit);
  return {};
}

Status Parser::end() {
  if (peek_ws() >= 0) return peek_error(Code::TrailingCharacters);
  return {};
}

// Matches what is left of null, true or false after the caller has consumed the first letter. A
// wrong byte counts as consumed for the error's place. What follows the word is not looked at: the
// "x" of "nullx" is left for the next step to refuse.
Status Parser::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (i_ >= s_.size()) return error(Code::EofValue);
    if (s_[i_++] != expected) return error(Code::ExpectedIdent);
  }
  return {};
}

// i_ must be on a '-' or a digit, since s_[i_] is read without a bounds check.
Result<Number> Parser::parse_number() {
  Number n;
  const bool negative = s_[i_] == '-';
  if (negative) ++i_;
  TL_TRY(scan_number(negative, n));
  return n;
}

// Checks the number's form and computes an integer on the way; anything with a point or an
// exponent, or too large for 64 bits, is reread as a double at the end. A non-negative integer
// comes out Unsigned and a negative one Signed, so Signed always means below zero.
Status Parser::scan_number(bool negative, Number& out) {
  // The caller has consumed the sign; `start` goes back over it so that from_chars sees it.
  const size_t start = negative ? i_ - 1 : i_;
  if (i_ >= s_.size()) return error(Code::EofValue);
  const char first = s_[i_++];
  uint64_t significand = 0;
  bool is_double = false;
  // Stays true while the digits before the exponent are zeros, so that 0.0e99999999999 is read as
  // zero and not refused as too large.
  bool zero_mantissa = true;
  const auto peek = [&]() -> int { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; };
  if (first == '0') {
    // A zero may not be followed by another digit: "01" is refused.
    if (is_digit(peek())) return peek_error(Code::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    zero_mantissa = false;
    significand = static_cast<uint64_t>(first - '0');
    while (is_digit(peek())) {
      // Overflow is tested before multiplying: after 1844674407370955161 a last digit 5 still
      // gives UINT64_MAX, while 6 switches to double. From then on the digits are only stepped
      // over.
      const auto digit = static_cast<uint64_t>(s_[i_] - '0');
      // Past u64 the integer becomes a double, as serde_json's does.
      if (!is_double && (significand > UINT64_MAX / 10 ||
                         (significand == UINT64_MAX / 10 && digit > UINT64_MAX % 10))) {
        is_double = true;
      }
      if (!is_double) significand = significand * 10 + digit;
      ++i_;
    }
  } else {
    return error(Code::InvalidNumber);
  }
  if (peek() == '.') {
    ++i_;
    if (!is_digit(peek())) {
      return peek() >= 0 ? peek_error(Code::InvalidNumber) : peek_error(Code::EofValue);
    }
    while (is_digit(peek())) {
      if (s_[i_] != '0') zero_mantissa = false;
      ++i_;
    }
    // A point makes a double even of a whole value: 1.0 is not an integer here, nor is 1e2 below.
    is_double = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    bool positive_exp = true;
    if (peek() == '+') {
      ++i_;
    } else if (peek() == '-') {
      ++i_;
      positive_exp = false;
    }
    if (i_ >= s_.size()) return error(Code::EofValue);
    const char d0 = s_[i_++];
    if (!is_digit(d0)) return error(Code::InvalidNumber);
    int64_t exp = d0 - '0';
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    while (is_digit(peek())) {
      const int64_t digit = s_[i_++] - '0';
      // Keeps `exp` within 2147483647: after 214748364 a 7 is accepted and an 8 is not.
      if (exp >= kMax / 10 && (exp > kMax / 10 || digit > kMax % 10)) {
        // An exponent past i32: serde_json refuses it at this digit unless the value
        // is zero anyway.
        if (!zero_mantissa && positive_exp) return error(Code::NumberOutOfRange);
        while (is_digit(peek())) ++i_;
        // Reached with a zero mantissa or a huge negative exponent; both come out as zero with the
        // sign kept, so 1e-99999999999 is 0.
        out.kind = Number::Kind::Double;
        out.d = negative ? -0.0 : 0.0;
        return {};
      }
      exp = exp * 10 + digit;
    }
    is_double = true;
  }
  if (!is_double) {
    if (!negative) {
      out.kind = Number::Kind::Unsigned;
      out.u = significand;
    } else if (significand != 0 && significand <= (uint64_t{1} << 63)) {
      out.kind = Number::Kind::Signed;
      // Negates in unsigned arithmetic, where 2^63 maps to itself and the cast gives INT64_MIN.
      // Negating a signed value could not reach that number without overflow.
      out.i = static_cast<int64_t>(0 - significand);
    } else {
      // -0 and integers below i64 are doubles in serde_json.
      out.kind = Number::Kind::Double;
      // The minus is applied after the conversion, so -0 keeps its sign.
      out.d = -static_cast<double>(significand);
    }
    return {};
  }
  double d = 0;
  const auto res = std::from_chars(s_.data() + start, s_.data() + i_, d);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone both when it is too large and too small; the place
    // of the first significant digit tells which.
    const std::string_view text = s_.substr(start, i_ - start);
    const size_t e = std::min(text.find_first_of("eE"), text.size());
    // Without a point, the end of the digits takes its place.
    const size_t point = std::min(text.find('.'), e);
    const size_t lead = text.substr(0, e).find_first_of("123456789");
    // The power of ten of the first significant digit. In "123.4e400" the point is at 3 and that
    // digit at 0, giving 2, and the exponent makes it 402: too large. In "0.001e-400" they are at
    // 1 and 4, giving -3 and then -403: too small.
    int64_t magnitude = lead < point ? static_cast<int64_t>(point - lead) - 1
                                     : static_cast<int64_t>(point) - static_cast<int64_t>(lead);
    if (e != text.size()) {
      int64_t exp = 0;
      const char* p = text.data() + e + 1;
      const bool neg = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      // This cannot overflow, because exponents past 32 bits were dealt with above.
      std::from_chars(p, text.data() + text.size(), exp);
      magnitude += neg ? -exp : exp;
    }
    if (magnitude > 0) return error(Code::NumberOutOfRange);
    d = negative ? -0.0 : 0.0;
  }
  out.kind = Number::Kind::Double;
  out.d = d;
  return {};
}

// Checks the form alone, without computing a value, so 1e999 can be skipped though parse_number
// refuses it. The caller must have consumed a minus sign.
Status Parser::skip_number() {
  const auto peek = [&]() -> int { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; };
  // serde_json's skipping reads an absent byte as NUL, so its end-of-text cases differ
  // from parsing: they are "invalid number" at the index reached.
  const auto next_or_null = [&]() -> int { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : 0; };
  const int first = next_or_null();
  if (first == '0') {
    if (is_digit(peek())) return peek_error(Code::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) ++i_;
  } else {
    return error(Code::InvalidNumber);
  }
  if (peek() == '.') {
    ++i_;
    if (!is_digit(peek())) return peek_error(Code::InvalidNumber);
    while (is_digit(peek())) ++i_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    if (!is_digit(next_or_null())) return error(Code::InvalidNumber);
    while (is_digit(peek())) ++i_;
  }
  return {};
}

Result<uint16_t> Parser::decode_hex4() {
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return error(Code::EofString);
  }
  int v = 0;
  bool ok = true;
  for (size_t k = 0; k < 4; ++k) {
    const int h = hex_value(s_[i_ + k]);
    ok = ok && h >= 0;
    // A bad digit is -1; the mask keeps it from disturbing the shift, and `ok` refuses the result
    // afterwards.
    v = (v << 4) | (h & 0xF);
  }
  // Moves past the four bytes before the check, so that a failure is placed after them.
  i_ += 4;
  if (!ok) return error(Code::InvalidEscape);
  return static_cast<uint16_t>(v);
}

Status Parser::parse_unicode_escape(std::string& out) {
  TL_ASSIGN(const uint32_t n, decode_hex4());
  // serde_json calls a lone trailing surrogate a "leading" one; the text is what it says.
  if (n >= 0xDC00 && n <= 0xDFFF) return error(Code::LoneLeadingSurrogate);
  // Not a surrogate: the escape is a whole character by itself.
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return {};
  }
  for (const char expected : {'\\', 'u'}) {
    if (i_ >= s_.size()) return error(Code::EofString);
    ++i_;
    if (s_[i_ - 1] != expected) return error(Code::UnexpectedEndOfHexEscape);
  }
  TL_ASSIGN(const uint32_t n2, decode_hex4());
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error(Code::LoneLeadingSurrogate);
  // Each half carries ten bits above 0x10000. For D83D and DE00 that is 0x10000 + 0xF400 + 0x200 =
  // U+1F600.
  append_utf8(out, 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00));
  return {};
}

// Decodes one escape and appends it to `out`; i_ must be just past the backslash.
Status Parser::parse_escape(std::string& out) {
  if (i_ >= s_.size()) return error(Code::EofString);
  const char c = s_[i_++];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': return parse_unicode_escape(out);
    default: return error(Code::InvalidEscape);
  }
  out += plain;
  return {};
}

// Reads a string from just after its opening quote. Without escapes the result is a view into the
// text itself; with escapes it is a view of scratch_, which the next parse_str clears. A caller
// must therefore copy or finish with the result before it reads another string.
Result<std::string_view> Parser::parse_str() {
  size_t start = i_;
  bool copied = false;
  scratch_.clear();
  for (;;) {
    i_ = plain_run_end(s_, i_);
    if (i_ == s_.size()) return error(Code::EofString);
    const char c = s_[i_];
    if (c == '"') {
      std::string_view text;
      if (copied) {
        // Adds the run after the last escape; the earlier runs are in scratch_ already.
        scratch_.append(s_.data() + start, i_ - start);
        text = scratch_;
      } else {
        text = s_.substr(start, i_ - start);
      }
      ++i_;
      // Checks the decoded text, unless the whole input is already known to be UTF-8.
      if (!utf8_known_ && !valid_utf8(text)) return error(Code::InvalidUnicode);
      return text;
    }
    if (c == '\\') {
      // Moves the run before the escape into scratch_. For a\nb that is "a", then the decoded line
      // feed; `start` then moves on to the "b".
      scratch_.append(s_.data() + start, i_ - start);
      copied = true;
      ++i_;
      TL_TRY(parse_escape(scratch_));
      start = i_;
      continue;
    }
    // The control character counts as consumed, so the failure is placed after it; skip_str places
    // it at the character itself.
    ++i_;
    return error(Code::ControlChar);
  }
}

Status Parser::skip_str() {
  for (;;) {
    i_ = plain_run_end(s_, i_);
    if (i_ == s_.size()) return error(Code::EofString);
    const char c = s_[i_];
    if (c == '"') {
      ++i_;
      return {};
    }
    if (c != '\\') return error(Code::ControlChar);
    ++i_;
    // Skipped strings only need their escapes to be well-formed, not their code points.
    if (i_ >= s_.size()) return error(Code::EofString);
    switch (s_[i_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': TL_TRY(decode_hex4()); break;
      default: return error(Code::InvalidEscape);
    }
  }
}

// Walks one value of any nesting and checks its form. `enclosing` is the bracket around the value
// about to be read, `frames` those further out, and `frame` the one being worked on. In
// [1,{"a":2}] the "{" pushes "[" onto `frames`; when "}" closes it, "[" is popped and becomes
// `frame` again, and the "]" then finds `frames` empty and ends the walk.
Status Parser::skip_value() {
  // Iterative, as serde_json's is: `frames` holds the brackets open around the value, and
  // the depth is counted as reading counts it.
  std::string frames;
  char enclosing = 0;
  for (;;) {
    const int c = peek_ws();
    if (c < 0) return peek_error(Code::EofValue);
    char frame = 0;
    switch (c) {
      case 'n': ++i_; TL_TRY(parse_ident("ull")); break;
      case 't': ++i_; TL_TRY(parse_ident("rue")); break;
      case 'f': ++i_; TL_TRY(parse_ident("alse")); break;
      case '-': ++i_; TL_TRY(skip_number()); break;
      case '"': ++i_; TL_TRY(skip_str()); break;
      case '[':
      case '{':
        // Skipped values nest no deeper than read ones: a peer cannot hide a value that
        // reading would refuse behind an unknown key.
        TL_TRY(enter());
        if (enclosing) frames += enclosing;
        enclosing = 0;
        ++i_;
        frame = static_cast<char>(c);
        break;
      default:
        if (!is_digit(c)) return peek_error(Code::ExpectedValue);
        TL_TRY(skip_number());
    }
    // False just after an opening bracket: the container may close at once, but a comma may not
    // come first.
    bool accept_comma = true;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
    } else if (!frames.empty()) {
      frame = frames.back();
      frames.pop_back();
    } else {
      return {};
    }
    for (;;) {
      const int d = peek_ws();
      if (d == ',' && accept_comma) {
        // After a comma the closing bracket is no longer looked for, so the "]" in [1,] reaches
        // the top of the loop and is refused as no value.
        ++i_;
        break;
      }
      const bool closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
      if (!closes) {
        if (d < 0) return peek_error(frame == '[' ? Code::EofList : Code::EofObject);
        if (accept_comma) {
          return peek_error(frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd);
        }
        break;
      }
      // A container that closes is itself a finished value in the one around it, so the loop goes
      // on there, where a comma or another closing bracket may follow.
      ++i_;
      leave();
      if (frames.empty()) return {};
      frame = frames.back();
      frames.pop_back();
      accept_comma = true;
    }
    // In an object a key and its colon stand before the next value. This serves both the first
    // member and those after a comma.
    if (frame == '{') {
      int d = peek_ws();
      if (d != '"') return peek_error(d < 0 ? Code::EofObject : Code::KeyMustBeString);
      ++i_;
      TL_TRY(skip_str());
      d = peek_ws();
      if (d != ':') return peek_error(d < 0 ? Code::EofObject : Code::ExpectedColon);
      ++i_;
    }
    enclosing = frame;
  }
}

// Builds a Value by the first byte, recursing for elements and members; enter() bounds the depth.
// `out` is assigned only once the value has been read whole, so on failure it keeps what it held.
Status Parser::parse_value(Value& out) {
  const int c = peek_ws();
  if (c < 0) return peek_error(Code::EofValue);
  switch (c) {
    case 'n':
      ++i_;
      TL_TRY(parse_ident("ull"));
      out = Value();
      return {};
    case 't':
    case 'f':
      ++i_;
      TL_TRY(parse_ident(c == 't' ? "rue" : "alse"));
      out = Value(c == 't');
      return {};
    case '"': {
      ++i_;
      TL_ASSIGN(const std::string_view text, parse_str());
      out = Value(text);
      return {};
    }
    case '[': {
      TL_TRY(enter());
      ++i_;
      Value::Array items;
      // The lambda catches the early returns of the loop, so end_seq runs after a failure too and
      // gives the level back. Without it TL_TRY would leave parse_value directly.
      Status visited = [&]() -> Status {
        for (bool first = true;;) {
          TL_ASSIGN(const bool more, next_element(first));
          if (!more) return {};
          // Filled in place; the reference is dropped before the next emplace_back, which could
          // move the elements.
          TL_TRY(parse_value(items.emplace_back()));
        }
      }();
      TL_TRY(end_seq(std::move(visited)));
      out = Value(std::move(items));
      return {};
    }
    case '{': {
      TL_TRY(enter());
      ++i_;
      Value::Object members;
      Status visited = [&]() -> Status {
        std::string_view key;
        for (bool first = true;;) {
          TL_ASSIGN(const bool more, next_key(first, key));
          if (!more) return {};
          Member& m = members.emplace_back();
          // The key must be copied now: its view may lie in scratch_, which the next string
          // overwrites. A repeated key is kept as a further member.
          m.key.assign(key);
          TL_TRY(colon());
          TL_TRY(parse_value(m.value));
        }
      }();
      TL_TRY(end_map(std::move(visited)));
      out = Value(std::move(members));
      return {};
    }
    default:
      break;
  }
  if (c != '-' && !is_digit(c)) return peek_error(Code::ExpectedValue);
  TL_ASSIGN(const Number n, parse_number());
  switch (n.kind) {
    case Number::Kind::Unsigned: out = Value(n.u); break;
    case Number::Kind::Signed: out = Value(n.i); break;
    case Number::Kind::Double: out = Value(n.d); break;
  }
  return {};
}

// Makes the failure for a value of the wrong type at i_. Scalars are read through, both to quote
// them and so that a malformed one gives its own syntax error instead; of a container only the
// kind is named. For 5 where a boolean is wanted the text is "invalid type: integer `5`, expected
// a boolean".
Error Parser::peek_invalid_type(std::string_view expect) {
  const int c = i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0;
  std::string what;
  switch (c) {
    case 'n':
    case 't':
    case 'f': {
      ++i_;
      const Status ident = parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
      if (!ident.ok()) return ident.error();
      what = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      ++i_;
      Result<std::string_view> text = parse_str();
      if (!text.ok()) return std::move(text).error();
      what = unexpected_string(*text);
      break;
    }
    case '[': what = "sequence"; break;
    case '{': what = "map"; break;
    default: {
      if (c != '-' && !is_digit(c)) return peek_error(Code::ExpectedValue);
      Result<Number> n = parse_number();
      if (!n.ok()) return std::move(n).error();
      what = unexpected_number(*n);
    }
  }
  return data_error(invalid_type_text(what, expect));
}

Status Parser::read_bool(bool& out) {
  const int c = peek_ws();
  if (c < 0) return peek_error(Code::EofValue);
  if (c != 't' && c != 'f') return peek_invalid_type("a boolean");
  ++i_;
  TL_TRY(parse_ident(c == 't' ? "rue" : "alse"));
  out = c == 't';
  return {};
}

// Reads an integer from 0 to `max`; `expect` is the wording for the failure text. `out` is set
// only on success.
Status Parser::read_unsigned(uint64_t& out, uint64_t max, std::string_view expect) {
  const int c = peek_ws();
  if (c < 0) return peek_error(Code::EofValue);
  if (c != '-' && !is_digit(c)) return peek_invalid_type(expect);
  TL_ASSIGN(const Number n, parse_number());
  if (n.kind == Number::Kind::Unsigned && n.u <= max) {
    out = n.u;
    return {};
  }
  // 3.0 counts as the wrong type, though its value is whole, and so does an integer past 64 bits,
  // because both are read as doubles.
  if (n.kind == Number::Kind::Double) return data_error(invalid_type_text(unexpected_number(n), expect));
  return data_error(invalid_value_text(unexpected_number(n), expect));
}

// `max` must not be negative: it is compared as unsigned, where a negative limit would turn into a
// huge one.
Status Parser::read_signed(int64_t& out, int64_t min, int64_t max, std::string_view expect) {
  const int c = peek_ws();
  if (c < 0) return peek_error(Code::EofValue);
  if (c != '-' && !is_digit(c)) return peek_invalid_type(expect);
  TL_ASSIGN(const Number n, parse_number());
  if (n.kind == Number::Kind::Unsigned && n.u <= static_cast<uint64_t>(max)) {
    out = static_cast<int64_t>(n.u);
    return {};
  }
  // A Signed number is always below zero, so only the lower limit needs a check.
  if (n.kind == Number::Kind::Signed && n.i >= min) {
    out = n.i;
    return {};
  }
  if (n.kind == Number::Kind::Double) return data_error(invalid_type_text(unexpected_number(n), expect));
  return data_error(invalid_value_text(unexpected_number(n), expect));
}

Status Parser::read_f64(double& out) {
  const int c = peek_ws();
  if (c < 0) return peek_error(Code::EofValue);
  if (c != '-' && !is_digit(c)) return peek_invalid_type("f64");
  TL_ASSIGN(const Number n, parse_number());
  switch (n.kind) {
    case Number::Kind::Unsigned: out = static_cast<double>(n.u); break;
    case Number::Kind::Signed: out = static_cast<double>(n.i); break;
    case Number::Kind::Double: out = n.d; break;
  }
  return {};
}

Status Parser::read_string(std::string& out) {
  const int c = peek_ws();
  if (c < 0) return peek_error(Code::EofValue);
  if (c != '"') return peek_invalid_type("a string");
  ++i_;
  TL_ASSIGN(const std::string_view text, parse_str());
  out.assign(text);
  return {};
}

// On false nothing but blanks has been consumed, so the caller can go on to read a value at the
// same place. The end of the text also gives false.
Result<bool> Parser::read_null() {
  if (peek_ws() != 'n') return false;
  ++i_;
  TL_TRY(parse_ident("ull"));
  return true;
}

// Reads a string and sets `index` to its position in `names`. For an unknown name it fails with
// `index` left at names.size(), so the caller must not use it then.
Status Parser::read_identifier(size_t& index, std::span<const std::string_view> names) {
  const int c = peek_ws();
  if (c < 0) return peek_error(Code::EofValue);
  if (c != '"') return peek_invalid_type("variant identifier");
  ++i_;
  TL_ASSIGN(const std::string_view text, parse_str());
  index = variant_index(text, names);
  if (index == names.size()) return data_error(unknown_variant_text(text, names));
  return {};
}

Status Parser::read_variant(size_t& index, std::span<const std::string_view> names) {
  const int c = peek_ws();
  if (c == '"') return read_identifier(index, names);
  if (c < 0) return peek_error(Code::EofValue);
  if (c != '{') return peek_error(Code::ExpectedValue);
  // {"name":null}: the object form of an enum, which serde_json takes for unit variants.
  TL_TRY(enter());
  ++i_;
  TL_TRY(read_identifier(index, names));
  TL_TRY(colon());
  const int v = peek_ws();
  if (v < 0) return peek_error(Code::EofValue);
  if (v != 'n') return peek_invalid_type("unit");
  ++i_;
  TL_TRY(parse_ident("ull"));
  leave();
  const int d = peek_ws();
  if (d == '}') {
    ++i_;
    return {};
  }
  return error(d < 0 ? Code::EofObject : Code::ExpectedValue);
}

// Accepts either bracket and returns the one found, which tells whether next_element and end_seq
// or next_key and end_map must follow.
Result<char> Parser::begin_container(std::string_view expect) {
  const int c = peek_ws();
  if (c < 0) return peek_error(Code::EofValue);
  if (c != '[' && c != '{') return peek_invalid_type(expect);
  TL_TRY(enter());
  ++i_;
  return static_cast<char>(c);
}

Status Parser::begin_seq(std::string_view expect) {
  const int c = peek_ws();
  if (c < 0) return peek_error(Code::EofValue);
  if (c != '[') return peek_invalid_type(expect);
  TL_TRY(enter());
  ++i_;
  return {};
}

// Moves to the next element, consuming a comma but neither the element nor the closing bracket,
// which is left for end_seq. `first` must start true and is cleared here. For [1,2] the answers
// are true, true, false.
Result<bool> Parser::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return false;
  if (c == ',' && !first) {
    ++i_;
    c = peek_ws();
  } else if (c >= 0) {
    // Without a comma only the first element may come. A comma before it is let through here and
    // refused when the element is read.
    if (!first) return peek_error(Code::ExpectedListCommaOrEnd);
    first = false;
  } else {
    return peek_error(Code::EofList);
  }
  // Only a comma can lead here, since a "]" without one has returned above.
  if (c == ']') return peek_error(Code::TrailingComma);
  if (c < 0) return peek_error(Code::EofValue);
  return true;
}

// Closes an array and returns the failure of its elements, if there was one, otherwise that of the
// closing. `visited` is the outcome of reading the elements.
Status Parser::end_seq(Status visited) {
  leave();
  // The closing bracket is looked at even after a failure: serde_json places failures
  // without a place of their own after it.
  Status closing = [&]() -> Status {
    const int c = peek_ws();
    if (c == ']') {
      ++i_;
      return {};
    }
    // Met when the caller stopped before the array did, for instance after a fixed number of
    // elements.
    if (c == ',') {
      ++i_;
      return peek_error(peek_ws() == ']' ? Code::TrailingComma : Code::TrailingCharacters);
    }
    return peek_error(c < 0 ? Code::EofList : Code::TrailingCharacters);
  }();
  // place() uses i_, so it must come after the closing bracket has been tried.
  if (!visited.ok()) return place(std::move(visited).error());
  return closing;
}

Status Parser::begin_map(std::string_view expect) {
  const int c = peek_ws();
  if (c < 0) return peek_error(Code::EofValue);
  if (c != '{') return peek_invalid_type(expect);
  TL_TRY(enter());
  ++i_;
  return {};
}

// Works as next_element does, but also consumes the key's string; colon() must follow. `key` comes
// from parse_str, so it may be overwritten by the next string read.
Result<bool> Parser::next_key(bool& first, std::string_view& key) {
  int c = peek_ws();
  if (c == '}') return false;
  if (c == ',' && !first) {
    ++i_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return peek_error(Code::ExpectedObjectCommaOrEnd);
    first = false;
  } else {
    return peek_error(Code::EofObject);
  }
  if (c == '"') {
    ++i_;
    TL_ASSIGN(key, parse_str());
    return true;
  }
  if (c == '}') return peek_error(Code::TrailingComma);
  return peek_error(c < 0 ? Code::EofValue : Code::KeyMustBeString);
}

Status Parser::colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++i_;
    return {};
  }
  return peek_error(c < 0 ? Code::EofObject : Code::ExpectedColon);
}

// The counterpart of end_seq for objects. A leftover comma is not consumed and is always reported
// as a trailing one.
Status Parser::end_map(Status visited) {
  leave();
  Status closing = [&]() -> Status {
    const int c = peek_ws();
    if (c == '}') {
      ++i_;
      return {};
    }
    if (c == ',') return peek_error(Code::TrailingComma);
    return peek_error(c < 0 ? Code::EofObject : Code::TrailingCharacters);
  }();
  if (!visited.ok()) return place(std::move(visited).error());
  return closing;
}

Result<Value> parse(std::string_view text) {
  Parser p(text);
  Value v;
  TL_TRY(p.parse_value(v));
  // Without this, "1 2" would be accepted as 1.
  TL_TRY(p.end());
  return v;
}

// ---------------------------------------------------------------------------------------
// Conversions from a Value

Status bool_from(const Value& v, bool& out) {
  const std::optional<bool> b = v.as_bool();
  if (!b) return invalid_type(v, "a boolean");
  out = *b;
  return {};
}

// Gives the same texts as read_unsigned, but without a place, as a Value does not know where it
// stood. `out` is changed only on success.
Status unsigned_from(const Value& v, uint64_t& out, uint64_t max, std::string_view expect) {
  switch (v.kind()) {
    case Value::Kind::Unsigned:
      if (*v.as_u64() > max) return data_error(invalid_value_text(unexpected_value(v), expect));
      out = *v.as_u64();
      return {};
    // The kind is an integer, so the failure is about its value and not its type.
    case Value::Kind::Signed: return data_error(invalid_value_text(unexpected_value(v), expect));
    default: return invalid_type(v, expect);
  }
}

// As in read_signed, `max` must not be negative, because it is compared as unsigned.
Status signed_from(const Value& v, int64_t& out, int64_t min, int64_t max, std::string_view expect) {
  switch (v.kind()) {
    case Value::Kind::Unsigned:
      if (*v.as_u64() > static_cast<uint64_t>(max)) {
        return data_error(invalid_value_text(unexpected_value(v), expect));
      }
      out = static_cast<int64_t>(*v.as_u64());
      return {};
    case Value::Kind::Signed:
      if (*v.as_i64() < min) return data_error(invalid_value_text(unexpected_value(v), expect));
      out = *v.as_i64();
      return {};
    default: return invalid_type(v, expect);
  }
}

Status f64_from(const Value& v, double& out) {
  const std::optional<double> d = v.as_f64();
  if (!d) return invalid_type(v, "f64");
  out = *d;
  return {};
}

Status string_from(const Value& v, std::string& out) {
  const std::string* s = v.as_string();
  if (s == nullptr) return invalid_type(v, "a string");
  out = *s;
  return {};
}

// Takes the two forms read_variant takes, "name" and {"name":null}, and looks the name up in the
// same way. `index` is valid only on success.
Status variant_from(const Value& v, size_t& index, std::span<const std::string_view> names) {
  const auto lookup = [&](const Value& name) -> Status {
    const std::string* s = name.as_string();
    if (s == nullptr) return invalid_type(name, "variant identifier");
    index = variant_index(*s, names);
    if (index == names.size()) return data_error(unknown_variant_text(*s, names));
    return {};
  };
  if (v.as_string() != nullptr) return lookup(v);
  const Value::Object* members = v.as_object();
  if (members == nullptr) return invalid_type(v, "string or map");
  // Must come before front(), which an empty object does not have.
  if (members->size() != 1) return data_error(invalid_value_text("map", "map with a single key"));
  TL_TRY(lookup(Value(members->front().key)));
  // The name is looked up first, so an unknown name is reported even when its value is also wrong.
  if (!members->front().value.is_null()) return invalid_type(members->front().value, "unit");
  return {};
}

}  // namespace tarlume::json
