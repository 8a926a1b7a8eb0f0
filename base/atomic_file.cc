#include "base/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>

#include "base/dir_handle.h"
#include "base/file_io.h"
#include "base/path_text.h"

namespace tarlume {
namespace {

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::string out = path.native();
  out += suffix;
  return out;
}

// Writes and flushes `bytes` into the open `fd` at `tmp` and renames it over `path`;
// removes `tmp` when a step fails. Closes `fd`.
Status write_sync_rename(UniqueFd fd, const std::filesystem::path& tmp, const std::filesystem::path& path,
                         std::string_view bytes) {
  Status written = write_all(fd.get(), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                                bytes.size()));
  // Flushed before the rename: after a crash the name holds the old bytes or the new.
  if (written.ok()) written = fsync_retry(fd.get());
  fd.reset();
  if (!written.ok()) {
    (void)::unlink(tmp.c_str());
    return std::move(written).error().context("writing " + path_text(tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = Error::last_os();
    (void)::unlink(tmp.c_str());
    return std::move(e).context("replacing " + path_text(path));
  }
  return {};
}

}  // namespace

Result<UniqueFd> create_fresh_file(const std::filesystem::path& path, int dir) {
  // unlink, not remove: a folder in the way must make the creation fail, not vanish.
  (void)::unlinkat(dir, path.c_str(), 0);
  const int fd = ::openat(dir, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::last_os();
  return UniqueFd(fd);
}

Status write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes, int dir) {
  const std::filesystem::path tmp = with_suffix(path, ".tmp");
  {
    TL_ASSIGN(const UniqueFd fd, create_fresh_file(tmp, dir));
    TL_TRY(write_all(fd.get(), bytes));
    TL_TRY(fsync_retry(fd.get()));
  }
  if (::renameat(dir, tmp.c_str(), dir, path.c_str()) != 0) return Error::last_os();
  return {};
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, int dir) {
  return write_file_atomic(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), dir);
}

Status write_file_replace(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  // A shared fixed name would let two writers interleave in one temporary file and
  // the rename install the mix; the pid and a counter keep each call's file its own,
  // and O_EXCL skips a leftover of a process that died with the same pid.
  static std::atomic<uint64_t> serial{0};
  const std::string stem = path.native() + ".tmp." + std::to_string(::getpid()) + ".";
  std::filesystem::path tmp;
  UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    tmp = stem + std::to_string(serial.fetch_add(1, std::memory_order_relaxed));
    const int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (raw >= 0) {
      fd = UniqueFd(raw);
      break;
    }
    if (errno != EEXIST || attempt == 63) return Error::last_os().context("writing " + path_text(tmp));
  }
  return write_sync_rename(std::move(fd), tmp, path, bytes);
}

Status write_file_through(const std::filesystem::path& path, const std::filesystem::path& tmp,
                          std::string_view bytes, mode_t mode) {
  const int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (raw < 0) return Error::last_os().context("writing " + path_text(tmp));
  return write_sync_rename(UniqueFd(raw), tmp, path, bytes);
}

Status flush_folder(const std::filesystem::path& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return Error::last_os().context("flushing " + path_text(path));
  const UniqueFd fd(raw);
  Status flushed = fsync_retry(fd.get());
  if (!flushed.ok()) return std::move(flushed).error().context("flushing " + path_text(path));
  return {};
}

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
  if (::renameat(src_root.handle.get(), src_name.c_str(), dst_fd, dst_name.c_str()) != 0) return Error::last_os();
  return {};
}

}  // namespace tarlume
