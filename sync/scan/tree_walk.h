// Walks the tree below one folder in pre-order through folder handles that never
// follow a link: the one walk under the local scan and the move inventory.
//
// The walk's own folder is the user's chosen place and may be a link, which is followed
// once; below it, each folder is opened by name on its parent's handle (O_NOFOLLOW) and
// read whole; each
// item's status is read on the parent's handle without following a link; a folder is
// visited once it is open, and everything inside it follows at once, before the next
// item of its parent. The walk keeps its own stack (one open handle and one list of
// names per level), so its depth costs heap, not thread stack.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "sync/scan/cancel_flag.h"

namespace tarlume {

// One item met by the walk.
struct TreeItem {
  std::string_view path;  // relative to the walk's folder, names joined by "/", as bytes
  std::string_view name;  // its last component
  size_t depth = 0;       // 0 for an item directly in the walk's folder
  const struct stat* status = nullptr;  // read without following a link
};

// How a walk goes; the defaults walk everything and give up at the first failure.
struct TreeWalkOptions {
  // Checked before each item; a set flag ends the walk with "cancelled".
  const CancelFlag* cancel = nullptr;
  // An item gone when its status is read, or a folder gone or no longer a folder (a
  // link, a file) when it is opened, is passed over instead of failing the walk.
  bool skip_vanished = false;
  // Test hooks, called with the item's path: after the listing and before the status,
  // and after a folder's status and before it is opened.
  std::function<void(std::string_view path)> before_status;
  std::function<void(std::string_view path)> before_open;
};

// Calls `visit` for each item below `folder` (regular files, folders, links and every
// other kind alike); for a folder, `visit` answers whether to walk into it.
// Fails:
//   "read <path>: <system's text>" when `folder` or a folder below it cannot be opened;
//   "cancelled";
//   the system's error alone when a listing or an item's status cannot be read.
// Thread: the caller's; the cancel flag may be set from any.
Status walk_tree(const std::filesystem::path& folder, const TreeWalkOptions& options,
                 const std::function<bool(const TreeItem&)>& visit);

}  // namespace tarlume
