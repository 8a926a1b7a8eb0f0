#include "engine/disk/part_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/file_io.h"
#include "base/path_text.h"

namespace tarlume {
namespace {

constexpr std::string_view kPartSuffix = ".tarlume-part";

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::string out = path.native();
  out += suffix;
  return out;
}

// Regular, one hard link, ours: the only kind of file beside a part file that a
// receiver trusts, since anything else may be a planted link into someone's data.
bool is_own_plain_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

}  // namespace

Result<std::filesystem::path> part_path_for(const std::filesystem::path& target) {
  const PathTail tail = path_tail(target.native());
  // A NUL would cut the part path short at every system call: ".bashrc\0x.tarlume-part"
  // names ".bashrc".
  if (!tail.name || has_nul(target.native())) return Error::msg("bad file name " + path_text(target));
  std::string out(tail.parent && !tail.parent->empty() ? *tail.parent : std::string_view("."));
  if (out.back() != '/') out += '/';
  out += '.';
  out += lossy_utf8(*tail.name);
  out += kPartSuffix;
  return std::filesystem::path(std::move(out));
}

std::filesystem::path resume_path_for(const std::filesystem::path& part) { return with_suffix(part, ".resume"); }

std::filesystem::path seed_path_for(const std::filesystem::path& part) { return with_suffix(part, ".seed"); }

void seed_file_remove(const std::filesystem::path& part) { (void)::unlink(seed_path_for(part).c_str()); }

uint64_t state_file_bound(uint64_t head_bytes, uint64_t items, uint64_t item_bytes) {
  if (head_bytes >= STATE_FILE_MAX_BYTES) return STATE_FILE_MAX_BYTES;
  if (item_bytes != 0 && items >= (STATE_FILE_MAX_BYTES - head_bytes) / item_bytes) return STATE_FILE_MAX_BYTES;
  return head_bytes + items * item_bytes;
}

namespace {

template <class Bytes>
Result<Bytes> read_side_file(const std::filesystem::path& path, uint64_t max_bytes, int dir = AT_FDCWD) {
  // Read-write although only read: opening for writing refuses a folder, and the file
  // is one that only its owner may write anyway.
  const UniqueFd fd(::openat(dir, path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Error::last_os();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::last_os();
  if (!is_own_plain_file(st)) return Error::msg("refusing to read a linked or foreign part file");
  const auto too_big = [max_bytes] {
    return Error::msg("refusing to read a state file of more than " + std::to_string(max_bytes) + " bytes");
  };
  // Before the buffer is sized from it: a sparse file costs nothing on disk, and a
  // planted one would cost all the memory.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_big();

  Bytes out;
  out.resize(std::max<size_t>(static_cast<size_t>(st.st_size), 8));
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (have > max_bytes) return too_big();
      out.resize(static_cast<size_t>(std::min<uint64_t>(uint64_t{out.size()} * 2, max_bytes + 1)));
    }
    const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > max_bytes) return too_big();
  out.resize(have);
  return out;
}

}  // namespace

Result<std::string> part_side_file_open(const std::filesystem::path& path, uint64_t max_bytes, int dir) {
  return read_side_file<std::string>(path, max_bytes, dir);
}

Result<std::vector<uint8_t>> part_side_file_bytes(const std::filesystem::path& path, uint64_t max_bytes) {
  return read_side_file<std::vector<uint8_t>>(path, max_bytes);
}

Status part_lock(int fd, const std::string& what) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Error::make<PartInUse>(what);
    if (errno != EINTR) return Error::last_os();
  }
  return {};
}

Result<OpenPartFile> part_file_open_existing(const std::filesystem::path& part, bool try_resume, PartLock lock, int dir) {
  const bool locking = lock == PartLock::kExclusive;
  if (try_resume || locking) {
    UniqueFd fd(::openat(dir, part.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && is_own_plain_file(st)) {
      if (locking) TL_TRY(part_lock(fd.get(), path_text(part)));
      if (try_resume) return OpenPartFile{std::move(fd), true};
      // Emptied under the lock: a new file in its place would be free for another
      // transfer to lock before this one could.
      while (::ftruncate(fd.get(), 0) != 0) {
        if (errno != EINTR) return Error::last_os();
      }
      if (::fchmod(fd.get(), 0600) != 0) return Error::last_os();
      return OpenPartFile{std::move(fd), false};
    }
  }
  TL_ASSIGN(UniqueFd fd, create_fresh_file(part, dir));
  if (locking) {
    // Another transfer may have opened the new file between its creation and this lock,
    // or put a file of its own in its place.
    TL_TRY(part_lock(fd.get(), path_text(part)));
    struct stat ours {};
    struct stat named {};
    if (::fstat(fd.get(), &ours) != 0 || ::fstatat(dir, part.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || ours.st_dev != named.st_dev ||
        ours.st_ino != named.st_ino) {
      return Error::make<PartInUse>(path_text(part));
    }
  }
  return OpenPartFile{std::move(fd), false};
}

std::optional<uint64_t> mtime_to_stamp(const Result<struct timespec>& mtime) {
  if (!mtime.ok()) return std::nullopt;
  const struct timespec& t = *mtime;
  if (t.tv_sec < 0 || t.tv_nsec < 0 || t.tv_nsec >= 1'000'000'000) return std::nullopt;
  uint64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(t.tv_sec), uint64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<uint64_t>(t.tv_nsec), &ns)) {
    return std::nullopt;
  }
  return ns;
}

std::optional<uint64_t> mtime_to_stamp(const struct statx_timestamp& mtime) {
  static_assert(sizeof(time_t) == sizeof(mtime.tv_sec), "statx seconds must fit a timespec");
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(mtime.tv_sec);
  t.tv_nsec = static_cast<long>(mtime.tv_nsec);
  return mtime_to_stamp(Result<struct timespec>(t));
}

}  // namespace tarlume
