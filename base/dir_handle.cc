/*
 * Opens, makes, lists and removes folders relative to open descriptors. Names are checked for NUL
 * before they become C strings, then go to the *at calls with link-following off. walk_below goes
 * down a relative path by opening each component from the handle of the one before, and
 * remove_tree_at recurses the same way, listing a folder through dir_names_at before it removes
 * the children. Failures come back as the errno of the call that failed.
 */
#include "base/dir_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path_text.h"

namespace tarlume {

Result<TreeRoot> open_dir_handle(const std::filesystem::path& path) {
  // open() would silently stop at the NUL and open some other folder.
  if (has_nul(path.native())) return Error::os(EINVAL, "path contains NUL");
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::last_os();
  return TreeRoot{path, UniqueFd(fd)};
}

Result<TreeRoot> open_chosen_dir(const std::filesystem::path& path) {
  if (has_nul(path.native())) return Error::os(EINVAL, "path contains NUL");
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::last_os();
  return TreeRoot{path, UniqueFd(fd)};
}

Result<UniqueFd> open_dir_at(int dir, std::string_view name) {
  if (has_nul(name)) return Error::os(EINVAL, "path contains NUL");
  const std::string n(name);
  const int fd = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::last_os();
  return UniqueFd(fd);
}

Result<UniqueFd> make_dir_at(int dir, std::string_view name) {
  if (has_nul(name)) return Error::os(EINVAL, "path contains NUL");
  const std::string n(name);
  // EEXIST says only that something has the name; it may be a link or a file. The open that
  // follows settles it, since it accepts nothing but a real folder.
  if (::mkdirat(dir, n.c_str(), 0777) != 0 && errno != EEXIST) return Error::last_os();
  return open_dir_at(dir, name);
}

namespace {

Result<UniqueFd> walk_below(int root, const std::filesystem::path& rel, bool make) {
  if (rel.is_absolute()) return Error::os(EINVAL, "path leaves its root");
  // Opening "." gives a second descriptor, so the UniqueFd owns one of its own and the caller's
  // `root` stays open.
  const int fd = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::last_os();
  UniqueFd at(fd);
  for (const std::filesystem::path& part : rel) {
    const std::string& name = part.native();
    // Iterating "a/b/" ends with an empty component, which stands for no further step.
    if (name.empty() || name == ".") continue;
    if (name == "..") return Error::os(EINVAL, "path leaves its root");
    TL_ASSIGN(UniqueFd next, make ? make_dir_at(at.get(), name) : open_dir_at(at.get(), name));
    at = std::move(next);
  }
  return at;
}

}  // namespace

Result<UniqueFd> open_dir_below(int root, const std::filesystem::path& rel) { return walk_below(root, rel, false); }

Result<UniqueFd> make_dirs_below(int root, const std::filesystem::path& rel) { return walk_below(root, rel, true); }

Result<std::vector<std::string>> dir_names_at(int dir) {
  // A descriptor of its own: closedir closes it, and the caller's keeps its position.
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::last_os();
  DIR* d = ::fdopendir(fd);
  // fdopendir takes over the descriptor only when it succeeds, so here it is still ours to close;
  // errno is saved first because close may change it.
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Error::os(err);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it must
    // be 0 before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Error::os(err);
  return names;
}

Status remove_tree_at(int dir, std::string_view name) {
  if (has_nul(name)) return Error::os(EINVAL, "path contains NUL");
  const std::string n(name);
  struct stat st {};
  if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Error::last_os();
  }
  if (S_ISDIR(st.st_mode)) {
    // If the folder was replaced by a link after the fstatat, this open fails instead of entering
    // the link's target.
    TL_ASSIGN(const UniqueFd sub, open_dir_at(dir, n));
    TL_ASSIGN(const std::vector<std::string> names, dir_names_at(sub.get()));
    for (const std::string& child : names) TL_TRY(remove_tree_at(sub.get(), child));
    // ENOENT means the entry vanished in the meantime, which is the wanted result.
    if (::unlinkat(dir, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return Error::last_os();
    return {};
  }
  if (::unlinkat(dir, n.c_str(), 0) != 0 && errno != ENOENT) return Error::last_os();
  return {};
}

}  // namespace tarlume
