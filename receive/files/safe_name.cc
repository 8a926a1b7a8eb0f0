/*
 * Both sanitizers share one routine that repairs the encoding, replaces characters, trims if
 * asked, then cuts to length. Replacement relies on valid UTF-8, and the limits apply to the
 * replaced text. No state is kept between calls.
 */
#include "receive/files/safe_name.h"

#include "base/path_text.h"
#include "base/unicode_space.h"

namespace tarlume {
namespace {

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

std::string_view trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// sanitize_file_name's rule; `whole_name`: the ends trimmed and an empty result named,
// as for a name that stands alone.
std::string safe_name(std::string_view name, bool whole_name) {
  const std::string valid = lossy_utf8(name);
  std::string replaced;
  replaced.reserve(valid.size());
  for (size_t i = 0; i < valid.size(); ++i) {
    const auto b = static_cast<unsigned char>(valid[i]);
    // U+0080..U+009F are the byte pairs C2 80..C2 9F: C2 85 becomes one "-", while C2 A0 passes
    // through.
    const bool c1 = b == 0xc2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9f;
    if (b < 0x20 || b == 0x7f || c1 || std::string_view("/\\:*?\"<>|").find(valid[i]) != std::string_view::npos) {
      replaced += '-';
      // Copied alone, the second byte would be a stray continuation byte.
      if (c1) ++i;
    } else {
      replaced += valid[i];
    }
  }
  // The view points into `replaced`, which must stay unchanged from here on.
  const std::string_view trimmed =
      whole_name ? trim_unicode_space(trim_dots(trim_unicode_space(replaced))) : std::string_view(replaced);
  if (trimmed.empty() && whole_name) return std::string(kFallbackFolderName);
  size_t end = 0;
  // Advances by whole characters: three-byte ones stop after 78, exactly 234 bytes.
  for (size_t chars = 0; chars < kSafeNameMaxChars && end < trimmed.size(); ++chars) {
    size_t next = end + 1;
    while (next < trimmed.size() && is_utf8_continuation(trimmed[next])) ++next;
    // 100 CJK characters are 300 bytes, past NAME_MAX: the folder could not be made.
    if (next > kSafeNameMaxBytes) break;
    end = next;
  }
  return std::string(trimmed.substr(0, end));
}

}  // namespace

std::string sanitize_file_name(std::string_view name) { return safe_name(name, true); }

std::string sanitize_path_piece(std::string_view piece) { return safe_name(piece, false); }

std::string ticket_file_label(std::string_view n) {
  const PathTail tail = path_tail(n);
  // A tail name that trims to nothing gives kFallbackFolderName, not "transfer".
  return tail.name ? sanitize_file_name(*tail.name) : std::string("transfer");
}

}  // namespace tarlume
