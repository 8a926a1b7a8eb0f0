#include "engine/tree/tree_commit.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <deque>
#include <string>
#include <system_error>
#include <vector>

#include "base/atomic_file.h"
#include "base/fatal.h"
#include "base/file_io.h"
#include "base/path_text.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

// Piece size of the copy when the kernel cannot copy between the two files itself.
constexpr size_t kCopyPiece = 8192;
// Fresh names tried for a copy's temporary file before giving up.
constexpr int kTempNameTries = 64;

// The length of `path` up to the end of its first component named as a state file, or
// npos when none is.
size_t state_prefix_len(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (is_engine_state_name(path.substr(start, end - start))) return end;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string_view::npos;
}

bool under_state_name(std::string_view path) { return state_prefix_len(path) != std::string_view::npos; }

// Twelve hex digits for a temporary name; unpredictable where the kernel can say so.
std::string random_suffix() {
  static std::atomic<uint64_t> counter{0};
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = (static_cast<uint64_t>(::getpid()) << 32) ^ counter.fetch_add(0x9e3779b97f4a7c15ULL);
  }
  char out[13];
  std::snprintf(out, sizeof out, "%012llx", static_cast<unsigned long long>(bits & 0xffffffffffffULL));
  return out;
}

// Owns a temporary file in a folder until it is renamed into place.
class TempFile {
 public:
  explicit TempFile(int dir) : dir_(dir) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!name_.empty()) (void)::unlinkat(dir_, name_.c_str(), 0);
  }
  // A new file of mode 0600 named `prefix` + ".tarlume-move-" + a fresh suffix.
  Status create(const std::string& prefix) {
    for (int i = 0; i < kTempNameTries; ++i) {
      std::string name = prefix + ".tarlume-move-" + random_suffix();
      const int fd = ::openat(dir_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_.reset(fd);
        name_ = std::move(name);
        return {};
      }
      if (errno != EEXIST) return Error::last_os();
    }
    return Error::os(EEXIST);
  }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  // The file now lives under another name: nothing to remove.
  void keep() { name_.clear(); }

 private:
  int dir_;
  UniqueFd fd_;
  std::string name_;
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

// One end of a move: a name (or a path) looked up from a folder handle (or AT_FDCWD).
struct MoveEnd {
  int dir;
  const char* name;
};

// The copying half of a move across file systems: `to` is replaced in one rename by a
// complete, flushed copy, or left alone. `follow` lets a link at `from` stand for the
// file it names.
Status copy_over(MoveEnd from, bool follow, MoveEnd to) {
  // O_NONBLOCK: a FIFO at `from` is refused below instead of holding the open until
  // someone writes to it. It changes nothing for a regular file.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
  const UniqueFd in(::openat(from.dir, from.name, flags));
  if (!in) return Error::last_os();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Error::last_os();
  if (!S_ISREG(st.st_mode)) {
    return Error::msg("the source path is neither a regular file nor a symlink to a regular file");
  }

  const PathTail tail = path_tail(to.name);
  if (!tail.name) return Error::os(EINVAL, "move destination has no name");
  const std::string prefix = tail.parent && !tail.parent->empty() ? std::string(*tail.parent) + "/" : std::string();
  // A name of our own rather than one derived from the destination's: a long name plus
  // a suffix could pass the name length limit.
  TempFile temp(to.dir);
  TL_TRY(temp.create(prefix));
  while (::fchmod(temp.fd(), st.st_mode & 0777) != 0) {
    if (errno != EINTR) return Error::last_os();
  }
  TL_TRY(copy_contents(in.get(), temp.fd()));
  // The source goes away once the copy is in place, so the copy must outlive a crash.
  TL_TRY(fsync_retry(temp.fd()));
  TL_TRY(place_file_at(to.dir, temp.name().c_str(), to.dir, to.name));
  temp.keep();
  return {};
}

