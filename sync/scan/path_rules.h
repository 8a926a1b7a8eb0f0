// Decides, for a path inside a synced folder, whether sync looks at it at all, whether
// other systems can hold its name, whether it is a throw-away file, and what the kept
// copy of a conflict is called. Pure: no state, no disk.
//
// Paths are texts relative to the folder's root with "/" between components. Matching
// compares characters (UTF-8), folding the case of ASCII letters only.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarlume {

// Whether all of `name` matches all of `pattern`: "*" stands for any run of characters
// ("/" included, none included), "?" for one character, anything else for itself; no
// classes, no escapes. A character equal to the pattern's is taken as itself first, so
// the pattern "a*b" does not match the name "a*xb". A byte that is not UTF-8 counts as
// one character of its own.
// Fails: never. Thread: any.
bool glob_match(std::string_view pattern, std::string_view name);

// Whether the path is left out of syncing on both sides: one of its components matches
// a built-in pattern (".DS_Store", "*.tmp", ".tarlume", ".*.tarlume-part", ...), or one
// of `user_patterns` (each trimmed of white space; empty entries and those starting with
// "#" skipped) matches a component, or matches the whole path when the pattern holds a
// "/". Leading and trailing "/" of the path are dropped first; an empty path is kept.
// Readies the patterns at each call: for many paths, IgnoreRules readies them once.
// Fails: never. Thread: any.
bool is_ignored(std::string_view rel_path, std::span<const std::string> user_patterns);

// A pattern made ready for matching: its text and, when it needs no walk character by
// character (ASCII, no "?", at most one "*"), its shape. Borrows the pattern's text.
struct GlobPattern {
  std::string_view text;
  bool simple = true;
  bool star = false;
  std::string_view head;  // before the star
  std::string_view tail;  // after it
};

// One folder's ignore patterns made ready once, for the many paths of a pass: the user's
// entries trimmed, blanks and comments dropped, each one's shape found. Answers as
// is_ignored does. Borrows the entries' text: keep them alive and unchanged.
class IgnoreRules {
 public:
  explicit IgnoreRules(std::span<const std::string> user_patterns);
  // is_ignored of `rel_path` under these patterns. Allocates nothing.
  // Fails: never. Thread: any; the rules are read only.
  bool matches(std::string_view rel_path) const;

 private:
  std::vector<GlobPattern> by_component_;  // patterns without "/", tried on each component
  std::vector<GlobPattern> by_path_;       // patterns with "/", tried on the whole path
};

// Whether the last component is a throw-away file that keeps no folder alive:
// ".DS_Store", "Thumbs.db", "desktop.ini", or a transfer's hidden part, resume record or
// download temporary. Fails: never. Thread: any.
bool is_disposable_name(std::string_view rel_path);

// Whether the path can be created on every system sync reaches. The first broken rule
// gives its sentence, naming the component:
//   "empty path", "path is longer than 1024 characters" (bytes),
//   "invalid path segment '<c>'" (empty, "." or ".."),
//   "filename '<c>' exceeds 255 bytes",
//   "'<c>' ends with a dot or space (unsafe on Windows)",
//   "'<c>' contains a character not allowed on Windows" (" * : < > ? \ |, U+0000..U+001F,
//   U+007F..U+009F),
//   "'<c>' is a reserved Windows device name" (CON, PRN, AUX, NUL, COM1..9, LPT1..9
//   before the first dot, in any ASCII case).
// Fails: as listed, a message alone. Thread: any.
Status check_path_name(std::string_view rel_path);

// The path of the kept local copy of a conflicting file: in the same folder, the name's
// stem, " (Conflict on <device> <stamp>)" and its extension ("report.final (Conflict on
// Office PC 2024-05-01 10-20-30).pdf"); a name without a dot, or whose only dot leads,
// keeps its whole name before the marker. The device name keeps ASCII letters, digits,
// spaces, "-" and "_" (each other character becomes "-"), trimmed, at most 32
// characters; "this computer" when nothing is left. `stamp` is "YYYY-MM-DD HH-MM-SS".
// Fails: never. Thread: any.
std::string conflict_copy_name(std::string_view rel_path, std::string_view device_name, std::string_view stamp);

}  // namespace tarlume
