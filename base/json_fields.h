// Reads and writes typed records declared as a list of their fields (json::Fields), over
// the strict reader of base/json.h. A record is read (and written) through one function
// that names its fields:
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
#include <vector>

#include "base/boxed.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/result.h"

namespace tarlume::json {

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
// reading, declaring a field resets it to its default (optional: none) and the list is
// kept for the reader; while writing, each field is written as it is declared (none as
// null), so a record's writing keeps no list and allocates nothing of its own. Field
// keys must outlive the Fields. One thread.
class Fields {
 public:
  enum class Mode : uint8_t { Read, Write };
  // Reading: Mode::Read.
  explicit Fields(Mode mode) : mode_(mode) {}
  // Write mode that writes each field to `w` as it is declared, keeping none: a record
  // written this way costs no allocation.
  explicit Fields(Writer& w) : mode_(Mode::Write), writer_(&w) {}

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
    bool seen;  // while reading: the key was met
    void* out;
    Status (*from_text)(Parser&, void*);
    Status (*from_value)(const Value&, void*);
  };
  // A record's fields are kept in place up to this many (every record of the program
  // has fewer), so that reading one allocates nothing; more go to the heap.
  static constexpr size_t kInlineFields = 32;

  template <class T>
  void add(std::string_view key, Presence presence, T& out) {
    if (writer_ != nullptr) {
      writer_->key(key).value(static_cast<const T&>(out));
      return;
    }
    keep(Field{key, presence, false, &out,
               [](Parser& p, void* o) { return Decode<T>::text(p, *static_cast<T*>(o)); },
               [](const Value& v, void* o) { return Decode<T>::value(v, *static_cast<T*>(o)); }});
  }

  // One bit of 64 for a key: a key whose bit is clear in key_filter_ names no field, so
  // the many keys a record skips are told apart without a comparison.
  static uint64_t key_bit(std::string_view key) {
    const size_t mix = key.empty() ? 0 : key.size() * 7 + static_cast<unsigned char>(key.front()) * 3 +
                                             static_cast<unsigned char>(key.back());
    return uint64_t{1} << (mix & 63);
  }
  void keep(const Field& field);
  std::span<Field> fields() { return heap_.empty() ? std::span<Field>(inline_.at, count_) : std::span<Field>(heap_); }
  // The field named `key`, looked for first after the one found last (records are
  // mostly written in declaration order); nullptr when none is.
  Field* find(std::string_view key);

  friend Status read_fields(Parser& p, Fields& f);
  friend Status fields_from_value(const Value& v, Fields& f);

  Mode mode_;
  Writer* writer_ = nullptr;  // set: fields are written as declared, not kept
  std::string_view name_;
  // Read mode only: the first fields in place, all of them on the heap past kInlineFields.
  size_t count_ = 0;
  size_t next_ = 0;  // where find() looks first
  uint64_t key_filter_ = 0;
  // Left unwritten until kept: every record written or read makes a Fields.
  union Slots {
    Slots() {}
    Field at[kInlineFields];
  } inline_;
  std::vector<Field> heap_;
};

// The record at the reader (an object, or an array of the fields in declaration order).
Status read_fields(Parser& p, Fields& f);
// The record held by a Value; failures carry no position.
Status fields_from_value(const Value& v, Fields& f);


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

// A path (std::filesystem::path) is read as its text, which is UTF-8 when read.
template <PathLike P>
struct Decode<P> {
  static Status text(Parser& p, P& out) {
    std::string s;
    TL_TRY(p.read_string(s));
    out = P(std::move(s));
    return {};
  }
  static Status value(const Value& v, P& out) {
    std::string s;
    TL_TRY(string_from(v, s));
    out = P(std::move(s));
    return {};
  }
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

// Read as std::optional<T> is.
template <class T>
struct Decode<Boxed<T>> {
  static Status text(Parser& p, Boxed<T>& out) {
    TL_ASSIGN(const bool none, p.read_null());
    if (none) {
      out.reset();
      return {};
    }
    return Decode<T>::text(p, out.emplace());
  }
  static Status value(const Value& v, Boxed<T>& out) {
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

// The member of a named enum that `word` names, exactly as the readers take it (case
// and blanks count). Fails: "unknown variant `Auto`, expected one of `auto`, `udp`, ..."
// (the reader's text). Thread: any.
template <NamedEnum E>
Result<E> from_name(std::string_view word) {
  size_t index = 0;
  TL_TRY(variant_from(Value(word), index, json_enum_names(E{})));
  return static_cast<E>(index);
}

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

// Reads the whole text as one T (then only white space may follow); `utf8` as the
// Parser takes it. Any thread.
template <Decodable T>
Status read(std::string_view text, T& out, TextUtf8 utf8 = TextUtf8::Unchecked) {
  Parser p(text, utf8);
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
  w.begin_object();
  Fields f(w);
  // Write mode only reads through the references it is given.
  json_fields(f, const_cast<T&>(rec));
  w.end_object();
}

}  // namespace tarlume::json
