// Makes a name that a server gave (a ticket's name, a listed folder) into one plain
// path component for the local disk.
#pragma once

#include <string>
#include <string_view>

namespace tarlume {

// Said for a name that leaves nothing: empty, or only dots and blanks.
inline constexpr std::string_view kFallbackFolderName = "Tarlume files";
// Characters (Unicode scalar values) a safe name keeps at most.
inline constexpr size_t kSafeNameMaxChars = 100;
// Bytes a safe name keeps at most: NAME_MAX (255) less the 21 that a part file adds
// ("." before, ".tarlume-part.resume" after), so every file made beside it fits too.
inline constexpr size_t kSafeNameMaxBytes = 234;

// Control characters (U+0000..U+001F, U+007F..U+009F) and / \ : * ? " < > | become "-";
// Unicode white space, then dots, then white space again are trimmed from both ends;
// an empty result becomes "Tarlume files"; at most the first 100 characters stay, and
// of those at most 234 bytes, cut between characters (nothing is trimmed after either
// cut, so an ASCII name keeps its 100). Bytes that are not UTF-8 count as U+FFFD. The
// result is never "", "." or ".." and holds no "/".
// Fails: never. Thread: any.
std::string sanitize_file_name(std::string_view name);

// One piece of a path inside a received set, made as sanitize_file_name makes a name
// (characters replaced, at most 100 characters and 234 bytes) but keeping the dots and
// white space at its ends, so that a set's ".gitignore" stays itself and ".a" and "a"
// stay two files; no fallback either: the pieces of a received path are never empty,
// "." or "..", and nothing here makes them so. Fails: never. Thread: any.
std::string sanitize_path_piece(std::string_view piece);

// The name of a single-file ticket's file on this computer, on every route: the last
// component of the ticket's name `n` through sanitize_file_name when it is a plain
// name, else "transfer". Fails: never. Thread: any.
std::string ticket_file_label(std::string_view n);

}  // namespace tarlume
