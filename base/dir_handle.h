// Opens a folder as a handle that later lookups start from, so that a path is resolved
// once and a link swapped in afterwards cannot redirect what is done inside it.
#pragma once

#include <filesystem>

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

}  // namespace tarlume
