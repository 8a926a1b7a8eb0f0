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

// The configuration folder, made as make_private_folder makes it, with two differences
// for a folder already there: one of the user's own that group or others may reach is
// made private (0700), since it holds the stores and the trusted certificates; and a
// link is followed when it resolves to a folder the user owns that group and others
// cannot reach (the user's own choice of where the settings live), kept as it is.
// Fails: make_private_folder's failures, "not a private folder" (EEXIST) for a link to
// anything else, or the OS error of opening or changing the folder. Any thread.
Status make_config_folder(const std::filesystem::path& path);

}  // namespace tarlume
