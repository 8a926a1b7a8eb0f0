// Reads JSON text strictly, with the error texts and positions of serde_json: a document
// `Value`, the reader that walks a text front to back (decoders are built on it), and the
// conversions of a Value's scalars. Typed records are read and written through
// json::Fields (base/json_fields.h).
//
// Errors met in the text end with " at line L column C"; errors of reading an already
// parsed Value carry no position.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json_write.h"
#include "base/result.h"

namespace tarlume::json {

// The root cause of every JSON failure. `message` is serde_json's text ("trailing
// characters", "missing field `x`"); line is 0 when the failure has no place in a text.
class JsonFault final : public Fault {
 public:
  JsonFault(std::string message, size_t line, size_t column)
      : message_(std::move(message)), line_(line), column_(column) {}
  const std::string& message() const { return message_; }
  size_t line() const { return line_; }
  size_t column() const { return column_; }
  // The message, then " at line L column C" when it has a place.
  std::string text() const override;

 private:
  std::string message_;
  size_t line_;
  size_t column_;
};

// A failure without a place, for decoders of records beyond what Fields describes.
Error data_error(std::string message);

// ---------------------------------------------------------------------------------------
// Document value.

struct Member;

// A JSON value as read: members of an object stay in input order, duplicates included.
// An integer is kept as read (non-negative ones as Unsigned, negative ones as Signed);
// a number with a fraction or exponent, or beyond 64 bits, as Double.
class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Double, String, Array, Object };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // Defined below, once Member is complete (a vector of it is one of the alternatives).
  Value();
  Value(std::nullptr_t);
  Value(bool v);
  template <std::integral T>
    requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T v);
  Value(double v);
  Value(std::string v);
  Value(std::string_view v);
  Value(const char* v);
  Value(Array v);
  Value(Object v);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_number() const;

  // The value when it is of that kind, else none. as_u64 and as_i64 take integers in
  // their range only; as_f64 takes any number.
  std::optional<bool> as_bool() const;
  std::optional<uint64_t> as_u64() const;
  std::optional<int64_t> as_i64() const;
  std::optional<double> as_f64() const;
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }

  // The first member named `key` of an object; nullptr for a missing key or a non-object.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool v) : v_(v) {}
template <std::integral T>
  requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char>)
Value::Value(T v) {
  if constexpr (std::is_signed_v<T>) {
    if (v < 0) {
      v_ = static_cast<int64_t>(v);
      return;
    }
  }
  v_ = static_cast<uint64_t>(v);
}
inline Value::Value(double v) : v_(v) {}
inline Value::Value(std::string v) : v_(std::move(v)) {}
inline Value::Value(std::string_view v) : v_(std::string(v)) {}
inline Value::Value(const char* v) : v_(std::string(v)) {}
inline Value::Value(Array v) : v_(std::move(v)) {}
inline Value::Value(Object v) : v_(std::move(v)) {}

// Writes a Value compactly or prettily (as Writer::value does for it).
void json_write(Writer& w, const Value& v);

// Whether `s` is UTF-8 as Rust's str::from_utf8 accepts it: no overlong forms, no
// surrogates, nothing above U+10FFFF, no cut sequence. The reader checks the strings it
// keeps; a file read whole as text checks all of it with this. Never fails. Any thread.
bool valid_utf8(std::string_view s);

// How many bytes at the start of `s` are ASCII (s.size() when all are). Never fails.
// Any thread.
size_t ascii_prefix(std::string_view s);

// ---------------------------------------------------------------------------------------
// Text reader. Decoders are built on it; most code uses read(), parse() and from_value().

// A number as the text gave it.
struct Number {
  enum class Kind : uint8_t { Unsigned, Signed, Double };
  Kind kind = Kind::Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
};

// What the reader may take as known of a text's UTF-8.
enum class TextUtf8 : uint8_t {
  Unchecked,  // each string kept is checked ("invalid unicode"); skipped ones are not
  Valid,      // the whole text passed valid_utf8, so no string needs checking again
};

// Reads one JSON text front to back, as serde_json's slice reader does: every method
// reads the next value (after white space), and every failure carries the place where
// serde_json reports it. Nesting of arrays and objects is limited to 127 levels. One
// thread at a time; the text must outlive the reader.
class Parser {
 public:
  // `open_levels`: arrays and objects already open around the text, for a part of a
  // larger text read on its own; they count against the nesting limit.
  explicit Parser(std::string_view text, TextUtf8 utf8 = TextUtf8::Unchecked, int open_levels = 0)
      : s_(text), utf8_known_(utf8 == TextUtf8::Valid), remaining_depth_(128 - open_levels) {}

