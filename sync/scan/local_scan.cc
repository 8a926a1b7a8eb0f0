#include "sync/scan/local_scan.h"

#include <sys/stat.h>

#include <utility>

#include "base/json.h"
#include "base/path_text.h"
#include "sync/scan/tree_walk.h"

namespace tarlume {
namespace {

int64_t whole_seconds(const struct stat& st) { return st.st_mtim.tv_sec < 0 ? 0 : int64_t{st.st_mtim.tv_sec}; }

// The start of the text of a folder's items' paths, and whether it is not UTF-8.
struct Level {
  size_t text_len = 0;
  bool not_utf8 = false;
};

}  // namespace

Status walk_local_dir(const std::filesystem::path& root, const std::filesystem::path& folder,
                      const CancelFlag& cancel, std::vector<LocalEntry>& out, const LocalScanSeams& seams) {
  // The folder's own path relative to the root, as bytes; a folder outside the root
  // gives entries that start with its full path.
  std::string prefix;
  if (!same_path(root.native(), folder.native())) {
    const std::filesystem::path rel = folder.lexically_relative(root);
    const bool under_root = !rel.empty() && *rel.begin() != "..";
    prefix = under_root ? rel.native() : folder.native();
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  }
  std::string text = lossy_utf8(prefix);
  // levels[d]: where the items at depth d begin their text.
  std::vector<Level> levels = {Level{text.size(), text != prefix}};

  TreeWalkOptions options;
  options.cancel = &cancel;
  options.skip_vanished = true;
  options.before_status = seams.before_status;
  options.before_open = seams.before_open;
  return walk_tree(folder, options, [&](const TreeItem& item) {
    const struct stat& st = *item.status;
    const bool link = S_ISLNK(st.st_mode);
    const bool dir = S_ISDIR(st.st_mode);
    const bool file = S_ISREG(st.st_mode);
    if (!link && !dir && !file) return false;  // pipes, sockets, devices

    levels.resize(item.depth + 1);
    const Level level = levels[item.depth];
    const bool name_ok = json::valid_utf8(item.name);
    text.resize(level.text_len);
    if (!text.empty()) text.push_back('/');
    if (name_ok) {
      text.append(item.name);
    } else {
      text.append(lossy_utf8(item.name));
    }
    LocalEntry entry;
    entry.rel_path = text;
    entry.is_dir = dir;
    entry.is_symlink = link;
    entry.size = file ? static_cast<uint64_t>(st.st_size) : 0;
    entry.mtime = link ? 0 : whole_seconds(st);
    entry.name_not_utf8 = level.not_utf8 || !name_ok;
    if (dir) levels.push_back(Level{text.size(), entry.name_not_utf8});
    out.push_back(std::move(entry));
    return dir;
  });
}

Result<std::vector<LocalEntry>> scan_local_folder(const std::filesystem::path& local_path, const CancelFlag& cancel,
                                                  const LocalScanSeams& seams) {
  std::vector<LocalEntry> entries;
  TL_TRY(walk_local_dir(local_path, local_path, cancel, entries, seams));
  return entries;
}

}  // namespace tarlume
