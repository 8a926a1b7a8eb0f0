/*
 * Turns one tree walk into a copy list, pairing each regular file's current path with its
 * destination and keeping a running byte total.
 */
#include "sync/scan/move_inventory.h"

#include <sys/stat.h>

#include <limits>

#include "base/path_text.h"
#include "sync/scan/tree_walk.h"

namespace tarlume {

Status list_move_files(const std::filesystem::path& old_root, const std::filesystem::path& folder,
                       const std::filesystem::path& new_root, std::vector<MoveFile>& out, uint64_t& total,
                       const MoveInventorySeams& seams) {
  // Where the folder lies below the old root: every destination keeps that path.
  std::filesystem::path below;
  if (!same_path(old_root.native(), folder.native())) {
    below = folder.lexically_relative(old_root);
    // The comparison is by path text alone: for old root /a, folder /a/b gives "b", while /c gives
    // "../c" and is refused before the walk starts.
    if (below.empty() || *below.begin() == "..") {
      return Error::msg(path_text(folder) + " is not inside " + path_text(old_root));
    }
  }
  // Joining an empty path would leave a trailing slash on the new root.
  const std::filesystem::path to = below.empty() ? new_root : new_root / below;
  return walk_tree(folder, TreeWalkOptions{}, [&](const TreeItem& item) {
    if (S_ISDIR(item.status->st_mode)) return true;
    if (!S_ISREG(item.status->st_mode)) return false;
    uint64_t size = static_cast<uint64_t>(item.status->st_size);
    if (seams.size_of) size = seams.size_of(item.path, size);
    out.push_back(MoveFile{folder / item.path, to / item.path, size});
    // Compares before adding, because the unsigned sum would wrap: with 10 left below the maximum,
    // a size of 10 still adds exactly and 11 pins the total there.
    total = size > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + size;
    return false;
  });
}

}  // namespace tarlume
