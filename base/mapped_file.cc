/*
 * Loads a file into one of two forms, a mapping or a string, and moves ownership so that each
 * mapping is unmapped once. A non-null map_ selects the mapped form; size_ has meaning only then.
 */
#include "base/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <utility>

#include "base/file_io.h"
#include "base/unique_fd.h"

namespace tarlume {

Result<MappedFile> MappedFile::open(const char* path) {
  MappedFile file;
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::last_os();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::last_os();
  // The lower bound also keeps a zero length from mmap, which rejects it.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= kMapFrom) {
    const auto size = static_cast<size_t>(st.st_size);
    // Populated at once: one call maps every page the page cache holds, where faults
    // would take them one by one as the reader reaches them.
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (at == MAP_FAILED) return Error::last_os();
    // The mapping stays valid after the descriptor is closed.
    file.map_ = static_cast<const char*>(at);
    file.size_ = size;
    return file;
  }
  TL_ASSIGN(file.read_, read_to_end(fd.get()));
  return file;
}

// Nulling the source's map_ keeps its destructor from unmapping pages now owned here.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)), size_(std::exchange(other.size_, 0)), read_(std::move(other.read_)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // Must come before map_ is overwritten, or the old mapping would leak.
    unmap();
    map_ = std::exchange(other.map_, nullptr);
    size_ = std::exchange(other.size_, 0);
    read_ = std::move(other.read_);
  }
  return *this;
}

MappedFile::~MappedFile() { unmap(); }

void MappedFile::unmap() {
  if (map_ != nullptr) ::munmap(const_cast<char*>(map_), size_);
  map_ = nullptr;
  size_ = 0;
}

}  // namespace tarlume