// file_move between two ends; `phrase` names them.
Status move_file(MoveEnd from, bool follow, MoveEnd to, const std::string& phrase) {
  // The rename replaces a file at `to` in one step; removing it first would lose it
  // when the rename then fails.
  Status renamed = place_file_at(from.dir, from.name, to.dir, to.name);
  if (renamed.ok()) return {};
  if (renamed.error().os_code() != EXDEV) return std::move(renamed).error().context(phrase);
  if (Status copied = copy_over(from, follow, to); !copied.ok()) return std::move(copied).error().context(phrase);
  if (::unlinkat(from.dir, from.name, 0) != 0) return Error::last_os();
  return {};
}

std::string move_phrase(const fs::path& from, const fs::path& to) {
  return "cannot move " + path_text(from) + " to " + path_text(to);
}

// A name where the tree has a folder, taken by something else (a link included).
Error taken_name(const fs::path& shown) {
  return Error::os(ENOTDIR, "not a folder").context("cannot merge into " + path_text(shown));
}

Status make_folders(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return Error::os(ec.value());
  return {};
}

// The folder `name` of `dir`, made with the default mode when missing, never reached
// through a link; `shown` is its path for the failure.
Result<UniqueFd> enter_folder(int dir, const std::string& name, const fs::path& shown) {
  Result<UniqueFd> opened = make_dir_at(dir, name);
  if (!opened.ok() && (opened.error().os_code() == ENOTDIR || opened.error().os_code() == ELOOP)) {
    return taken_name(shown);
  }
  return opened;
}

// A folder of the hold tree, made when the first file goes into it: the hold folder
// itself, found from a folder handle or from a path of the user's, or one below it.
class HoldFolder {
 public:
  // `name` in the folder handle `base`.
  HoldFolder(int base, std::string name, fs::path path)
      : base_(base), name_(std::move(name)), path_(std::move(path)) {}
  // `name` in the folder at `base` (made with its parents when missing).
  HoldFolder(fs::path base, std::string name, fs::path path)
      : base_path_(std::move(base)), name_(std::move(name)), path_(std::move(path)) {}
  // `name` below `parent`, which must outlive it.
  HoldFolder(HoldFolder& parent, const std::string& name) : parent_(&parent), name_(name), path_(parent.path_ / name) {}
  HoldFolder(const HoldFolder&) = delete;
  HoldFolder& operator=(const HoldFolder&) = delete;
  HoldFolder(HoldFolder&&) = default;

  const fs::path& path() const { return path_; }

