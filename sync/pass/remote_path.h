// Server paths of a synced folder: trimming "/" from both ends, joining a folder's
// remote path with a relative path, and making a server path relative to the folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarlume {

// `path` without any "/" at either end. Fails: never. Thread: any.
std::string_view trim_slashes(std::string_view path);

// Both trimmed; joined with one "/" when both are non-empty, else the non-empty one (or
// ""). Fails: never. Thread: any.
std::string join_remote_path(std::string_view folder_remote_path, std::string_view rel_path);

// A server path relative to the folder whose trimmed remote path is `trimmed_folder`:
// the trimmed path, less the folder and "/" when the folder is not the root; none for a
// path outside the folder or for the folder itself (empty). Fails: never. Thread: any.
std::optional<std::string_view> relative_to_folder(std::string_view trimmed_folder, std::string_view path);

}  // namespace tarlume
