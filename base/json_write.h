// Writes JSON text: a compact or pretty writer, and the shortest round-trip form of doubles.
//
//   std::string out;
//   json::Writer w(out);
//   w.begin_object().field("t", "pace").field("bps", 5).end_object();   // {"t":"pace","bps":5}
//
// Keys come out in the order they are written; nothing checks that a key is written once.
// The one value that can fail is a path that is not UTF-8: the writer keeps the first
// failure, and the caller asks for it once, at the end, with finish().
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarlume::json {

// The failure of a text that holds a path which is not UTF-8.
inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

// Appends the shortest decimal text that reads back to `v`, laid out as the Ryu printer of
// serde_json does: "1.0", "0.5", "1e16", "1e-7", "-0.0". NaN and the infinities give "NaN",
// "inf" and "-inf" (a Writer writes null for them). Never fails. Any thread.
void append_f64(std::string& out, double v);
std::string f64_text(double v);

// Like f64_text, in the layout of Rust's Debug for f64: the same, except that magnitudes
// from 1e-5 to below 1e-4 use the exponent form ("1.5e-5"). Never fails. Any thread.
std::string f64_debug_text(double v);

// The index of the first byte at or after `i` that a JSON string cannot hold as it is
// (below 0x20, '"' or '\\'), or s.size() when there is none; bytes from 0x80 up count as
// plain. Long runs of names and paths go eight bytes at a time. Never fails. Any thread.
inline size_t plain_run_end(std::string_view s, size_t i) {
  static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, s.data() + i, 8);
    const uint64_t quote = word ^ (kOnes * '"');
    const uint64_t backslash = word ^ (kOnes * '\\');
    // The high bit of each byte that is below 0x20, '"' or '\\', and maybe of bytes after
    // the first such one (a borrow runs upwards), never of one before it.
    const uint64_t hits =
        (((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHigh;
    if (hits != 0) return i + static_cast<size_t>(std::countr_zero(hits)) / 8;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
  }
  return i;
}

// Appends `s` as a JSON string with its quotation marks: `"` and `\` escaped, 0x08, 0x09,
// 0x0A, 0x0C, 0x0D as \b \t \n \f \r, other bytes below 0x20 as \u00xx (lower-case hex),
// every other byte unchanged. Never fails. Any thread.
void append_quoted(std::string& out, std::string_view s);

// Appends the JSON text `json` with every character beyond ASCII written as a \u
// escape (a surrogate pair beyond U+FFFF): the same value in text that is ASCII
// throughout, since such characters stand only inside strings, where an escape means
// the same. Fails: false, `out` as it was, when `json` is not UTF-8. Any thread.
bool append_ascii_json(std::string& out, std::string_view json);

// Appends `s` in double quotes as Rust's Debug shows a text: \" \\ \t \r \n \0, other
// control characters as \u{1b}. Never fails. Any thread.
void append_debug_quoted(std::string& out, std::string_view s);

// Names of a string enum, for enums whose values are 0..n-1: declare
//   std::span<const std::string_view> json_enum_names(MyEnum);
// beside the enum (found by argument-dependent lookup); the reader and the writer use it.
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  { json_enum_names(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

// A std::filesystem::path, told by its members so that this header (included nearly
// everywhere) need not bring in <filesystem>.
template <class P>
concept PathLike = requires(const P& p) {
  typename P::string_type;
  { p.native() } -> std::convertible_to<std::string_view>;
  p.filename();
  p.has_root_path();
};

enum class Style : uint8_t {
  Compact,  // no white space at all
  Pretty,   // two-space indent, "key": value, one array item per line
};

// Appends JSON text to a string it does not own. The caller writes a well-formed sequence
// (a key before each object member, balanced begin/end); a broken sequence is a
// programming error and ends the process. A path that is not UTF-8 fails the whole text:
// it is written as null so that the writing goes on, and finish() then hands back the
// failure and takes back everything this writer appended. One thread at a time.
class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact)
      : out_(out), style_(style), start_(out.size()) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& null();

  // bool, integers, doubles (NaN and infinities as null), texts, paths (as their text
  // when it is UTF-8), std::optional (none as null), std::vector, std::pair (as a
  // two-element array), named enums (as their name), and any type with a
  // `json_write(json::Writer&, const T&)` found by lookup.
  template <class T>
  Writer& value(const T& v);

  template <class T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  // Number of containers begun and not yet ended.
  size_t depth() const { return stack_.size(); }

  // Whether a value so far failed the text.
  bool failed() const { return failure_.has_value(); }

  // The end of the writing: nothing when every value could be written; else the first
  // failure, with the string cut back to what it held before this writer.
  // Fails: kPathNotUtf8. Thread: the writer's.
  [[nodiscard]] Status finish();

 private:
  void begin_value();
  // A line break and the indent of `levels`, after a comma when `comma`.
  void newline_indent(size_t levels, bool comma = false);
  void write_bool(bool v);
  void write_unsigned(uint64_t v);
  void write_signed(int64_t v);
  void write_double(double v);
  void write_string(std::string_view v);
  void write_path(std::string_view native);

  std::string& out_;
  Style style_;
  size_t start_;  // size of out_ when the writer began
  std::optional<Error> failure_;
  bool after_key_ = false;
  // One entry per open container: whether it holds an element yet.
  std::vector<bool> stack_;
};

template <class T>
Writer& Writer::value(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    write_bool(v);
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    null();
  } else if constexpr (std::is_integral_v<U> && !std::is_same_v<U, char>) {
    if constexpr (std::is_signed_v<U>) {
      write_signed(static_cast<int64_t>(v));
    } else {
      write_unsigned(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    write_double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    write_string(std::string_view(v));
  } else if constexpr (PathLike<U>) {
    write_path(std::string_view(v.native()));
  } else if constexpr (NamedEnum<U>) {
    write_string(json_enum_names(v)[static_cast<size_t>(v)]);
  } else if constexpr (requires { typename U::value_type; v.has_value(); }) {
    if (v.has_value()) {
      value(*v);
    } else {
      null();
    }
  } else if constexpr (requires { v.first; v.second; }) {
    begin_array();
    value(v.first);
    value(v.second);
    end_array();
  } else if constexpr (requires(Writer& w) { json_write(w, v); }) {
    json_write(*this, v);
  } else if constexpr (requires { v.begin(); v.end(); }) {
    begin_array();
    for (const auto& item : v) value(item);
    end_array();
  } else {
    static_assert(sizeof(U) == 0, "no JSON form for this type");
  }
  return *this;
}

// Compact text of anything a Writer writes; a path that is not UTF-8 comes out as null
// (append_text refuses it). Never fails. Any thread.
template <class T>
std::string to_text(const T& v, Style style = Style::Compact) {
  std::string out;
  Writer(out, style).value(v);
  return out;
}

// Appends the text of `v` to `out`; on a failure `out` is left as it was.
// Fails: kPathNotUtf8. Any thread.
template <class T>
Status append_text(std::string& out, const T& v, Style style = Style::Compact) {
  Writer w(out, style);
  w.value(v);
  return w.finish();
}

}  // namespace tarlume::json