  // Its handle, making it (and the folders above it) on the first call.
  Result<int> open() {
    if (fd_) return fd_.get();
    int dir = base_;
    if (parent_ != nullptr) {
      TL_ASSIGN(dir, parent_->open());
    } else if (base_path_) {
      if (!base_fd_) {
        // The user's own path: links in it are the user's.
        TL_TRY(make_folders(*base_path_));
        base_fd_.reset(::open(base_path_->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!base_fd_) return Error::last_os();
      }
      dir = base_fd_.get();
    }
    TL_ASSIGN(fd_, enter_folder(dir, name_, path_));
    return fd_.get();
  }

 private:
  HoldFolder* parent_ = nullptr;
  int base_ = -1;
  std::optional<fs::path> base_path_;
  UniqueFd base_fd_;
  std::string name_;
  fs::path path_;
  UniqueFd fd_;
};

// The hold folder `hold` for a merge into the folder handle `dest` at `dest_path`: walked
// from `dest` when it lies below it, since the destination is where links may be
// planted; otherwise made from its own path. The last folder of the chain is the hold
// folder.
std::deque<HoldFolder> hold_chain(const fs::path& hold, int dest, const fs::path& dest_path) {
  std::deque<HoldFolder> chain;
  const fs::path rel = hold.lexically_normal().lexically_relative(dest_path.lexically_normal());
  const bool below = !rel.empty() && rel != "." && *rel.begin() != "..";
  if (below) {
    fs::path at = dest_path;
    for (const fs::path& part : rel) {
      if (part.empty() || part == ".") continue;
      at /= part;
      if (chain.empty()) {
        chain.emplace_back(dest, part.native(), at);
      } else {
        chain.emplace_back(chain.back(), part.native());
      }
    }
    if (!chain.empty()) return chain;
  }
  const fs::path normal = hold.lexically_normal();
  fs::path base = normal.parent_path();
  if (base.empty()) base = ".";
  chain.emplace_back(base, normal.filename().native(), hold);
  return chain;
}

// What would stop a merge part way, found before anything moves: a folder of the tree
// whose name is taken by a link or a file, or a file whose name is a folder, when no
// hold folder takes them.
Status merge_check(int src, const fs::path& src_path, int dst, const fs::path& dst_path, bool hold) {
  TL_ASSIGN(const std::vector<std::string> names, dir_names_at(src));
  for (const std::string& name : names) {
    if (is_engine_state_name(name)) continue;
    struct stat st {};
    if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::last_os();
    struct stat there {};
    if (::fstatat(dst, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Error::last_os();
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!hold && S_ISDIR(there.st_mode)) return Error::os(EISDIR).context(move_phrase(src_path / name, dst_path / name));
      continue;
    }
    if (!S_ISDIR(there.st_mode)) {
      if (hold) continue;
      return taken_name(dst_path / name);
    }
    TL_ASSIGN(const UniqueFd s, open_dir_at(src, name));
    TL_ASSIGN(const UniqueFd d, open_dir_at(dst, name));
    TL_TRY(merge_check(s.get(), src_path / name, d.get(), dst_path / name, hold));
  }
  return {};
}

// Moves what is in `src` into `dst`, one level; `hold` is the hold folder of this level
// or null.
Status merge_move(int src, const fs::path& src_path, int dst, const fs::path& dst_path, HoldFolder* hold) {
  TL_ASSIGN(const std::vector<std::string> names, dir_names_at(src));
  for (const std::string& name : names) {
    if (is_engine_state_name(name)) continue;
    const fs::path s = src_path / name;
    const fs::path d = dst_path / name;
    struct stat st {};
    if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::last_os();
    // AT_SYMLINK_NOFOLLOW, not a plain stat: a link in the part folder is not ours to
    // follow, and following one would empty whatever folder it points at.
    if (S_ISDIR(st.st_mode)) {
      TL_ASSIGN(const UniqueFd sub, open_dir_at(src, name));
      std::optional<HoldFolder> sub_hold;
      if (hold != nullptr) sub_hold.emplace(*hold, name);
      Result<UniqueFd> there = enter_folder(dst, name, d);
      if (!there.ok()) {
        if (!sub_hold || there.error().os_code() != ENOTDIR) return std::move(there).error();
        // The name is taken by a link or a file: the whole folder is held.
        TL_ASSIGN(const int held, sub_hold->open());
        TL_TRY(merge_move(sub.get(), s, held, sub_hold->path(), nullptr));
        continue;
      }
      TL_TRY(merge_move(sub.get(), s, there->get(), d, sub_hold ? &*sub_hold : nullptr));
      continue;
    }
    struct stat taken {};
    if (hold != nullptr && ::fstatat(dst, name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
      TL_ASSIGN(const int held, hold->open());
      TL_TRY(move_file({src, name.c_str()}, false, {held, name.c_str()}, move_phrase(s, hold->path() / name)));
    } else {
      TL_TRY(move_file({src, name.c_str()}, false, {dst, name.c_str()}, move_phrase(s, d)));
    }
  }
  return {};
}

// merge_into_folder between two open folders.
Status merge_handles(int src, const fs::path& src_path, int dst, const fs::path& dst_path,
                     const std::optional<fs::path>& hold) {
  TL_TRY(merge_check(src, src_path, dst, dst_path, hold.has_value()));
  std::deque<HoldFolder> chain;
  if (hold) chain = hold_chain(*hold, dst, dst_path);
  return merge_move(src, src_path, dst, dst_path, chain.empty() ? nullptr : &chain.back());
}

// Whether two folder paths name the same folder, read component by component ("" is
// ".", trailing slashes do not count).
bool same_folder(const fs::path& a, const fs::path& b) {
  const auto normal = [](const fs::path& p) {
    std::string s = p.lexically_normal().native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s.empty() ? std::string(".") : s;
  };
  return normal(a) == normal(b);
}

int root_handle(const PackedTree& tree, uint32_t root) {
  if (root >= tree.roots.size()) fatal("packed entry names a root the tree does not have");
  return tree.roots[root].handle.get();
}

size_t depth_of(const TreePath& p) {
  const std::string& s = p.native();
  return static_cast<size_t>(std::count(s.begin(), s.end(), '/'));
}

// Gives every file of the tree below `root` its mode under `mask`; entries named as
// state files are left as they are. Failures are ignored.
// With `made_here`, a file with bytes whose listed mode has the owner's read and write
// bits was created with that very mode, so it already has it unless the mask, a default
// ACL or the file system made something else of it: one file of each such mode is
// looked at, and when it is right the others of that mode are left alone.
void set_file_modes(const PackedTree& tree, int root, mode_t mask, bool made_here) {
  std::bitset<512> looked;
  std::bitset<512> right;
  for (const PackedFile& f : tree.files) {
    if (under_state_name(f.path.native())) continue;
    const uint32_t listed = f.mode & 0777;
    const auto want = static_cast<mode_t>(listed & ~mask);
    if (made_here && f.size > 0 && (listed & 0600) == 0600) {
      if (!looked[listed]) {
        looked[listed] = true;
        struct stat st {};
        right[listed] = ::fstatat(root, f.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                        (st.st_mode & 07777) == want;
      }
      if (right[listed]) continue;
    }
    (void)::fchmodat(root, f.path.c_str(), want, 0);
  }
}

// On a new target: the tree's folders get their modes under `mask`, deepest first, so
// that a folder that loses its write or search bit is done after everything inside it.
void set_folder_modes(const PackedTree& tree, int root, mode_t mask) {
  std::vector<const PackedFolder*> folders;
  folders.reserve(tree.folders.size());
  for (const PackedFolder& f : tree.folders) {
    if (!under_state_name(f.path.native())) folders.push_back(&f);
  }
  std::stable_sort(folders.begin(), folders.end(),
                   [](const PackedFolder* a, const PackedFolder* b) { return depth_of(a->path) > depth_of(b->path); });
  for (const PackedFolder* f : folders) {
    (void)::fchmodat(root, f->path.c_str(), static_cast<mode_t>(f->mode & 0777 & ~mask), 0);
  }
}

// Removes, below the folder handle `root`, every entry named as a state file: those at
// the top (the saved index among them) and those the tree lists deeper. Failures are
// ignored.
void remove_state_entries(const PackedTree& tree, int root) {
  if (Result<std::vector<std::string>> names = dir_names_at(root); names.ok()) {
    for (const std::string& name : *names) {
      if (is_engine_state_name(name)) (void)remove_tree_at(root, name);
    }
  }
  const auto remove_under = [root](const std::string& path) {
    const size_t end = state_prefix_len(path);
    if (end != std::string::npos) (void)remove_tree_at(root, std::string_view(path).substr(0, end));
  };
  for (const PackedFolder& f : tree.folders) remove_under(f.path.native());
  for (const PackedFile& f : tree.files) remove_under(f.path.native());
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
  const std::string phrase = move_phrase(from, to);
  if (has_nul(from.native()) || has_nul(to.native())) {
    return Error::os(EINVAL, "path contains NUL").context(phrase);
  }
  return move_file({AT_FDCWD, from.c_str()}, true, {AT_FDCWD, to.c_str()}, phrase);
}

Status merge_into_folder(const fs::path& source, const fs::path& dest, const std::optional<fs::path>& hold) {
  TL_TRY(make_folders(dest));
  TL_ASSIGN(const TreeRoot src, open_dir_handle(source));
  Result<TreeRoot> dst = open_dir_handle(dest);
  if (!dst.ok() && (dst.error().os_code() == ENOTDIR || dst.error().os_code() == ELOOP)) return taken_name(dest);
  if (!dst.ok()) return std::move(dst).error();
  return merge_handles(src.handle.get(), source, dst->handle.get(), dest, hold);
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

Status tree_place(const PackedTree* tree, const TreeRoot& part, const fs::path& target,
                  const std::optional<fs::path>& hold, bool made_here) {
  const mode_t mask = file_creation_mask();
  const Error replaced = Error::msg("part folder " + path_text(part.path) + " was replaced");
  const PathTail tail = path_tail(part.path.native());
  if (!tail.name) return Error::os(EINVAL, "rename source has no name");
  const std::string part_name(*tail.name);
  const fs::path part_parent(tail.parent ? std::string(*tail.parent) : std::string());

  // The part folder's path, the folder laid out and the handle kept since it was made
  // must all be one folder: a local user who can write beside it could have put
  // another in its place, or a link to a folder of ours they cannot read.
  struct stat kept {};
  if (!part.handle || ::fstat(part.handle.get(), &kept) != 0) return replaced;
  const auto same = [&kept](const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_dev == kept.st_dev && st.st_ino == kept.st_ino;
  };
  struct stat st {};
  if (::lstat(part.path.c_str(), &st) != 0 || !same(st)) return replaced;
  if (tree != nullptr && (tree->roots.empty() || ::fstat(tree->roots[0].handle.get(), &st) != 0 || !same(st))) {
    return replaced;
  }
  // The folder that holds it, reached from the part folder itself, so that the rename
  // below is of the folder checked here.
  Result<UniqueFd> holder = open_dir_at(part.handle.get(), "..");
  if (!holder.ok()) return std::move(holder).error();
  if (::fstatat(holder->get(), part_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !same(st)) return replaced;

  const auto merge = [&](int dest) -> Status {
    TL_TRY(merge_check(part.handle.get(), part.path, dest, target, hold.has_value()));
    // After the check, so that a merge refused at once leaves the part folder as the
    // next attempt expects it.
    if (tree != nullptr) set_file_modes(*tree, part.handle.get(), mask, made_here);
    std::deque<HoldFolder> chain;
    if (hold) chain = hold_chain(*hold, dest, target);
    TL_TRY(merge_move(part.handle.get(), part.path, dest, target, chain.empty() ? nullptr : &chain.back()));
    // Left: the index, state files and emptied folders.
    if (Result<std::vector<std::string>> names = dir_names_at(part.handle.get()); names.ok()) {
      for (const std::string& name : *names) (void)remove_tree_at(part.handle.get(), name);
    }
    if (::fstatat(holder->get(), part_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same(st)) {
      (void)::unlinkat(holder->get(), part_name.c_str(), AT_REMOVEDIR);
    }
    return {};
  };

  // A receiving folder: the part folder lies inside the target.
  if (same_folder(part_parent, target)) return merge(holder->get());

  const PathTail target_tail = path_tail(target.native());
  const std::string cannot_rename = "cannot rename " + path_text(part.path) + " to " + path_text(target);
  if (!target_tail.name) return Error::os(EINVAL, "rename destination has no name").context(cannot_rename);
  const std::string target_name(*target_tail.name);
  const fs::path target_parent(target_tail.parent ? std::string(*target_tail.parent) : std::string());
  UniqueFd other_parent;
  int parent = holder->get();
  if (!same_folder(target_parent, part_parent)) {
    // The folder the user named: links in its path are the user's.
    const fs::path p = target_parent.empty() ? fs::path(".") : target_parent;
    other_parent.reset(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!other_parent) return Error::last_os().context(cannot_rename);
    parent = other_parent.get();
  }

  Result<UniqueFd> existing = open_dir_at(parent, target_name);
  if (existing.ok()) return merge(existing->get());
  if (existing.error().os_code() == ENOTDIR || existing.error().os_code() == ELOOP) return taken_name(target);
  if (existing.error().os_code() != ENOENT) return std::move(existing).error();

  TL_TRY(rename_no_replace(holder->get(), part_name.c_str(), parent, target_name.c_str()).context(cannot_rename));
  // The handle now is the target's top folder.
  if (tree != nullptr) {
    remove_state_entries(*tree, part.handle.get());
    set_file_modes(*tree, part.handle.get(), mask, made_here);
    set_folder_modes(*tree, part.handle.get(), mask);
  }
  return {};
}

}  // namespace tarlume
