// Holds the whole content of a file for reading: a large regular file mapped read-only,
// so that it is read without copying it into a buffer first; anything else read whole.
//
// A mapped file that someone shortens while it is mapped ends the process with SIGBUS
// at the first read past its new end. Use it only for files this program alone writes,
// in a folder of its own (0600 files it replaces by rename, which leaves a mapping of
// the old file whole).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarlume {

class MappedFile {
 public:
  // The content of `path`: mapped when it is a regular file of at least kMapFrom bytes,
  // else read whole (so an empty file, a /proc file or a small one work as with
  // read_whole_file). Fails with the system's error of opening, mapping or reading it
  // (ENOENT for a missing file). Thread: any.
  static Result<MappedFile> open(const char* path);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The bytes, valid while this owner lives.
  std::string_view text() const { return map_ != nullptr ? std::string_view(map_, size_) : std::string_view(read_); }
  // Whether the bytes are a mapping rather than a copy.
  bool mapped() const { return map_ != nullptr; }

  // Below this size a copy costs less than a mapping's set-up and tear-down.
  static constexpr size_t kMapFrom = 64 * 1024;

 private:
  void unmap();

  const char* map_ = nullptr;
  size_t size_ = 0;
  std::string read_;  // the content when it is not mapped
};

}  // namespace tarlume
