// Reads JSON text strictly, with the error texts and positions of serde_json: one value,
// a document `Value`, and typed records declared as a list of their fields.
//
// A record is read (and written) through one function that names its fields:
//
//   struct Ticket { std::string host; std::optional<uint16_t> port; bool relay = false; };
//   void json_fields(json::Fields& f, Ticket& t) {
//     f.name("Ticket");                  // errors say "expected struct Ticket"
//     f.required("h", t.host);           // absent: "missing field `h`"
//     f.optional("p", t.port);           // absent or null: none
//     f.defaulted("r", t.relay, false);  // absent: false; null is refused
//   }
//   Ticket t;
//   TL_TRY(json::read(text, t));         // keys in any order, unknown keys skipped
//   std::string out = json::to_text(t);  // {"h":"x","p":null,"r":false}
//
// or, for a one-off: json::read_record(text, [&](json::Fields& f) { f.required("h", host); });
// Errors met in the text end with " at line L column C"; errors of json::from_value (reading
// an already parsed Value) carry no position.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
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

// Reads one JSON text front to back, as serde_json's slice reader does: every method
// reads the next value (after white space), and every failure carries the place where
// serde_json reports it. Nesting of arrays and objects is limited to 127 levels. One
// thread at a time; the text must outlive the reader.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Succeeds when only white space is left. Fails with "trailing characters".
  Status end();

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
  size_t i_ = 0;
  int remaining_depth_ = 128;
  std::string scratch_;
};

// Whole texts. Each fails with the syntax errors; trailing non-white-space fails with
// "trailing characters". Any thread.
Result<Value> parse(std::string_view text);

// ---------------------------------------------------------------------------------------
// Typed decoding.

class Fields;

template <class T>
struct Decode;

template <class T>
concept Record = requires(Fields& f, T& t) { json_fields(f, t); };

template <class T>
concept Decodable = requires(Parser& p, const Value& v, T& out) {
  { Decode<T>::text(p, out) } -> std::same_as<Status>;
  { Decode<T>::value(v, out) } -> std::same_as<Status>;
};

// The field list of one record, filled by the record's json_fields (or a lambda). While
// reading, declaring a field resets it to its default (optional: none); while writing,
// the fields are written in declaration order (none as null). Field keys must outlive
// the Fields. One thread.
class Fields {
 public:
  enum class Mode : uint8_t { Read, Write };
  explicit Fields(Mode mode) : mode_(mode) {}

  // The record's name as errors show it: name("Ticket") gives "expected struct Ticket".
  void name(std::string_view n) { name_ = n; }

  template <Decodable T>
  void required(std::string_view key, T& out) {
    add(key, Presence::Required, out);
  }
  template <Decodable T>
  void optional(std::string_view key, std::optional<T>& out) {
    if (mode_ == Mode::Read) out.reset();
    add(key, Presence::Optional, out);
  }
  template <Decodable T, class D>
  void defaulted(std::string_view key, T& out, D&& fallback) {
    if (mode_ == Mode::Read) out = std::forward<D>(fallback);
    add(key, Presence::Defaulted, out);
  }
  template <Decodable T>
  void defaulted(std::string_view key, T& out) {
    defaulted(key, out, T{});
  }

  Mode mode() const { return mode_; }

 private:
  // optional and defaulted differ in the array form only: there, an optional field must
  // be given (as null if need be) and a defaulted one may be left off the end.
  enum class Presence : uint8_t { Required, Optional, Defaulted };
  struct Field {
    std::string_view key;
    Presence presence;
    void* out;
    bool seen = false;  // while reading: the key was met
    Status (*from_text)(Parser&, void*);
    Status (*from_value)(const Value&, void*);
    void (*write)(Writer&, const void*);
  };

  template <class T>
  void add(std::string_view key, Presence presence, T& out) {
    fields_.push_back(Field{
        key, presence, &out, false,
        [](Parser& p, void* o) { return Decode<T>::text(p, *static_cast<T*>(o)); },
        [](const Value& v, void* o) { return Decode<T>::value(v, *static_cast<T*>(o)); },
        [](Writer& w, const void* o) { w.value(*static_cast<const T*>(o)); }});
  }

