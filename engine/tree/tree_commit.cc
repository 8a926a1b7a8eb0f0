#include "engine/tree/tree_commit.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "base/atomic_file.h"
#include "base/fatal.h"
#include "base/file_io.h"
#include "base/path_text.h"
#include "engine/disk/part_file.h"
#include "engine/tree/tree_index.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

// Piece size of the copy when the kernel cannot copy between the two files itself.
constexpr size_t kCopyPiece = 8192;


// Owns a temporary file until it is renamed into place.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) (void)::unlink(path_.c_str());
  }
  // A new file of mode 0600 named after `pattern` (ending in XXXXXX).
  Status create(std::string pattern) {
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return Error::last_os();
    fd_.reset(fd);
    path_ = std::move(pattern);
    return {};
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // The file now lives under another name: nothing to remove.
  void keep() { path_.clear(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

// Copies all of `in` to `out` from their current positions.
Status copy_contents(int in, int out) {
  bool in_kernel = true;
  for (;;) {
    if (in_kernel) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1U << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      // Kernels and file systems that cannot copy between these two files say so at
      // once; the positions are still where the last good call left them.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM) {
        return Error::last_os();
      }
      in_kernel = false;
    }
    std::array<uint8_t, kCopyPiece> piece;
    const ssize_t n = ::read(in, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    if (n == 0) return {};
    TL_TRY(write_all(out, std::span<const uint8_t>(piece.data(), static_cast<size_t>(n))));
  }
}

// The copying half of a move across file systems: `to` is replaced in one rename by a
// complete, flushed copy, or left alone.
Status copy_over(const fs::path& from, const fs::path& to) {
  // O_NONBLOCK: a FIFO at `from` is refused below instead of holding the open until
  // someone writes to it. It changes nothing for a regular file.
  const UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return Error::last_os();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Error::last_os();
  if (!S_ISREG(st.st_mode)) {
    return Error::msg("the source path is neither a regular file nor a symlink to a regular file");
  }

  const PathTail tail = path_tail(to.native());
  if (!tail.name) return Error::os(EINVAL, "move destination has no name");
  const std::string folder = tail.parent && !tail.parent->empty() ? std::string(*tail.parent) : std::string(".");
  // A name of our own rather than one derived from the destination's: a long name plus
  // a suffix could pass the name length limit.
  TempFile temp;
  TL_TRY(temp.create(folder + "/.tarlume-move-XXXXXX"));
  while (::fchmod(temp.fd(), st.st_mode & 0777) != 0) {
    if (errno != EINTR) return Error::last_os();
  }
  TL_TRY(copy_contents(in.get(), temp.fd()));
  // The source goes away once the copy is in place, so the copy must outlive a crash.
  TL_TRY(fsync_retry(temp.fd()));
  if (::rename(temp.path().c_str(), to.c_str()) != 0) return Error::last_os();
  temp.keep();
  return {};
}

bool lstat_ok(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

Status make_folders(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return Error::os(ec.value());
  return {};
}

// The names inside `folder`, read whole before anything is moved out of it: a folder
// that changes while it is listed may skip entries.
Result<std::vector<std::string>> folder_names(const fs::path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return Error::last_os();
  std::vector<std::string> names;
  for (;;) {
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

int root_handle(const PackedTree& tree, uint32_t root) {
  if (root >= tree.roots.size()) fatal("packed entry names a root the tree does not have");
  return tree.roots[root].handle.get();
}

size_t depth_of(const fs::path& p) {
  const std::string& s = p.native();
  return static_cast<size_t>(std::count(s.begin(), s.end(), '/'));
}

}  // namespace

Status open_at_slot(int dir, std::string_view path, bool create, mode_t mode, UniqueFd& slot) {
  if (has_nul(path)) return Error::os(EINVAL, "path contains NUL");
  const std::string p(path);
  const int flags = (create ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW;
  int fd = -1;
  do {
    fd = ::openat(dir, p.c_str(), flags, mode & 0777);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::last_os();
  if (!slot.valid()) {
    slot.reset(fd);
    return {};
  }
  // dup3, not dup2: dup2 would clear close-on-exec on the slot's number.
  const int moved = ::dup3(fd, slot.get(), O_CLOEXEC);
  const int err = errno;
  ::close(fd);
  if (moved < 0) return Error::os(err);
  return {};
}

Status file_move(const fs::path& from, const fs::path& to) {
  const std::string phrase = "cannot move " + path_text(from) + " to " + path_text(to);
  if (has_nul(from.native()) || has_nul(to.native())) {
    return Error::os(EINVAL, "path contains NUL").context(phrase);
  }
  // The rename replaces a file at `to` in one step; removing it first would lose it
  // when the rename then fails.
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return Error::last_os().context(phrase);
  if (Status copied = copy_over(from, to); !copied.ok()) return std::move(copied).error().context(phrase);
  if (::unlink(from.c_str()) != 0) return Error::last_os();
  return {};
}

Status merge_into_folder(const fs::path& source, const fs::path& dest, const std::optional<fs::path>& hold) {
  TL_TRY(make_folders(dest));
  TL_ASSIGN(const std::vector<std::string> names, folder_names(source));
  for (const std::string& name : names) {
    if (is_reserved_tree_name(name)) continue;
    const fs::path s = source / name;
    const fs::path d = dest / name;
    std::optional<fs::path> h;
    if (hold) h = *hold / name;
    struct stat st {};
    if (!lstat_ok(s, st)) return Error::last_os();
    // lstat, not stat: a link in the part folder is not ours to follow, and following
    // one would empty whatever folder it points at into the destination.
    if (S_ISDIR(st.st_mode)) {
      TL_TRY(merge_into_folder(s, d, h));
      continue;
    }
    struct stat taken {};
    if (h && lstat_ok(d, taken)) {
      const PathTail tail = path_tail(h->native());
      const fs::path parent =
          tail.parent && !tail.parent->empty() ? fs::path(std::string(*tail.parent)) : fs::path(".");
      TL_TRY(make_folders(parent));
      TL_TRY(file_move(s, *h));
    } else {
      TL_TRY(file_move(s, d));
    }
  }
  return {};
}

bool tree_sync_whole_fs(size_t file_count, bool part_dir_open) {
  return part_dir_open && file_count > SYNCFS_FILE_COUNT;
}

Status tree_sync(const PackedTree& tree, UniqueFd part_dir) {
  if (tree_sync_whole_fs(tree.files.size(), part_dir.valid())) {
    if (::syncfs(part_dir.get()) != 0) return Error::last_os().context("fsync failed");
    return {};
  }
  part_dir.reset();
  UniqueFd slot;
  for (const PackedFile& f : tree.files) {
    if (f.size == 0) continue;
    TL_TRY(open_at_slot(root_handle(tree, f.root), f.path.native(), false, 0644, slot));
    if (Status synced = fsync_retry(slot.get()); !synced.ok()) return std::move(synced).error().context("fsync failed");
  }
  return {};
}

Status tree_place(const PackedTree* tree, const fs::path& part, const fs::path& target,
                  const std::optional<fs::path>& hold) {
  if (tree != nullptr) {
    // Before the move: a rename keeps them, and a copy across file systems takes them.
    for (const PackedFile& f : tree->files) {
      (void)::fchmodat(root_handle(*tree, f.root), f.path.c_str(), static_cast<mode_t>(f.mode & 0777), 0);
    }
  }
  std::vector<const PackedFolder*> brought;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (tree != nullptr) {
      for (const PackedFolder& f : tree->folders) {
        if (!lstat_ok(target / f.path, st)) brought.push_back(&f);
      }
    }
    TL_TRY(merge_into_folder(part, target, hold));
    std::error_code ec;
    fs::remove_all(part, ec);
  } else {
    if (Status moved = rename_into_place(part, target); !moved.ok()) {
      return std::move(moved).error().context("cannot rename " + path_text(part) + " to " + path_text(target));
    }
    if (tree != nullptr) {
      for (const PackedFolder& f : tree->folders) brought.push_back(&f);
    }
  }
  // Deepest first: a folder that loses its write or search bit is done after
  // everything inside it.
  std::stable_sort(brought.begin(), brought.end(),
                   [](const PackedFolder* a, const PackedFolder* b) { return depth_of(a->path) > depth_of(b->path); });
  for (const PackedFolder* f : brought) (void)::chmod((target / f->path).c_str(), static_cast<mode_t>(f->mode & 0777));
  return {};
}

}  // namespace tarlume
