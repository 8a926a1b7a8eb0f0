// Holds the secrets typed or read for ssh (passwords, passphrases) in memory that is
// locked against swapping and wiped before it is given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <vector>

namespace tarlume {

// Overwrites `bytes` with zeros in a way the compiler cannot drop as a dead store.
// Fails: never. Thread: any.
void wipe_bytes(std::span<uint8_t> bytes);

// An allocator whose storage is wiped before it is freed, so that a vector of secret
// bytes leaves no copy behind when it grows or goes.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe_bytes({reinterpret_cast<uint8_t*>(p), n * sizeof(T)});
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Temporary secret bytes (a typed line, a file's contents): wiped whenever the storage
// is given back.
using WipedBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// One secret answer: a 4096-byte zero-filled buffer of its own pages, locked in memory
// (a failure to lock is ignored: the secret still works, it may only reach swap), and
// the answer's length in it. Releasing it zeroes every byte, unlocks and frees the
// pages. Move-only; a moved-from or released buffer is empty and holds no storage.
class SecretBuffer {
 public:
  static constexpr std::size_t kCapacity = 4096;

  // An empty answer with its storage. Throws std::bad_alloc when no pages can be had,
  // as any allocation does.
  SecretBuffer();
  // A copy of the first kCapacity bytes of `bytes`.
  explicit SecretBuffer(std::span<const uint8_t> bytes);
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { release(); }

  // The answer's bytes, 0..kCapacity of them.
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Appends as much of `bytes` as fits; false when some did not fit (what fitted stays).
  // Only on a buffer that was not released.
  bool append(std::span<const uint8_t> bytes);

  // A second buffer with the same answer.
  SecretBuffer copy() const { return SecretBuffer(bytes()); }

  // Zeroes, unlocks and frees the storage; the buffer is empty afterwards. Idempotent.
  void release() noexcept;

 private:
  uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // bytes of pages held, 0 once released
};

}  // namespace tarlume
