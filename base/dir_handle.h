// Opens a folder as a handle that later lookups start from, so that a path is resolved
// once and a link swapped in afterwards cannot redirect what is done inside it; lists
// and empties folders through such handles.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tarlume {

// A folder opened by path: the path as given and its handle.
struct TreeRoot {
  std::filesystem::path path;
  UniqueFd handle;
};

// Opens `path` read-only as a folder (O_DIRECTORY, O_NOFOLLOW, O_CLOEXEC): a path whose
// last component is a symbolic link or not a folder fails with the operating system's
// error (ELOOP, ENOTDIR, ENOENT ...); a path holding a NUL byte fails with the
// invalid-input error "path contains NUL" (EINVAL). Any thread.
Result<TreeRoot> open_dir_handle(const std::filesystem::path& path);

// Opens `path` as open_dir_handle does, except that a symbolic link as its last
// component is followed: for a place the user chose (a synced folder's root may be a
// link to where the files are), while everything below it is still opened through
// handles that never follow one. Fails as open_dir_handle. Any thread.
Result<TreeRoot> open_chosen_dir(const std::filesystem::path& path);

// Opens the entry `name` of the folder handle `dir` as a folder, never through a link,
// close-on-exec. Fails as open_dir_handle. Any thread.
Result<UniqueFd> open_dir_at(int dir, std::string_view name);

// The folder `name` of the folder handle `dir`, made with the default mode (0777 before
// the umask) when missing and opened as open_dir_at does, so that a link or a file in
// its place is never entered. Fails with the operating system's error of the making
// (not EEXIST) or of the open (ELOOP, ENOTDIR for something else in its place). Any
// thread.
Result<UniqueFd> make_dir_at(int dir, std::string_view name);

// The folder at the relative path `rel` below the folder handle `root`, opened one
// component at a time as open_dir_at does, so that a link anywhere on the way is never
// entered; make_dirs_below makes each missing component as make_dir_at does. An empty
// path (or ".") is `root` itself, opened again. Fails with the invalid-input error
// "path leaves its root" (EINVAL) for an absolute path or a ".." component, else as
// open_dir_at or make_dir_at of the component that failed (ELOOP, ENOTDIR for a link or
// a file on the way). Any thread.
Result<UniqueFd> open_dir_below(int root, const std::filesystem::path& rel);
Result<UniqueFd> make_dirs_below(int root, const std::filesystem::path& rel);

// The names in the folder handle `dir` ("." and ".." left out), in the order the folder
// lists them, read whole: moving entries out while listing could skip some. The
// handle's own position is not used. Fails with the operating system's error. Any
// thread.
Result<std::vector<std::string>> dir_names_at(int dir);

// Removes the entry `name` of `dir` (a name, or a relative path whose folders are looked
// up as they are) and, when it is a folder, everything below it, never following a link
// inside it (a link is removed as itself). A missing entry is success. Fails with
// the first operating system's error; what was removed stays removed. Any thread.
Status remove_tree_at(int dir, std::string_view name);

}  // namespace tarlume