  // Succeeds when only white space is left. Fails with "trailing characters".
  Status end();
  // Whether only white space is left; the reader is left past it. Never fails.
  bool at_end() { return peek_ws() < 0; }

  // Any value, into a document. Fails with the syntax errors.
  Status parse_value(Value& out);
  // Any value, checked for syntax and thrown away, within the same nesting limit as a
  // value read. Like serde_json it checks neither the range of numbers nor the UTF-8 and
  // surrogates of skipped strings. Fails with the syntax errors and "recursion limit
  // exceeded".
  Status skip_value();

  // Typed values. A value of another kind fails with "invalid type: <what>, expected
  // <expect>"; an integer out of [min, max] with "invalid value: integer `n`, expected ..".
  Status read_bool(bool& out);
  Status read_unsigned(uint64_t& out, uint64_t max, std::string_view expect);
  Status read_signed(int64_t& out, int64_t min, int64_t max, std::string_view expect);
  Status read_f64(double& out);
  Status read_string(std::string& out);
  // Consumes a null and gives true, or gives false with the reader before a value.
  Result<bool> read_null();
  // A string naming one of `names` (or an object holding one such key with a null), as
  // serde_json reads a unit-only enum: "unknown variant `x`, expected `a` or `b`".
  Status read_variant(size_t& index, std::span<const std::string_view> names);
  // A string naming one of `names`; any other value is an invalid type with the
  // expectation "variant identifier".
  Status read_identifier(size_t& index, std::span<const std::string_view> names);

  // The start of an array or object: consumes it and gives '[' or '{'.
  Result<char> begin_container(std::string_view expect);

  // Arrays: begin_seq, then next_element (true when an element follows: read it) until
  // it gives false, then end_seq with the status of the loop. `first` starts true.
  Status begin_seq(std::string_view expect);
  Result<bool> next_element(bool& first);
  Status end_seq(Status visited);

  // Objects: begin_map, then next_key (true and the key; read the value after colon())
  // until false, then end_map. The key stays valid until the next call of the reader.
  Status begin_map(std::string_view expect);
  Result<bool> next_key(bool& first, std::string_view& key);
  Status colon();
  Status end_map(Status visited);

  // A failure met while decoding, placed at the reader's current index, where serde_json
  // places the failures of a value it has just read.
  Error data_error(std::string message) const;
  // Gives a failure that has no place yet the reader's current index; others unchanged.
  Error place(Error e) const;

 private:
  enum class Code : uint8_t;

  int peek_ws();
  Error error_at(size_t index, Code code) const;
  Error error(Code code) const;
  Error peek_error(Code code) const;
  Error message_at(size_t index, std::string message) const;
  Status enter();
  void leave() { ++remaining_depth_; }
  Status parse_ident(std::string_view rest);
  Result<Number> parse_number();
  Status scan_number(bool negative, Number& out);
  Status skip_number();
  Result<std::string_view> parse_str();
  Status skip_str();
  Status parse_escape(std::string& out);
  Status parse_unicode_escape(std::string& out);
  Result<uint16_t> decode_hex4();
  Error peek_invalid_type(std::string_view expect);

  std::string_view s_;
  bool utf8_known_;
  int remaining_depth_;
  size_t i_ = 0;
  std::string scratch_;
};

// Whole texts. Each fails with the syntax errors; trailing non-white-space fails with
// "trailing characters". Any thread.
Result<Value> parse(std::string_view text);

// Conversions from a Value, failing as serde fails reading buffered content.
Status bool_from(const Value& v, bool& out);
Status unsigned_from(const Value& v, uint64_t& out, uint64_t max, std::string_view expect);
Status signed_from(const Value& v, int64_t& out, int64_t min, int64_t max, std::string_view expect);
Status f64_from(const Value& v, double& out);
Status string_from(const Value& v, std::string& out);
Status variant_from(const Value& v, size_t& index, std::span<const std::string_view> names);
// "invalid type: <what v is>, expected <expect>" and "invalid length n, expected <expect>".
Error invalid_type(const Value& v, std::string_view expect);
Error invalid_length(size_t n, std::string_view expect);

}  // namespace tarlume::json
