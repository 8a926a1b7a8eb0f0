// File helpers shared by the engine tests: payload bytes and their BLAKE3, whole-file
// reads and writes, bounded waits, small XFS images for cloning, and small tmpfs mounts
// that fill up.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/file_io.h"
#include "blake3.h"
#include "proto/hex.h"
#include "tests/support/scratch.h"
#include "tests/support/threads.h"

namespace tarlume::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr uint64_t KiB = 1024;
inline constexpr uint64_t MiB = 1024 * 1024;
inline constexpr uint64_t GiB = 1024 * MiB;

inline std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }


inline std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(n);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(rng());
  return out;
}

inline std::string b3_hex(std::span<const uint8_t> bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  std::array<uint8_t, 32> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return hex_encode(out);
}

inline void write_file(const fs::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.good()) ADD_FAILURE() << "cannot write " << path;
}

// The whole file, or none when it cannot be opened or read.
inline std::optional<std::string> read_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// The file at `path` as `parse` (text to a Result) makes it; none when the file is
// missing or does not parse.
template <class Parse>
auto parsed_file(const fs::path& path, Parse parse)
    -> std::optional<typename std::invoke_result_t<Parse, const std::string&>::value_type> {
  const std::optional<std::string> text = read_text(path);
  if (!text) return std::nullopt;
  auto parsed = parse(*text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

inline std::vector<uint8_t> read_file(const fs::path& path) {
  const std::optional<std::string> text = read_text(path);
  if (!text) return {};
  return std::vector<uint8_t>(text->begin(), text->end());
}

// A file of `size` pseudo-random bytes from `seed`, written in pieces of 8 MiB so that a
// gibibyte never sits in memory; false when it cannot be written.
inline bool write_random_file(const fs::path& path, uint64_t size, uint64_t seed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  constexpr uint64_t kPiece = 8 * MiB;
  bool ok = true;
  for (uint64_t at = 0; at < size && ok; at += kPiece) {
    const std::vector<uint8_t> piece = random_bytes(std::min(kPiece, size - at), seed + at);
    ok = pwrite_all(fd, piece, at).ok();
  }
  return ::close(fd) == 0 && ok;
}

// The oracle for a whole file: b3sum's hash of it, or none when b3sum cannot run.
inline std::optional<std::string> b3sum_file(const fs::path& path) {
  std::FILE* p = ::popen(("b3sum --no-names '" + path.string() + "' 2>/dev/null").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, p) != nullptr;
  const int status = ::pclose(p);
  if (!read || status != 0) return std::nullopt;
  std::string out(line);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline bool exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A folder "mnt" in a fresh scratch folder on `base` for a test's own mount: ok() once
// settled as made, error() says why not. The destructor unmounts it (see unmount)
// before the scratch folder goes.
class ScratchMount {
 public:
  explicit ScratchMount(const fs::path& base) : dir_(base), mount_(dir_ / "mnt") { fs::create_directory(mount_); }
  ~ScratchMount() { unmount(); }
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }
  const fs::path& path() const { return mount_; }

 protected:
  const ScratchDir& dir() const { return dir_; }
  // "" once the mount is made, else why it could not be.
  void settle(std::string why) {
    mounted_ = why.empty();
    error_ = std::move(why);
  }
  // Unmounts what was mounted, lazily when it is still busy; a second call does
  // nothing.
  void unmount() {
    if (!mounted_) return;
    if (::umount2(mount_.c_str(), 0) != 0) (void)::umount2(mount_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  ScratchDir dir_;
  fs::path mount_;
  bool mounted_ = false;
  std::string error_;
};

// A small XFS file system with reflink on a loop device, mounted at path(); everything is
// unmounted and detached again by the destructor. `error()` says why it could not be made
// (no mkfs.xfs, not root, no loop devices).
class ReflinkImage : public ScratchMount {
 public:
  // On disk, not tmpfs: a sparse image file costs next to nothing there.
  ReflinkImage() : ScratchMount(fs::temp_directory_path()), image_(dir() / "xfs.img") { settle(mount_image()); }
  ~ReflinkImage() {
    unmount();
    if (!loop_.empty()) (void)run("losetup -d '" + loop_ + "'");
  }

 private:
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

  // "" once mounted, else why not.
  std::string mount_image() {
    if (::geteuid() != 0) return "needs root to mount an image";
    if (!run("command -v mkfs.xfs")) return "mkfs.xfs is not installed";
    const std::string image = "'" + image_.string() + "'";
    if (!run("truncate -s 320M " + image) || !run("mkfs.xfs -q -m reflink=1 " + image)) return "mkfs.xfs failed";
    std::FILE* p = ::popen(("losetup --find --show " + image + " 2>/dev/null").c_str(), "r");
    if (p != nullptr) {
      char line[256] = {};
      if (std::fgets(line, sizeof line, p) != nullptr) loop_ = std::string(line);
      ::pclose(p);
    }
    while (!loop_.empty() && (loop_.back() == '\n' || loop_.back() == ' ')) loop_.pop_back();
    if (loop_.empty()) return "no loop device";
    if (!run("mount -t xfs '" + loop_ + "' '" + path().string() + "'")) return "mounting the XFS image failed";
    return "";
  }

  fs::path image_;
  std::string loop_;
};

// A tmpfs of `size` (as mount takes it: "1m") mounted at path(), so that writes into it
// run out of space; unmounted again by the destructor. `error()` says why it could not
// be mounted (not root, no permission to mount).
class SmallTmpfs : public ScratchMount {
 public:
  explicit SmallTmpfs(const std::string& size) : ScratchMount(ScratchDir::default_base()) {
    if (::geteuid() != 0) {
      settle("needs root to mount a tmpfs");
      return;
    }
    const std::string options = "size=" + size + ",mode=0755";
    const bool done = ::mount("tmpfs", path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    settle(done ? "" : std::string("mount failed: ") + std::strerror(errno));
  }

  // Gives the file system the new `size`, keeping what it holds, as a user who made
  // room would. Answers whether the remount succeeded.
  bool resize(const std::string& size) const {
    const std::string options = "size=" + size + ",mode=0755";
    return ::mount("tmpfs", path().c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }

  // Takes every page still free with the file "fill" in path(), so that the next write
  // that needs room fails with ENOSPC until fill_path() is removed. Answers whether the
  // file system ended up full.
  bool fill_up() const {
    const int fd = ::open(fill_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(64 * KiB, 'f');
    bool full = false;
    // Big steps first, then single pages; each loop ends at ENOSPC, or at its bound.
    for (const size_t step : {size_t{64 * KiB}, size_t{4 * KiB}}) {
      for (int i = 0; i < 1 << 16; ++i) {
        const ssize_t n = ::write(fd, block.data(), step);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          full = errno == ENOSPC;
          break;
        }
      }
    }
    ::close(fd);
    return full;
  }
  fs::path fill_path() const { return path() / "fill"; }
};

}  // namespace tarlume::test
