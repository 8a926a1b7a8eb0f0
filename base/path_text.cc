#include "base/path_text.h"

#include <utility>

namespace tarlume {

std::string lossy_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte (which rules out
    // overlong forms, surrogates and code points above U+10FFFF).
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t good = 1;
    while (good < len && i + good < s.size()) {
      const unsigned char c = byte(i + good);
      const bool ok = good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (good == len) {
      out.append(s.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += good;
  }
  return out;
}

namespace {

// Walks back over trailing slashes and "." components, never into [0, body_start).
size_t trim_back(std::string_view p, size_t end, size_t body_start) {
  for (;;) {
    while (end > body_start && p[end - 1] == '/') --end;
    if (end == body_start) return end;
    const size_t slash = p.rfind('/', end - 1);
    const size_t start = (slash == std::string_view::npos || slash < body_start) ? body_start : slash + 1;
    if (p.substr(start, end - start) != ".") return end;
    end = start;
  }
}

}  // namespace

PathTail path_tail(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  // A leading "." is a component of its own ("./a" is relative to here); any later "."
  // is skipped.
  const bool leading_dot = !rooted && !p.empty() && p[0] == '.' && (p.size() == 1 || p[1] == '/');
  const size_t body_start = (rooted || leading_dot) ? 1 : 0;

  const size_t end = trim_back(p, p.size(), body_start);
  if (end == body_start) {
    if (leading_dot) return PathTail{std::nullopt, p.substr(0, 0)};
    return PathTail{};  // the root, or nothing at all
  }
  const size_t slash = p.rfind('/', end - 1);
  const size_t start = (slash == std::string_view::npos || slash < body_start) ? body_start : slash + 1;
  const std::string_view last = p.substr(start, end - start);
  const std::string_view parent = p.substr(0, trim_back(p, start, body_start));
  if (last == "..") return PathTail{std::nullopt, parent};
  return PathTail{last, parent};
}

namespace {

// Walks the components of a path as same_path counts them: the root and a leading "."
// as components of their own, then every name but empty ones and ".".
class Components {
 public:
  explicit Components(std::string_view p) : p_(p) {
    if (!p.empty() && p[0] == '/') {
      lead_ = "/";
      at_ = 1;
    } else if (p == "." || p.starts_with("./")) {
      lead_ = ".";
      at_ = 1;
    }
  }

  std::optional<std::string_view> next() {
    if (lead_) return std::exchange(lead_, std::nullopt);
    while (at_ < p_.size()) {
      size_t end = p_.find('/', at_);
      if (end == std::string_view::npos) end = p_.size();
      const std::string_view name = p_.substr(at_, end - at_);
      at_ = end + 1;
      if (!name.empty() && name != ".") return name;
    }
    return std::nullopt;
  }

 private:
  std::string_view p_;
  size_t at_ = 0;
  std::optional<std::string_view> lead_;
};

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  Components x(a);
  Components y(b);
  for (;;) {
    const std::optional<std::string_view> u = x.next();
    const std::optional<std::string_view> v = y.next();
    if (u != v) return false;
    if (!u) return true;
  }
}

bool path_within(std::string_view path, std::string_view prefix) {
  Components x(path);
  Components y(prefix);
  for (;;) {
    const std::optional<std::string_view> v = y.next();
    if (!v) return true;
    if (x.next() != v) return false;
  }
}

std::string line_safe_text(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size(); ++i) {
    const auto b = static_cast<unsigned char>(valid[i]);
    if (b < 0x20 || b == 0x7f) {
      out += kReplacement;
    } else if (b == 0xc2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9f) {
      // U+0080..U+009F: C1 controls (0x85 is a line break to some readers).
      out += kReplacement;
      ++i;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

std::string cut_text(std::string_view text, size_t max_bytes) {
  static constexpr std::string_view kMark = "\xE2\x80\xA6";
  std::string valid = lossy_utf8(text);
  if (valid.size() <= max_bytes) return valid;
  if (max_bytes < kMark.size()) return {};
  size_t end = max_bytes - kMark.size();
  // Back to the first byte of a character: continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(valid[end]) & 0xc0) == 0x80) --end;
  valid.resize(end);
  valid += kMark;
  return valid;
}

}  // namespace tarlume
