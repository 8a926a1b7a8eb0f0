#include "sync/scan/path_rules.h"

#include <array>
#include <cstdint>
#include <optional>

#include "base/unicode_case.h"
#include "base/unicode_space.h"

namespace tarlume {
namespace {

// A pattern's shape: an ASCII byte is always a whole character, so a simple pattern
// ("*.tmp", "~$*", ".*.tarlume-new", "node_modules") compares as bytes.
using Glob = GlobPattern;

constexpr Glob make_glob(std::string_view pattern) {
  Glob g;
  g.text = pattern;
  size_t at = std::string_view::npos;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const auto c = static_cast<unsigned char>(pattern[i]);
    if (c >= 0x80 || c == '?' || (c == '*' && at != std::string_view::npos)) {
      g.simple = false;
      return g;
    }
    if (c == '*') at = i;
  }
  if (at != std::string_view::npos) {
    g.star = true;
    g.head = pattern.substr(0, at);
    g.tail = pattern.substr(at + 1);
  }
  return g;
}

// Always in force, tried before the user's patterns.
constexpr std::array<Glob, 14> kBuiltinIgnored = {
    make_glob(".DS_Store"),          // folder metadata of one desktop system
    make_glob("Thumbs.db"),          // thumbnail cache of another
    make_glob("desktop.ini"),        // folder view settings
    make_glob(".Spotlight-V100"),    // search index folder
    make_glob(".Trashes"),           // trash folder of removable volumes
    make_glob("~$*"),                // lock files of office programs
    make_glob("*.tmp"),              // temporary files
    make_glob("*.part"),             // partial downloads of other programs
    make_glob("*.crdownload"),       // partial browser downloads
    make_glob(".tarlume"),           // the program's reserved hidden name
    make_glob(".tarlume-upload-*"),  // names with the program's upload prefix
    make_glob(".*.tarlume-part"),    // hidden partial transfer files
    make_glob(".*.tarlume-part.resume"),
    make_glob(".*.tarlume-new"),  // hidden temporaries of downloads
};

constexpr std::array<Glob, 6> kDisposable = {
    make_glob(".DS_Store"),       make_glob("Thumbs.db"),
    make_glob("desktop.ini"),     make_glob(".*.tarlume-part"),
    make_glob(".*.tarlume-part.resume"), make_glob(".*.tarlume-new"),
};

constexpr std::array<std::string_view, 4> kReservedBases = {"con", "prn", "aux", "nul"};

constexpr size_t kMaxPathBytes = 1024;
constexpr size_t kMaxComponentBytes = 255;
constexpr size_t kMaxDeviceChars = 32;

// A character as the matcher compares it: ASCII capitals folded, and a byte that is not
// UTF-8 a character of its own that no code point equals.
struct MatchChar {
  char32_t cp;
  size_t len;
};

inline MatchChar match_char(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b >= 'A' && b <= 'Z' ? char32_t{b} + 0x20 : char32_t{b}, 1};
  const DecodedChar d = decode_first(s.substr(i));
  if (d.len == 0) return {0x110000 + char32_t{b}, 1};
  return {d.cp, d.len};
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ascii_nocase(text.substr(0, prefix.size()), prefix);
}

bool ends_with_nocase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && equals_ascii_nocase(text.substr(text.size() - suffix.size()), suffix);
}

