// Makes a folder that belongs to the current user alone, or accepts one that already is
// the user's own.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace tarlume {

// Creates the missing folders above `path` (mode 0777 under the umask), then `path`
// itself with mode 0700. A folder already at `path` is accepted, its mode untouched,
// when lstat shows a real folder owned by the effective user. Fails with
// "not a private folder" (EEXIST) when something else is there, a link included,
// "folder owned by someone else" (EACCES) for another user's folder, or the OS error of
// a creation or of the lstat. Any thread.
Status make_private_folder(const std::filesystem::path& path);

}  // namespace tarlume
