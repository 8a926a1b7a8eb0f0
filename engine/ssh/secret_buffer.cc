/*
 * Keeps a secret in private pages from construction to release, with one owner at a time. The
 * constructors map and lock the pages, append fills them up to the capacity, and release undoes it
 * all. A null data pointer marks a buffer without storage, which every move leaves behind and
 * release checks for.
 */
#include "engine/ssh/secret_buffer.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace tarlume {

namespace {

// Whole pages of their own: mlock and munlock work on pages, and an unlock of a page
// that another secret shared would leave that one swappable.
std::size_t mapped_size() {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t p = page > 0 ? static_cast<std::size_t>(page) : 4096;
  // Rounds the capacity up to whole pages: 4096 bytes take one 4096-byte page, and with 16384-byte
  // pages they take 16384.
  return (SecretBuffer::kCapacity + p - 1) / p * p;
}

}  // namespace

void wipe_bytes(std::span<uint8_t> bytes) {
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

SecretBuffer::SecretBuffer() {
  const std::size_t size = mapped_size();
  // Fresh anonymous pages are zero-filled.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  (void)::mlock(p, size);
  data_ = static_cast<uint8_t*>(p);
  mapped_ = size;
}

// Delegating maps the storage first; bytes past the capacity are dropped without a sign to the
// caller.
SecretBuffer::SecretBuffer(std::span<const uint8_t> bytes) : SecretBuffer() {
  (void)append(bytes);
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    // The old secret must be wiped and unmapped before its pointer is overwritten, or its pages
    // would leak with the secret in them.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

bool SecretBuffer::append(std::span<const uint8_t> bytes) {
  if (data_ == nullptr) return bytes.empty();
  // The size never exceeds the capacity, so the subtraction cannot wrap. With 4090 bytes held,
  // appending 10 copies 6 and answers false.
  const std::size_t n = std::min(bytes.size(), kCapacity - size_);
  if (n > 0) std::memcpy(data_ + size_, bytes.data(), n);
  size_ += n;
  return n == bytes.size();
}

void SecretBuffer::release() noexcept {
  if (data_ == nullptr) return;
  // Wiping comes before the unlock, since unlocked pages could reach swap with the secret still in
  // them.
  wipe_bytes({data_, mapped_});
  (void)::munlock(data_, mapped_);
  (void)::munmap(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

}  // namespace tarlume
