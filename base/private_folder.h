// Makes a folder or a file that belongs to the current user alone, or accepts one that
// already is the user's own.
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

// Makes the file at `path` private before another library opens it by name (SQLite
// creates its files 0644 under umask 022): a missing file is created empty with
// O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600 when `create` holds (left missing otherwise);
// an existing one is opened without following a link and, when it is the effective
// user's and open to others, set to 0600 through that descriptor. A file another process
// creates at the same moment is taken as existing.
// Fails with ELOOP for a link at `path`, "not a regular file" (EEXIST) for anything else
// that is not a file, or the OS error of the open or the fchmod. Any thread.
Status make_private_file(const std::filesystem::path& path, bool create);

}  // namespace tarlume
