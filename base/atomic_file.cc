#include "base/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include "base/dir_handle.h"
#include "base/file_io.h"
#include "base/path_text.h"
#include "base/private_folder.h"
#include "base/save_faults.h"

namespace tarlume {
namespace {

// The call's errno when the fault seam fails `step`, else `call`'s own: the seam acts
// just where the system would.
template <class Call>
auto with_fault(SaveStep step, Call call) -> decltype(call()) {
  if (const int e = save_fault_at(step); e != 0) {
    errno = e;
    return -1;
  }
  return call();
}

Status write_through_seam(int fd, std::span<const uint8_t> bytes) {
  if (const int e = save_fault_at(SaveStep::kWrite); e != 0) return Error::os(e);
  return write_all(fd, bytes);
}

Status fsync_through_seam(int fd) {
  if (const int e = save_fault_at(SaveStep::kFsync); e != 0) return Error::os(e);
  return fsync_retry(fd);
}

// The folder that holds `path`, as a path to open from the same handle: "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

Status flush_folder_at(int dir, const std::filesystem::path& folder) {
  const int raw = with_fault(SaveStep::kOpen,
                             [&] { return ::openat(dir, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (raw < 0) return Error::last_os().context("flushing " + path_text(folder));
  const UniqueFd fd(raw);
  Status flushed = fsync_through_seam(fd.get());
  if (!flushed.ok()) return std::move(flushed).error().context("flushing " + path_text(folder));
  return {};
}

// Creates the temporary for a save of `path`: a fixed name replaced fresh, or with
// `concurrent` a name of this call's own. Sets `tmp` to the name used.
Result<UniqueFd> open_temporary(const std::filesystem::path& path, const SaveOptions& options,
                                std::filesystem::path& tmp) {
  const std::string base = options.tmp_name.empty() ? path.filename().native() + ".tmp" : options.tmp_name;
  const std::filesystem::path stem = path.parent_path() / base;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (!options.concurrent) {
    tmp = stem;
    // unlink, not remove: a folder in the way must make the creation fail, not vanish.
    (void)::unlinkat(options.dir, tmp.c_str(), 0);
    const int fd = with_fault(SaveStep::kOpen, [&] { return ::openat(options.dir, tmp.c_str(), flags, options.mode); });
    if (fd < 0) return Error::last_os();
    return UniqueFd(fd);
  }
  // A shared fixed name would let two writers interleave in one temporary file and
  // the rename install the mix; the pid and a counter keep each call's file its own,
  // and O_EXCL skips a leftover of a process that died with the same pid.
  static std::atomic<uint64_t> serial{0};
  const std::string prefix = stem.native() + "." + std::to_string(::getpid()) + ".";
  for (int attempt = 0;; ++attempt) {
    tmp = prefix + std::to_string(serial.fetch_add(1, std::memory_order_relaxed));
    const int fd = with_fault(SaveStep::kOpen, [&] { return ::openat(options.dir, tmp.c_str(), flags, options.mode); });
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EEXIST || attempt == 63) return Error::last_os();
  }
}

}  // namespace

Result<UniqueFd> create_fresh_file(const std::filesystem::path& path, int dir) {
  // unlink, not remove: a folder in the way must make the creation fail, not vanish.
  (void)::unlinkat(dir, path.c_str(), 0);
  const int fd = ::openat(dir, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::last_os();
  return UniqueFd(fd);
}

Status make_private_file(const std::filesystem::path& path, bool create) {
  for (int round = 0; round < 2; ++round) {
    if (create) {
      const int made = with_fault(SaveStep::kOpen, [&] {
        return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      });
      if (made >= 0) {
        ::close(made);
        return {};
      }
      if (errno != EEXIST) return Error::last_os();
    }
    // O_NONBLOCK: a FIFO planted there must not hang the open.
    const int raw = with_fault(SaveStep::kOpen, [&] {
      return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    });
    if (raw < 0) {
      if (errno == ENOENT && !create) return {};
      // Gone between the two opens: create it after all.
      if (errno == ENOENT && round == 0) continue;
      return Error::last_os();
    }
    const UniqueFd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::last_os();
    if (!S_ISREG(st.st_mode)) return Error::os(EEXIST, "not a regular file");
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
      return Error::last_os();
    }
    return {};
  }
  return Error::os(ENOENT);
}

Status save_file(const std::filesystem::path& path, std::span<const uint8_t> bytes, const SaveOptions& options) {
  if (options.private_folder) TL_TRY(make_private_folder(folder_of(path)));
  std::filesystem::path tmp;
  Result<UniqueFd> opened = open_temporary(path, options, tmp);
  if (!opened.ok()) return std::move(opened).error().context("writing " + path_text(tmp));
  UniqueFd fd = std::move(opened).value();
  Status written = write_through_seam(fd.get(), bytes);
  // Flushed before the rename: after a crash the name holds the old bytes or the new.
  if (written.ok()) written = fsync_through_seam(fd.get());
  fd.reset();
  if (!written.ok()) {
    (void)::unlinkat(options.dir, tmp.c_str(), 0);
    return std::move(written).error().context("writing " + path_text(tmp));
  }
  if (with_fault(SaveStep::kRename, [&] { return ::renameat(options.dir, tmp.c_str(), options.dir, path.c_str()); }) !=
      0) {
    Error e = Error::last_os();
    (void)::unlinkat(options.dir, tmp.c_str(), 0);
    return std::move(e).context("replacing " + path_text(path));
  }
  // The rename lasts only once the folder's entry is on disk too.
  if (options.flush_folder) return flush_folder_at(options.dir, folder_of(path));
  return {};
}

Status save_file(const std::filesystem::path& path, std::string_view bytes, const SaveOptions& options) {
  return save_file(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                   options);
}

Status flush_folder(const std::filesystem::path& path) { return flush_folder_at(AT_FDCWD, path); }

Status rename_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
  const PathTail src = path_tail(from.native());
  if (!src.name) return Error::os(EINVAL, "rename source has no name");
  const PathTail dst = path_tail(to.native());
  if (!dst.name) return Error::os(EINVAL, "rename destination has no name");
  if (has_nul(*src.name) || has_nul(*dst.name)) return Error::os(EINVAL, "path contains NUL");
  const auto folder_of = [](const PathTail& t) {
    return std::filesystem::path(t.parent && !t.parent->empty() ? std::string(*t.parent) : std::string("."));
  };
  const std::filesystem::path src_dir = folder_of(src);
  const std::filesystem::path dst_dir = folder_of(dst);
  TL_ASSIGN(const TreeRoot src_root, open_dir_handle(src_dir));
  std::optional<TreeRoot> dst_root;
  if (!(src_dir == dst_dir)) {
    TL_ASSIGN(TreeRoot opened, open_dir_handle(dst_dir));
    dst_root = std::move(opened);
  }
  const int dst_fd = dst_root ? dst_root->handle.get() : src_root.handle.get();
  const std::string src_name(*src.name);
  const std::string dst_name(*dst.name);
  return place_file_at(src_root.handle.get(), src_name.c_str(), dst_fd, dst_name.c_str());
}

Status place_file_at(int from_dir, const char* from_name, int to_dir, const char* to_name, unsigned flags) {
  const int r = with_fault(SaveStep::kRename, [&] { return ::renameat2(from_dir, from_name, to_dir, to_name, flags); });
  if (r != 0) return Error::last_os();
  return {};
}

Status rename_no_replace(int from_dir, const char* from_name, int to_dir, const char* to_name) {
  Status placed = place_file_at(from_dir, from_name, to_dir, to_name, RENAME_NOREPLACE);
  if (placed.ok()) return placed;
  const int code = placed.error().os_code();
  if (code != EINVAL && code != ENOSYS) return placed;
  // A file system without RENAME_NOREPLACE.
  struct stat st {};
  if (::fstatat(from_dir, from_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::last_os();
  if (!S_ISDIR(st.st_mode)) {
    if (::linkat(from_dir, from_name, to_dir, to_name, 0) != 0) return Error::last_os();
    if (::unlinkat(from_dir, from_name, 0) != 0) return Error::last_os();
    return {};
  }
  if (::fstatat(to_dir, to_name, &st, AT_SYMLINK_NOFOLLOW) == 0) return Error::os(EEXIST);
  if (errno != ENOENT) return Error::last_os();
  return place_file_at(from_dir, from_name, to_dir, to_name);
}

}  // namespace tarlume
