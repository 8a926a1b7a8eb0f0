// Paths read as text: shown with bytes that are not UTF-8 as U+FFFD, split into their
// last component and parent, and compared, the one way every layer reads them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarlume {

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD (the way
// lossy UTF-8 decoding does it). Any thread.
std::string lossy_utf8(std::string_view bytes);

// Text from outside (a ticket's host or name, a server's message) made fit for one
// line of standard error, which the window reads as its progress channel: lossy UTF-8,
// and every control character (U+0000..U+001F, U+007F..U+009F: CR and LF among them)
// replaced by U+FFFD, so that such text can never end a line or start a forged one.
// Any thread.
std::string line_safe_text(std::string_view text);

// `text` as lossy UTF-8 cut to at most `max_bytes` bytes, never inside a character, with
// "…" put at the end when something was cut (the mark fits within the bound). A
// server's message is held to this before it can reach a note or an outcome. Any
// thread.
std::string cut_text(std::string_view text, size_t max_bytes);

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

// Whether `a` and `b` name the same path component by component, read as path_tail
// reads them: repeated and trailing slashes and "." components after the first do not
// count, so "/a//./b/" equals "/a/b", while "/a" differs from "a" and "./a" from "a".
// Nothing is looked up on disk: ".." and links are compared as written. Cannot fail;
// any thread.
bool same_path(std::string_view a, std::string_view b);

// Whether `path` is `prefix` or lies below it, component by component as same_path reads
// them: "/home/u/Sync/a" and "/home/u/Sync/" lie within "/home/u/Sync", "/home/u/Sync2"
// does not. Nothing is looked up on disk. Cannot fail; any thread.
bool path_within(std::string_view path, std::string_view prefix);

// Whether `s` holds a NUL byte, which no system call can take in a path. Any thread.
inline bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace tarlume
