/*
 * Wraps the POSIX read, write and fsync calls in loops that go on after EINTR, and reads whole
 * files into strings. The three exact transfers shrink their span by what each call moved until it
 * is empty, so an empty span succeeds without a system call. read_small_file and read_whole_file
 * both end in read_to_end, and file_creation_mask parses what read_small_file gives it.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/unique_fd.h"

namespace tarlume {

Status pread_exact(int fd, std::span<uint8_t> buf, uint64_t offset) {
  while (!buf.empty()) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    if (n == 0) return Error::os(EIO, "failed to fill whole buffer");
    buf = buf.subspan(static_cast<size_t>(n));
    // Offset and span move together: after 4 of 10 bytes at offset 100, the next call asks for 6
    // bytes at 104.
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Status pwrite_all(int fd, std::span<const uint8_t> buf, uint64_t offset) {
  while (!buf.empty()) {
    const ssize_t n = ::pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    if (n == 0) return Error::os(EIO, "failed to write whole buffer");
    buf = buf.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Status write_all(int fd, std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    const ssize_t n = ::write(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    if (n == 0) return Error::os(EIO, "failed to write whole buffer");
    buf = buf.subspan(static_cast<size_t>(n));
  }
  return {};
}

std::optional<std::string> read_small_file(const char* path) {
  Result<std::string> text = read_whole_file(path);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

Result<std::string> read_whole_file(const char* path) {
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::last_os();
  return read_to_end(fd.get());
}

Result<std::string> read_to_end(int fd) {
  // Read straight into the text, sized from the file's size when it has one: growing it
  // by appends copies a large file several times over.
  struct stat st {};
  size_t room = 16384;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    room = static_cast<size_t>(st.st_size) + 1;  // one byte over: the end is seen without growing
  }
  std::string text(room, '\0');
  size_t used = 0;
  for (;;) {
    // The size from fstat is only a starting guess. A file that grew, or one that reports 0, is
    // still read to its end by doubling the buffer: 16384, then 32768 and so on.
    if (used == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    if (n == 0) {
      // Cuts off the zero bytes that were room and not content.
      text.resize(used);
      return text;
    }
    used += static_cast<size_t>(n);
  }
}

Status fsync_retry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Error::last_os();
  }
  return {};
}

mode_t file_creation_mask() {
  if (const std::optional<std::string> status = read_small_file("/proc/self/status")) {
    const size_t at = status->find("\nUmask:");
    if (at != std::string::npos) {
      unsigned mask = 0;
      // 7 is the length of "\nUmask:", so the scan starts at the blanks before the octal digits;
      // "0022" gives 022.
      if (::sscanf(status->c_str() + at + 7, "%o", &mask) == 1) return static_cast<mode_t>(mask & 0777);
    }
  }
  // Without that line the mask can be read only by setting one, so it is 022 until the next call
  // puts the old one back.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

}  // namespace tarlume
