#include "base/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/fatal.h"
#include "base/json.h"

namespace tarlume::json {

namespace {

// The shortest digits of a finite, non-zero |v| with no leading or trailing zeros, and kk,
// the place of the decimal point relative to the first digit (|v| = 0.D x 10^kk).
struct Digits {
  char d[20];
  int len = 0;
  int kk = 0;
};

Digits shortest_digits(double magnitude) {
  // libstdc++'s shortest to_chars is Ryu itself, so its digits are the ones Ryu prints.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  if (res.ec != std::errc()) fatal("to_chars failed on a double");
  Digits out;
  const char* p = buf;
  for (; p != res.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.d[out.len++] = *p;
  }
  int exp10 = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp10);
  while (out.len > 1 && out.d[out.len - 1] == '0') --out.len;
  out.kk = exp10 + 1;
  return out;
}

void append_exponent_form(std::string& out, const Digits& g) {
  out += g.d[0];
  if (g.len > 1) {
    out += '.';
    out.append(g.d + 1, static_cast<size_t>(g.len - 1));
  }
  out += 'e';
  char buf[8];
  const auto res = std::to_chars(buf, buf + sizeof buf, g.kk - 1);
  out.append(buf, res.ptr);
}

void append_plain_form(std::string& out, const Digits& g) {
  const size_t len = static_cast<size_t>(g.len);
  if (g.kk >= g.len) {
    out.append(g.d, len);
    out.append(static_cast<size_t>(g.kk - g.len), '0');
    out += ".0";
  } else if (g.kk > 0) {
    out.append(g.d, static_cast<size_t>(g.kk));
    out += '.';
    out.append(g.d + g.kk, len - static_cast<size_t>(g.kk));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-g.kk), '0');
    out.append(g.d, len);
  }
}

// Writes the sign, non-finite names and zero; false when `v` still needs its digits.
bool append_special(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::signbit(v)) out += '-';
  if (std::isinf(v)) {
    out += "inf";
    return true;
  }
  if (v == 0) {
    out += "0.0";
    return true;
  }
  return false;
}

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; 0 when the bytes there are not one.
size_t utf8_sequence(std::string_view s, size_t i, uint32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const uint8_t c = b(0);
  size_t n = 0;
  uint32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1Fu, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0Fu, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The characters Rust's Debug escapes beyond ASCII: the C1 controls, the soft hyphen,
// the combining diacritical marks and the common invisible format characters. Rust
// decides with full Unicode tables; these are the ones texts here are likely to hold.
bool debug_escapes(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x300 && cp <= 0x36F) ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

void append_unicode_escape(std::string& out, uint32_t cp) {
  char buf[8];
  const auto res = std::to_chars(buf, buf + sizeof buf, cp, 16);
  out += "\\u{";
  out.append(buf, res.ptr);
  out += '}';
}

}  // namespace

void append_f64(std::string& out, double v) {
  if (append_special(out, v)) return;
  const Digits g = shortest_digits(std::fabs(v));
  if (g.kk > 16 || g.kk <= -5) {
    append_exponent_form(out, g);
  } else {
    append_plain_form(out, g);
  }
}

std::string f64_text(double v) {
  std::string out;
  append_f64(out, v);
  return out;
}