  friend Status read_fields(Parser& p, Fields& f);
  friend Status fields_from_value(const Value& v, Fields& f);
  friend void write_members(Writer& w, const Fields& f);

  Mode mode_;
  std::string_view name_;
  std::vector<Field> fields_;
};

// The record at the reader (an object, or an array of the fields in declaration order).
Status read_fields(Parser& p, Fields& f);
// The record held by a Value; failures carry no position.
Status fields_from_value(const Value& v, Fields& f);
// Writes "key":value for every field, into an object the caller has begun.
void write_members(Writer& w, const Fields& f);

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

template <class T>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <>
struct Decode<bool> {
  static Status text(Parser& p, bool& out) { return p.read_bool(out); }
  static Status value(const Value& v, bool& out) { return bool_from(v, out); }
};

template <std::integral T>
  requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct Decode<T> {
  static Status text(Parser& p, T& out) {
    if constexpr (std::is_signed_v<T>) {
      int64_t v = 0;
      TL_TRY(p.read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                           int_name<T>()));
      out = static_cast<T>(v);
    } else {
      uint64_t v = 0;
      TL_TRY(p.read_unsigned(v, std::numeric_limits<T>::max(), int_name<T>()));
      out = static_cast<T>(v);
    }
    return {};
  }
  static Status value(const Value& val, T& out) {
    if constexpr (std::is_signed_v<T>) {
      int64_t v = 0;
      TL_TRY(signed_from(val, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                         int_name<T>()));
      out = static_cast<T>(v);
    } else {
      uint64_t v = 0;
      TL_TRY(unsigned_from(val, v, std::numeric_limits<T>::max(), int_name<T>()));
      out = static_cast<T>(v);
    }
    return {};
  }
};

template <>
struct Decode<double> {
  static Status text(Parser& p, double& out) { return p.read_f64(out); }
  static Status value(const Value& v, double& out) { return f64_from(v, out); }
};

template <>
struct Decode<std::string> {
  static Status text(Parser& p, std::string& out) { return p.read_string(out); }
  static Status value(const Value& v, std::string& out) { return string_from(v, out); }
};

template <>
struct Decode<Value> {
  static Status text(Parser& p, Value& out) { return p.parse_value(out); }
  static Status value(const Value& v, Value& out) {
    out = v;
    return {};
  }
};

template <class T>
struct Decode<std::optional<T>> {
  static Status text(Parser& p, std::optional<T>& out) {
    TL_ASSIGN(const bool none, p.read_null());
    if (none) {
      out.reset();
      return {};
    }
    return Decode<T>::text(p, out.emplace());
  }
  static Status value(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    return Decode<T>::value(v, out.emplace());
  }
};

template <class T>
struct Decode<std::vector<T>> {
  static Status text(Parser& p, std::vector<T>& out) {
    out.clear();
    TL_TRY(p.begin_seq("a sequence"));
    return p.end_seq([&]() -> Status {
      for (bool first = true;;) {
        TL_ASSIGN(const bool more, p.next_element(first));
        if (!more) return {};
        TL_TRY(Decode<T>::text(p, out.emplace_back()));
      }
    }());
  }
  static Status value(const Value& v, std::vector<T>& out) {
    const Value::Array* items = v.as_array();
    if (items == nullptr) return invalid_type(v, "a sequence");
    out.clear();
    out.reserve(items->size());
    for (const Value& item : *items) TL_TRY(Decode<T>::value(item, out.emplace_back()));
    return {};
  }
};

template <class A, class B>
struct Decode<std::pair<A, B>> {
  static constexpr std::string_view kExpect = "a tuple of size 2";
  static Status text(Parser& p, std::pair<A, B>& out) {
    TL_TRY(p.begin_seq(kExpect));
    return p.end_seq([&]() -> Status {
      bool first = true;
      TL_ASSIGN(bool more, p.next_element(first));
      if (!more) return invalid_length(0, kExpect);
      TL_TRY(Decode<A>::text(p, out.first));
      TL_ASSIGN(more, p.next_element(first));
      if (!more) return invalid_length(1, kExpect);
      return Decode<B>::text(p, out.second);
    }());
  }
  static Status value(const Value& v, std::pair<A, B>& out) {
    const Value::Array* items = v.as_array();
    if (items == nullptr) return invalid_type(v, kExpect);
    if (items->empty()) return invalid_length(0, kExpect);
    TL_TRY(Decode<A>::value((*items)[0], out.first));
    if (items->size() < 2) return invalid_length(1, kExpect);
    TL_TRY(Decode<B>::value((*items)[1], out.second));
    if (items->size() > 2) return invalid_length(items->size(), "2 elements in sequence");
    return {};
  }
};

