/*
 * Cuts and joins server paths as plain text. The views handed back point into the caller's string,
 * which must outlive them; joining makes a new string.
 */
#include "sync/pass/remote_path.h"

namespace tarlume {

std::string_view trim_slashes(std::string_view path) {
  const size_t first = path.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  const size_t last = path.find_last_not_of('/');
  return path.substr(first, last - first + 1);
}

std::string join_remote_path(std::string_view folder_remote_path, std::string_view rel_path) {
  const std::string_view a = trim_slashes(folder_remote_path);
  const std::string_view b = trim_slashes(rel_path);
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a).push_back('/');
  out.append(b);
  return out;
}

std::optional<std::string_view> relative_to_folder(std::string_view trimmed_folder, std::string_view path) {
  std::string_view p = trim_slashes(path);
  if (!trimmed_folder.empty()) {
    // For the folder "docs", "/docs/a.txt" gives "a.txt", while "docs" and "docs2/a" give none.
    // The size test comes first because the index after it needs one more character.
    if (p.size() <= trimmed_folder.size() || !p.starts_with(trimmed_folder) || p[trimmed_folder.size()] != '/') {
      return std::nullopt;
    }
    p.remove_prefix(trimmed_folder.size() + 1);
  }
  // Empty here means the folder is the root and the path had nothing but slashes.
  if (p.empty()) return std::nullopt;
  return p;
}

}  // namespace tarlume
