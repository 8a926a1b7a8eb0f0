// Walks the paths a user chose to send and turns them into a packed tree: the index
// bytes and the file list in payload order, with one open root per chosen path.
//
// Order: the chosen paths as given; a folder's entry before its contents; inside a
// folder, depth first, items sorted by the bytes of their names. Symbolic links and
// special files inside a folder are left out with a notice on standard error
// ("tarlume: skip symlink <path>", "tarlume: skip <path>"); so is an item whose
// status cannot be read ("tarlume: skip <path>: <error>"), and an item that bears a
// name receivers keep for themselves ("tarlume: skip <path>: reserved name"). One
// status read per item and one listing per folder; no file is opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result.h"
#include "engine/tree/packed_tree.h"

namespace tarlume {

// Path texts (the index's "p") of files to leave out; folders are never left out.
using TreeSkipSet = std::unordered_set<std::string>;

// The payload's root name: for exactly one path its last component as text when that
// is a plain name, else "tree"; for any other number of paths "files". Cannot fail;
// any thread.
std::string tree_root_name(std::span<const std::filesystem::path> paths);

// Lists the chosen paths into a PackedTree named `root_name` whose index is written,
// and whose roots are the folders holding each chosen path, opened. Fails (and closes
// every handle opened so far) with:
// - "cannot read <path>" over the system's error, for a chosen path's status or a
//   folder that cannot be opened for listing; a listing error as it is;
// - "<path> is a symlink; copy the target by name", "<path> is not a file or
//   directory";
// - "<path> has no name to send it under" for a chosen path such as "/", "." or
//   "a/..", and "<path> has a name reserved for transfers";
// - the system's error when a chosen path's folder cannot be opened;
// - "duplicate name <name> in the transfer", "duplicate path <text> in the transfer"
//   (two names that read the same once invalid UTF-8 is replaced);
// - "tree index is larger than the 268435456 bytes a receiver accepts" and "tree index
//   lists more entries than a receiver accepts" (past TREE_INDEX_MEMORY_MAX; the walk
//   stops there).
// The caller's thread; notices go to standard error as whole lines.
Result<PackedTree> tree_build(std::span<const std::filesystem::path> paths, std::string_view root_name,
                              const TreeSkipSet& skip);

// What a set of chosen paths would send.
struct TreeListing {
  std::vector<std::pair<std::string, uint64_t>> files;  // (path text, size) in payload order
  uint64_t folders = 0;                                 // folder entries, chosen folders included
  uint64_t payload = 0;                                 // index length plus file bytes
};

// tree_build under tree_root_name, keeping only the listing; the tree's handles are
// closed before it returns. Fails with "no paths to send" for an empty list, or with
// tree_build's errors. The caller's thread.
Result<TreeListing> tree_list_paths(std::span<const std::filesystem::path> paths, const TreeSkipSet& skip);

// Appends to `out` the relative path text (prefix + "/" + name, or the name alone for
// an empty prefix) of every regular file below `folder`, in directory order, without
// following links. Whatever cannot be listed or read is silently left out. Never
// fails; the caller's thread.
void tree_collect_files(const std::filesystem::path& folder, std::string_view prefix, std::vector<std::string>& out);

}  // namespace tarlume
