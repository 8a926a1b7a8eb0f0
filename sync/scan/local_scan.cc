#include "sync/scan/local_scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/dir_handle.h"
#include "base/json.h"
#include "base/path_text.h"
#include "base/unique_fd.h"

namespace tarlume {
namespace {

// A folder being walked: its handle, its names read whole, the next one to look at, and
// the length of its own path in the walk's path buffers.
struct Frame {
  UniqueFd dir;
  std::vector<std::string> names;
  size_t next = 0;
  size_t raw_len = 0;
  size_t text_len = 0;
  bool not_utf8 = false;
};

// Gone, or no longer a folder, when looked at a moment after being listed.
bool vanished(int code) { return code == ENOENT || code == ENOTDIR || code == ELOOP; }

int64_t whole_seconds(const struct stat& st) { return st.st_mtim.tv_sec < 0 ? 0 : int64_t{st.st_mtim.tv_sec}; }

void append_component(std::string& path, std::string_view name) {
  if (!path.empty()) path.push_back('/');
  path.append(name);
}

}  // namespace

Status walk_local_dir(const std::filesystem::path& root, const std::filesystem::path& folder,
                      const CancelFlag& cancel, std::vector<LocalEntry>& out, const LocalScanSeams& seams) {
  // The folder's own path relative to the root, as bytes; a folder outside the root
  // gives entries that start with its full path.
  std::string raw;
  bool under_root = true;
  if (!same_path(root.native(), folder.native())) {
    const std::filesystem::path rel = folder.lexically_relative(root);
    under_root = !rel.empty() && *rel.begin() != "..";
    raw = under_root ? rel.native() : folder.native();
    while (raw.size() > 1 && raw.back() == '/') raw.pop_back();
  }
  const auto full_path = [&] { return under_root ? root / raw : std::filesystem::path(raw); };

  Result<TreeRoot> opened = open_dir_handle(folder);
  if (!opened.ok()) return std::move(opened).error().context("read " + path_text(folder));
  TL_ASSIGN(std::vector<std::string> names, dir_names_at(opened->handle.get()));

  std::string text = lossy_utf8(raw);
  std::vector<Frame> stack;
  stack.push_back(Frame{std::move(opened->handle), std::move(names), 0, raw.size(), text.size(), text != raw});

  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    if (cancel.load(std::memory_order_relaxed)) return Error::msg(std::string(kCancelled));
    const std::string& name = top.names[top.next++];
    raw.resize(top.raw_len);
    append_component(raw, name);
    if (seams.before_status) seams.before_status(raw);

    struct stat st {};
    if (::fstatat(top.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Error::last_os();
    }
    const bool link = S_ISLNK(st.st_mode);
    const bool dir = S_ISDIR(st.st_mode);
    if (!link && !dir && !S_ISREG(st.st_mode)) continue;

    UniqueFd sub;
    if (dir) {
      // Opened by name on the parent's handle and never through a link, so a folder
      // swapped for a link since its status was read is refused here, not entered.
      Result<UniqueFd> child = open_dir_at(top.dir.get(), name);
      if (!child.ok()) {
        if (vanished(child.error().os_code())) continue;
        return std::move(child).error().context("read " + path_text(full_path()));
      }
      sub = std::move(child).value();
    }

    const bool name_ok = json::valid_utf8(name);
    text.resize(top.text_len);
    if (name_ok) {
      append_component(text, name);
    } else {
      append_component(text, lossy_utf8(name));
    }
    LocalEntry entry;
    entry.rel_path = text;
    entry.is_dir = dir;
    entry.is_symlink = link;
    entry.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    entry.mtime = link ? 0 : whole_seconds(st);
    entry.name_not_utf8 = top.not_utf8 || !name_ok;
    const bool not_utf8 = entry.name_not_utf8;
    out.push_back(std::move(entry));

    if (dir) {
      TL_ASSIGN(std::vector<std::string> inner, dir_names_at(sub.get()));
      // `top` is not used past here: the push may move the frames.
      stack.push_back(Frame{std::move(sub), std::move(inner), 0, raw.size(), text.size(), not_utf8});
    }
  }
  return {};
}

Result<std::vector<LocalEntry>> scan_local_folder(const std::filesystem::path& local_path, const CancelFlag& cancel,
                                                  const LocalScanSeams& seams) {
  std::vector<LocalEntry> entries;
  TL_TRY(walk_local_dir(local_path, local_path, cancel, entries, seams));
  return entries;
}

}  // namespace tarlume
