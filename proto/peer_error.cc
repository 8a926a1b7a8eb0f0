/*
 * Builds the errors that stand for a failure told by the other side, and strips absolute paths
 * from failure texts. peer_error_from_msg picks out the two kinds that report a failure and passes
 * their text through tidy_error_text before wrapping it. Tidying splits the text into pieces and
 * the pieces into words, and path_like judges both.
 */
#include "proto/peer_error.h"

#include <vector>

#include "base/unicode_space.h"

namespace tarlume {
namespace {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
        // control characters. They pass unchanged, so UTF-8 stays whole.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          static constexpr char kDigits[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kDigits[(c >> 4) & 0xf];
          out += kDigits[c & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An absolute Unix path, a path from the root of the current drive, or a drive path.
bool path_like(std::string_view s) {
  if (s.size() < 2) return false;
  // A separator followed by white space, as in "a / b", is not a path.
  if (is_separator(s[0])) return !is_ascii_space(s[1]);
  return s.size() >= 3 && is_ascii_letter(s[0]) && s[1] == ':' && is_separator(s[2]);
}

// Gives at least one piece, possibly empty; the pieces are views into `s`. `sep` must not be
// empty, or the loop would never advance.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  out.push_back(s);
  return out;
}

// "/srv/in/" gives "in"; a word of separators only gives "".
std::string_view last_component(std::string_view word) {
  while (!word.empty() && is_separator(word.back())) word.remove_suffix(1);
  const size_t at = word.find_last_of("/\\");
  return at == std::string_view::npos ? word : word.substr(at + 1);
}

}  // namespace

std::string PeerError::debug() const { return "PeerError(" + quoted(text_) + ")"; }

std::string PeerError::debug_pretty() const { return "PeerError(\n    " + quoted(text_) + ",\n)"; }

Error peer_error(std::string text) { return Error::make<PeerError>(std::move(text)); }

std::optional<Error> peer_error_from_msg(const Msg& msg) {
  if (const auto* reject = std::get_if<MsgReject>(&msg))
    return peer_error("the receiver refused the file: " + tidy_error_text(reject->reason));
  if (const auto* error = std::get_if<MsgError>(&msg))
    return peer_error("the other side reported an error: " + tidy_error_text(error->msg));
  return std::nullopt;
}

// "open /srv/in/a.bin: /srv/in: denied" becomes "open a.bin: denied".
std::string tidy_error_text(std::string_view text) {
  std::string out;
  bool first_piece = true;
  for (std::string_view piece : split(text, ": ")) {
    // Only the start of the piece is tested, so one that begins with a path is dropped whole,
    // along with any words after it.
    if (path_like(trim_unicode_space(piece))) continue;
    if (!first_piece) out += ": ";
    // Cleared only by a piece that is kept, so dropped leading pieces leave no stray ": ".
    first_piece = false;
    bool first_word = true;
    for (std::string_view word : split(piece, " ")) {
      if (!first_word) out += ' ';
      first_word = false;
      out += path_like(word) ? last_component(word) : word;
    }
  }
  return out;
}

}  // namespace tarlume