// The matcher of glob_match, character by character with one remembered star.
bool walk_match(std::string_view pattern, std::string_view name) {
  constexpr size_t kNone = std::string_view::npos;
  size_t p = 0;
  size_t n = 0;
  size_t star = kNone;  // where the last star stood in the pattern
  size_t mark = 0;      // where the name stood when it was met
  while (n < name.size()) {
    if (p < pattern.size()) {
      const MatchChar pc = match_char(pattern, p);
      const MatchChar nc = match_char(name, n);
      if (pc.cp == '?' || pc.cp == nc.cp) {
        p += pc.len;
        n += nc.len;
        continue;
      }
      if (pc.cp == '*') {
        star = p;
        mark = n;
        ++p;
        continue;
      }
    }
    if (star == kNone) return false;
    p = star + 1;
    mark += match_char(name, mark).len;
    n = mark;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// glob_match of a pattern whose shape is known; `name_has_star`: whether the name holds a
// "*", which the matcher takes as itself before it takes it as a wildcard's stretch, so
// that only the walk answers for it against a pattern with a star.
bool glob_matches(const Glob& g, std::string_view name, bool name_has_star) {
  if (!g.simple || (g.star && name_has_star)) return walk_match(g.text, name);
  if (!g.star) return equals_ascii_nocase(g.text, name);
  return name.size() >= g.head.size() + g.tail.size() && starts_with_nocase(name, g.head) &&
         ends_with_nocase(name, g.tail);
}

bool has_star(std::string_view name) { return name.find('*') != std::string_view::npos; }

// The built-ins a component can match, found by its last character: a built-in that
// ends in a literal ASCII character matches only names that end in it (ASCII case
// folded); the two that end in a star are tried on every name.
struct BuiltinIndex {
  std::array<std::array<const Glob*, 3>, 128> by_last{};
  std::array<const Glob*, 2> open_end{};
  size_t placed = 0;
};

constexpr BuiltinIndex make_builtin_index() {
  BuiltinIndex index;
  size_t open = 0;
  for (const Glob& g : kBuiltinIgnored) {
    const char last = g.text.back();
    if (last == '*') {
      if (open < index.open_end.size()) index.open_end[open++] = &g, ++index.placed;
      continue;
    }
    const auto folded = static_cast<size_t>(last >= 'A' && last <= 'Z' ? last + 0x20 : last);
    for (const Glob*& slot : index.by_last[folded]) {
      if (slot == nullptr) {
        slot = &g;
        ++index.placed;
        break;
      }
    }
  }
  return index;
}

constexpr BuiltinIndex kBuiltinIndex = make_builtin_index();
static_assert(kBuiltinIndex.placed == kBuiltinIgnored.size(), "a built-in pattern found no place in the index");

bool builtin_ignored(std::string_view name, bool star) {
  for (const Glob* g : kBuiltinIndex.open_end) {
    if (glob_matches(*g, name, star)) return true;
  }
  if (name.empty()) return false;
  auto last = static_cast<unsigned char>(name.back());
  if (last >= 0x80) return false;
  if (last >= 'A' && last <= 'Z') last = static_cast<unsigned char>(last + 0x20);
  for (const Glob* g : kBuiltinIndex.by_last[last]) {
    if (g == nullptr) break;
    if (glob_matches(*g, name, star)) return true;
  }
  return false;
}

bool matches_any(std::span<const Glob> patterns, std::string_view name) {
  const bool star = has_star(name);
  for (const Glob& g : patterns) {
    if (glob_matches(g, name, star)) return true;
  }
  return false;
}

// Calls `f` with each component of `path` (split on "/", empty ones included) until it
// answers true; answers whether one did.
template <class F>
bool any_component(std::string_view path, F&& f) {
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    if (f(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start))) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// The user's entry as a pattern: trimmed; empty for a blank entry or a comment.
std::string_view user_pattern(std::string_view entry) {
  const std::string_view p = trim_unicode_space(entry);
  if (p.empty() || p.front() == '#') return {};
  return p;
}

std::string_view last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool not_allowed_on_windows(char32_t cp) {
  switch (cp) {
    case '"':
    case '*':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f);
  }
}

bool reserved_device_name(std::string_view component) {
  const std::string_view base = component.substr(0, component.find('.'));
  for (std::string_view r : kReservedBases) {
    if (equals_ascii_nocase(base, r)) return true;
  }
  return base.size() == 4 && (starts_with_ascii_nocase(base, "com") || starts_with_ascii_nocase(base, "lpt")) &&
         base[3] >= '1' && base[3] <= '9';
}

Status refuse(std::string_view before, std::string_view component, std::string_view after) {
  std::string text;
  text.reserve(before.size() + component.size() + after.size());
  text.append(before).append(component).append(after);
  return Error::msg(std::move(text));
}

Status check_component(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return refuse("invalid path segment '", c, "'");
  if (c.size() > kMaxComponentBytes) return refuse("filename '", c, "' exceeds 255 bytes");
  if (c.back() == ' ' || c.back() == '.') return refuse("'", c, "' ends with a dot or space (unsafe on Windows)");
  for (size_t i = 0; i < c.size();) {
    const MatchChar ch = match_char(c, i);
    if (not_allowed_on_windows(ch.cp)) return refuse("'", c, "' contains a character not allowed on Windows");
    i += ch.len;
  }
  if (reserved_device_name(c)) return refuse("'", c, "' is a reserved Windows device name");
  return {};
}

bool device_char_kept(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == ' ' ||
         cp == '-' || cp == '_';
}

std::string device_text(std::string_view device_name) {
  std::string out;
  out.reserve(device_name.size());
  for (size_t i = 0; i < device_name.size();) {
    const DecodedChar d = decode_first(device_name.substr(i));
    const size_t len = d.len == 0 ? 1 : d.len;
    out.push_back(d.len != 0 && device_char_kept(d.cp) ? static_cast<char>(d.cp) : '-');
    i += len;
  }
  // Only ASCII is left, so characters are bytes from here on.
  std::string_view kept = trim_unicode_space(out);
  kept = kept.substr(0, kMaxDeviceChars);
  if (kept.empty()) return "this computer";
  return std::string(kept);
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view name) {
  return glob_matches(make_glob(pattern), name, has_star(name));
}

IgnoreRules::IgnoreRules(std::span<const std::string> user_patterns) {
  for (const std::string& entry : user_patterns) {
    const std::string_view p = user_pattern(entry);
    if (p.empty()) continue;
    (p.find('/') != std::string_view::npos ? by_path_ : by_component_).push_back(make_glob(p));
  }
}

bool IgnoreRules::matches(std::string_view rel_path) const {
  while (!rel_path.empty() && rel_path.front() == '/') rel_path.remove_prefix(1);
  while (!rel_path.empty() && rel_path.back() == '/') rel_path.remove_suffix(1);
  if (rel_path.empty()) return false;

  // Which pattern is tried first never changes the answer.
  const bool path_star = has_star(rel_path);
  const bool component_hit = any_component(rel_path, [&](std::string_view c) {
    const bool star = path_star && has_star(c);
    if (builtin_ignored(c, star)) return true;
    for (const Glob& g : by_component_) {
      if (glob_matches(g, c, star)) return true;
    }
    return false;
  });
  if (component_hit) return true;
  for (const Glob& g : by_path_) {
    if (glob_matches(g, rel_path, path_star)) return true;
  }
  return false;
}

bool is_ignored(std::string_view rel_path, std::span<const std::string> user_patterns) {
  return IgnoreRules(user_patterns).matches(rel_path);
}

bool is_disposable_name(std::string_view rel_path) { return matches_any(kDisposable, last_component(rel_path)); }

Status check_path_name(std::string_view rel_path) {
  if (rel_path.empty()) return Error::msg("empty path");
  if (rel_path.size() > kMaxPathBytes) return Error::msg("path is longer than 1024 characters");
  size_t start = 0;
  for (;;) {
    const size_t slash = rel_path.find('/', start);
    const std::string_view component =
        rel_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    TL_TRY(check_component(component));
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

std::string conflict_copy_name(std::string_view rel_path, std::string_view device_name, std::string_view stamp) {
  const size_t slash = rel_path.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash);
  const std::string_view file = last_component(rel_path);
  const size_t dot = file.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_extension ? file.substr(0, dot) : file;

  std::string out;
  if (slash != std::string_view::npos) out.append(parent).push_back('/');
  out.append(stem).append(" (Conflict on ").append(device_text(device_name)).push_back(' ');
  out.append(stamp).push_back(')');
  if (has_extension) out.append(file.substr(dot));
  return out;
}

}  // namespace tarlume
