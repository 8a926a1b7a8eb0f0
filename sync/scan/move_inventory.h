// Lists the regular files a folder move copies: each with its place under the old
// folder, its place under the new one and its size, and their total.
//
// Folders are walked but get no entries; links and special files are neither followed
// nor listed (sync/scan/tree_walk). Entries come in listing order, a folder's items when
// the walk meets the folder; nothing is sorted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarlume {

// One file of a move.
struct MoveFile {
  std::filesystem::path source;       // under the old folder
  std::filesystem::path destination;  // the new folder joined with the path below the old one
  uint64_t size = 0;                  // bytes when listed

  bool operator==(const MoveFile&) const = default;
};

// Hooks for the tests; the defaults do nothing.
struct MoveInventorySeams {
  // The size to count for a file, given its path below the folder listed and the size
  // its status gave.
  std::function<uint64_t(std::string_view path, uint64_t size)> size_of;
};

// Appends to `out` every regular file below `folder` (`old_root` itself at the top, or
// a folder below it), and adds each size to `total`, which stays at 2^64-1 rather than
// wrap. Nothing vanishing is passed over: a move copies what it listed.
// Fails, leaving in `out` what was gathered:
//   "<folder> is not inside <old_root>";
//   "read <path>: <system's text>" when a folder cannot be opened;
//   the system's error alone when a listing or an item's status cannot be read.
// Thread: the caller's.
Status list_move_files(const std::filesystem::path& old_root, const std::filesystem::path& folder,
                       const std::filesystem::path& new_root, std::vector<MoveFile>& out, uint64_t& total,
                       const MoveInventorySeams& seams = {});

}  // namespace tarlume
