// What the fuzz targets of server-given paths hold every mapped path to: a download
// target is the base (or the held folder) joined with the listed path, and stays below
// it; a chosen file stays below the chosen path.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "receive/files/safe_name.h"
#include "receive/files/ticket_listing.h"

namespace fuzzcheck {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// `path` is below `root` or is `root`: written without dots, doubled or trailing
// slashes, and not climbing out.
inline bool below(const std::filesystem::path& path, const std::filesystem::path& root) {
  if (path.lexically_normal() != path) return false;
  const std::filesystem::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// Every piece of a listed path that a mapping accepts: a plain name, and none of the
// names the engine keeps beside part files (each also with ".tmp").
inline bool plain_listed(std::string_view path) {
  while (true) {
    const size_t slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos) return false;
    if (piece.ends_with(".tmp")) piece.remove_suffix(4);
    if (piece == ".tarlume-index" || piece == ".tarlume-held" || piece.ends_with(".tarlume-part") ||
        piece.ends_with(".tarlume-part.resume") || piece.ends_with(".tarlume-part.seed")) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// The local path of a listed one: each piece through the receiver's name rule.
inline std::string local_path(std::string_view path) {
  std::string out;
  while (true) {
    const size_t slash = path.find('/');
    out += tarlume::sanitize_path_piece(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    out += '/';
    path.remove_prefix(slash + 1);
  }
}

// The items of a successful ticket_check_listed_path of `listed`: each the listed path
// under its local name, below the base or the held folder, no two paths at one target.
inline void check_items(std::span<const tarlume::Listed> listed, std::span<const tarlume::DownloadItem> items,
                        const std::filesystem::path& base, const std::filesystem::path& held) {
  check(items.size() == listed.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const tarlume::DownloadItem& item = items[i];
    check(item.path == listed[i].path && item.bytes == listed[i].bytes && item.modified == listed[i].modified);
    check(plain_listed(item.path));
    const std::string local = local_path(item.path);
    check(plain_listed(local));
    check(item.target == base / local || item.target == held / local);
    check(below(item.target, item.target == base / local ? base : held) && item.target != base &&
          item.target != held);
    for (size_t j = 0; j < i; ++j) check(items[j].target != item.target || items[j].path == item.path);
  }
}

}  // namespace fuzzcheck
