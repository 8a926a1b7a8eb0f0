#include "sync/scan/tree_walk.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/dir_handle.h"
#include "base/path_text.h"
#include "base/unique_fd.h"

namespace tarlume {
namespace {

// A folder being walked: its handle, its names read whole, the next one to look at,
// and the length of its own path in the walk's path buffer.
struct Frame {
  UniqueFd dir;
  std::vector<std::string> names;
  size_t next = 0;
  size_t path_len = 0;
};

// Gone, or no longer a folder, when looked at a moment after being listed.
bool vanished(int code) { return code == ENOENT || code == ENOTDIR || code == ELOOP; }

}  // namespace

Status walk_tree(const std::filesystem::path& folder, const TreeWalkOptions& options,
                 const std::function<bool(const TreeItem&)>& visit) {
  Result<TreeRoot> opened = open_chosen_dir(folder);
  if (!opened.ok()) return std::move(opened).error().context("read " + path_text(folder));
  TL_ASSIGN(std::vector<std::string> names, dir_names_at(opened->handle.get()));

  std::string path;
  std::vector<Frame> stack;
  stack.push_back(Frame{std::move(opened->handle), std::move(names), 0, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
      return Error::msg(std::string(kCancelled));
    }
    const std::string& name = top.names[top.next++];
    path.resize(top.path_len);
    if (!path.empty()) path.push_back('/');
    path.append(name);
    if (options.before_status) options.before_status(path);

    struct stat st {};
    if (::fstatat(top.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (options.skip_vanished && errno == ENOENT) continue;
      return Error::last_os();
    }
    const size_t depth = stack.size() - 1;
    if (!S_ISDIR(st.st_mode)) {
      (void)visit(TreeItem{path, name, depth, &st});
      continue;
    }
    if (options.before_open) options.before_open(path);
    // Opened by name on the parent's handle and never through a link, so a folder
    // swapped for a link since its status was read is refused here, not entered.
    Result<UniqueFd> sub = open_dir_at(top.dir.get(), name);
    if (!sub.ok()) {
      if (options.skip_vanished && vanished(sub.error().os_code())) continue;
      return std::move(sub).error().context("read " + path_text(folder / path));
    }
    if (!visit(TreeItem{path, name, depth, &st})) continue;
    TL_ASSIGN(std::vector<std::string> inner, dir_names_at(sub->get()));
    // `top` and `name` are not used past here: the push may move the frames.
    stack.push_back(Frame{std::move(sub).value(), std::move(inner), 0, path.size()});
  }
  return {};
}

}  // namespace tarlume
