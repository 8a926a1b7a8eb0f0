// File helpers shared by the engine tests: payload bytes and their BLAKE3, whole-file
// reads and writes, bounded waits, and small XFS images for cloning.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <thread>
#include <vector>

#include "blake3.h"
#include "proto/hex.h"
#include "tests/support/scratch.h"

namespace tarlume::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr uint64_t KiB = 1024;
inline constexpr uint64_t MiB = 1024 * 1024;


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

inline std::vector<uint8_t> read_file(const fs::path& path) {
  const std::optional<std::string> text = read_text(path);
  if (!text) return {};
  return std::vector<uint8_t>(text->begin(), text->end());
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

// `cond` until it holds, for at most `limit`.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}


// A small XFS file system with reflink on a loop device, mounted at path(); everything is
// unmounted and detached again by the destructor. `error()` says why it could not be made
// (no mkfs.xfs, not root, no loop devices).
class ReflinkImage {
 public:
  ReflinkImage() {
    if (::geteuid() != 0) {
      error_ = "needs root to mount an image";
      return;
    }
    if (std::system("command -v mkfs.xfs >/dev/null 2>&1") != 0) {
      error_ = "mkfs.xfs is not installed";
      return;
    }
    // On disk, not tmpfs: a sparse image file costs next to nothing there.
    dir_ = std::make_unique<ScratchDir>(fs::temp_directory_path());
    image_ = dir_->path() / "xfs.img";
    mount_ = dir_->path() / "mnt";
    fs::create_directory(mount_);
    if (!run("truncate -s 320M '" + image_.string() + "'") ||
        !run("mkfs.xfs -q -m reflink=1 '" + image_.string() + "'")) {
      error_ = "mkfs.xfs failed";
      return;
    }
    std::FILE* p = ::popen(("losetup --find --show '" + image_.string() + "' 2>/dev/null").c_str(), "r");
    if (p != nullptr) {
      char line[256] = {};
      if (std::fgets(line, sizeof line, p) != nullptr) loop_ = std::string(line);
      ::pclose(p);
    }
    while (!loop_.empty() && (loop_.back() == '\n' || loop_.back() == ' ')) loop_.pop_back();
    if (loop_.empty()) {
      error_ = "no loop device";
      return;
    }
    if (!run("mount -t xfs '" + loop_ + "' '" + mount_.string() + "'")) {
      error_ = "mounting the XFS image failed";
      return;
    }
    mounted_ = true;
  }
  ~ReflinkImage() {
    if (mounted_) (void)run("umount '" + mount_.string() + "'");
    if (!loop_.empty()) (void)run("losetup -d '" + loop_ + "'");
  }
  ReflinkImage(const ReflinkImage&) = delete;
  ReflinkImage& operator=(const ReflinkImage&) = delete;

  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }
  const fs::path& path() const { return mount_; }

 private:
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

  std::unique_ptr<ScratchDir> dir_;
  fs::path image_;
  fs::path mount_;
  std::string loop_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace tarlume::test