std::string f64_debug_text(double v) {
  std::string out;
  if (append_special(out, v)) return out;
  const Digits g = shortest_digits(std::fabs(v));
  if (g.kk > 16 || g.kk <= -4) {
    append_exponent_form(out, g);
  } else {
    append_plain_form(out, g);
  }
  return out;
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = plain_run_end(s, 0); i < s.size(); i = plain_run_end(s, i)) {
    const auto c = static_cast<unsigned char>(s[i]);
    out.append(s.data() + run, i - run);
    run = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

bool append_ascii_json(std::string& out, std::string_view json) {
  if (!valid_utf8(json)) return false;
  out.reserve(out.size() + json.size() + json.size() / 8);
  const auto escape = [&out](uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
  };
  size_t run = 0;  // start of the ASCII bytes not yet copied
  for (size_t i = ascii_prefix(json); i < json.size(); i += ascii_prefix(json.substr(i))) {
    out.append(json.data() + run, i - run);
    const auto c = static_cast<unsigned char>(json[i]);
    // Checked above: a lead byte and its continuation bytes, nothing cut.
    const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    uint32_t cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(json[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      escape(0xD800 + (cp >> 10));
      escape(0xDC00 + (cp & 0x3FF));
    } else {
      escape(cp);
    }
    i += n;
    run = i;
  }
  out.append(json.data() + run, json.size() - run);
  return true;
}

void append_debug_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case 0: out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_unicode_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = utf8_sequence(s, i, cp);
    if (n == 0) {
      // Not UTF-8 (texts read from JSON always are); show the byte as Rust shows bytes.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    if (debug_escapes(cp)) {
      append_unicode_escape(out, cp);
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

Writer& Writer::begin_object() {
  begin_value();
  out_ += '{';
  stack_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  if (stack_.empty() || after_key_) fatal("json::Writer: end_object without an open object");
  const bool had_members = stack_.back();
  stack_.pop_back();
  if (had_members && style_ == Style::Pretty) newline_indent(stack_.size());
  out_ += '}';
  return *this;
}

Writer& Writer::begin_array() {
  begin_value();
  out_ += '[';
  stack_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  if (stack_.empty() || after_key_) fatal("json::Writer: end_array without an open array");
  const bool had_items = stack_.back();
  stack_.pop_back();
  if (had_items && style_ == Style::Pretty) newline_indent(stack_.size());
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view k) {
  if (stack_.empty() || after_key_) fatal("json::Writer: key outside an object");
  begin_value();
  after_key_ = true;
  // Keys are short names with nothing to escape: the quoted key and its colon go in as
  // one copy, which a large table's save does hundreds of thousands of times.
  char buf[64];
  if (k.size() + 4 <= sizeof buf && plain_run_end(k, 0) == k.size()) {
    size_t n = 0;
    buf[n++] = '"';
    std::memcpy(buf + n, k.data(), k.size());
    n += k.size();
    buf[n++] = '"';
    buf[n++] = ':';
    if (style_ == Style::Pretty) buf[n++] = ' ';
    out_.append(buf, n);
    return *this;
  }
  append_quoted(out_, k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  return *this;
}

Writer& Writer::null() {
  begin_value();
  out_ += "null";
  return *this;
}

void Writer::begin_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  const bool after_member = stack_.back();
  stack_.back() = true;
  if (style_ == Style::Pretty) {
    newline_indent(stack_.size(), after_member);
  } else if (after_member) {
    out_ += ',';
  }
}

void Writer::newline_indent(size_t levels, bool comma) {
  // One copy for the comma, the break and the indent of the usual depths.
  static constexpr std::string_view kBreak = ",\n                                ";
  if (const size_t n = 1 + 2 * levels; n < kBreak.size()) {
    out_.append(kBreak.data() + (comma ? 0 : 1), n + (comma ? 1 : 0));
    return;
  }
  if (comma) out_ += ',';
  out_ += '\n';
  out_.append(2 * levels, ' ');
}

void Writer::write_bool(bool v) {
  begin_value();
  out_ += v ? "true" : "false";
}

void Writer::write_unsigned(uint64_t v) {
  begin_value();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::write_signed(int64_t v) {
  begin_value();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::write_double(double v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  begin_value();
  append_f64(out_, v);
}

void Writer::write_string(std::string_view v) {
  begin_value();
  append_quoted(out_, v);
}

void Writer::write_path(std::string_view native) {
  if (valid_utf8(native)) {
    write_string(native);
    return;
  }
  if (!failure_) failure_ = Error::msg(std::string(kPathNotUtf8));
  null();
}

Status Writer::finish() {
  if (!failure_) return {};
  out_.resize(start_);
  return *failure_;
}

}  // namespace tarlume::json
