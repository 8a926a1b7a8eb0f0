// Paths read as text: shown with bytes that are not UTF-8 as U+FFFD, and split into
// their last component and parent the one way every layer reads them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarlume {

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD (the way
// lossy UTF-8 decoding does it). Any thread.
std::string lossy_utf8(std::string_view bytes);

// The path as it appears in failure texts.
inline std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// The last component and the parent of a path, read the way the engine reads paths
// everywhere: repeated and trailing slashes are ignored and "." components are skipped,
// except a leading one, so "out/" names "out" and "a/./b" has the parent "a".
struct PathTail {
  // The last component as bytes when it is a plain name; none for an empty path, the
  // root and a last component of "." or "..".
  std::optional<std::string_view> name;
  // The path without its last component (trailing slashes and "." dropped), or none when
  // the last component is the root or the path is empty. May be empty: "a" has parent "".
  std::optional<std::string_view> parent;
};

// Splits `path` (which the result views into). Cannot fail; any thread.
PathTail path_tail(std::string_view path);

// Whether `s` holds a NUL byte, which no system call can take in a path. Any thread.
inline bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace tarlume