// An object whose member values are all T, by member name. A key given twice keeps the
// later value, as serde's maps do (records, not maps, refuse duplicate keys).
template <class T>
struct Decode<std::map<std::string, T>> {
  static Status text(Parser& p, std::map<std::string, T>& out) {
    out.clear();
    TL_TRY(p.begin_map("a map"));
    return p.end_map([&]() -> Status {
      std::string_view key;
      for (bool first = true;;) {
        TL_ASSIGN(const bool more, p.next_key(first, key));
        if (!more) return {};
        std::string name(key);  // the key view lasts only until the next read
        TL_TRY(p.colon());
        T item{};
        TL_TRY(Decode<T>::text(p, item));
        out.insert_or_assign(std::move(name), std::move(item));
      }
    }());
  }
  static Status value(const Value& v, std::map<std::string, T>& out) {
    const Value::Object* members = v.as_object();
    if (members == nullptr) return invalid_type(v, "a map");
    out.clear();
    for (const Member& m : *members) {
      T item{};
      TL_TRY(Decode<T>::value(m.value, item));
      out.insert_or_assign(m.key, std::move(item));
    }
    return {};
  }
};

template <NamedEnum E>
struct Decode<E> {
  static Status text(Parser& p, E& out) {
    size_t index = 0;
    TL_TRY(p.read_variant(index, json_enum_names(E{})));
    out = static_cast<E>(index);
    return {};
  }
  static Status value(const Value& v, E& out) {
    size_t index = 0;
    TL_TRY(variant_from(v, index, json_enum_names(E{})));
    out = static_cast<E>(index);
    return {};
  }
};

template <Record T>
struct Decode<T> {
  static Status text(Parser& p, T& out) {
    Fields f(Fields::Mode::Read);
    json_fields(f, out);
    return read_fields(p, f);
  }
  static Status value(const Value& v, T& out) {
    Fields f(Fields::Mode::Read);
    json_fields(f, out);
    return fields_from_value(v, f);
  }
};

// Reads the whole text as one T (then only white space may follow). Any thread.
template <Decodable T>
Status read(std::string_view text, T& out) {
  Parser p(text);
  TL_TRY(Decode<T>::text(p, out));
  return p.end();
}

// Reads the whole text as the record that `declare(Fields&)` describes. Any thread.
template <class F>
  requires std::invocable<F&, Fields&>
Status read_record(std::string_view text, F&& declare) {
  Fields f(Fields::Mode::Read);
  declare(f);
  Parser p(text);
  TL_TRY(read_fields(p, f));
  return p.end();
}

// Converts an already parsed value; failures carry no position. Any thread.
template <Decodable T>
Status from_value(const Value& v, T& out) {
  return Decode<T>::value(v, out);
}

template <class F>
  requires std::invocable<F&, Fields&>
Status record_from_value(const Value& v, F&& declare) {
  Fields f(Fields::Mode::Read);
  declare(f);
  return fields_from_value(v, f);
}

// Writes a record as an object of its fields in declaration order.
template <Record T>
void json_write(Writer& w, const T& rec) {
  Fields f(Fields::Mode::Write);
  // Write mode only reads through the references it is given.
  json_fields(f, const_cast<T&>(rec));
  w.begin_object();
  write_members(w, f);
  w.end_object();
}

// Compact text of anything a Writer writes. Never fails. Any thread.
template <class T>
std::string to_text(const T& v, Style style = Style::Compact) {
  std::string out;
  Writer(out, style).value(v);
  return out;
}

}  // namespace tarlume::json
