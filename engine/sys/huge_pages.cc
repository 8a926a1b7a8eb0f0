#include "engine/sys/huge_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <mutex>

namespace tarlume {
namespace {

constexpr size_t kHalfBytes = kHugePageBytes / 2;
constexpr size_t kPageBytes = 4096;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// `length` bytes (a multiple of the page size) starting on a 2 MiB boundary, advised
// for huge pages; null when nothing can be mapped.
void* map_aligned(size_t length) {
  const size_t over = length + kHugePageBytes;
  void* raw = ::mmap(nullptr, over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = round_up(start, kHugePageBytes);
  if (aligned > start) (void)::munmap(raw, aligned - start);
  const uintptr_t end = start + over;
  if (end > aligned + length) (void)::munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
  // Without transparent huge pages it stays a plain mapping.
  (void)::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

// Free halves of 2 MiB mappings whose other half is in use; the latest freed is
// handed out first, as its pages are the likeliest to be in the cache.
struct Halves {
  std::mutex mu;
  std::vector<uintptr_t> free;  // under mu
};

// Never destroyed: buffers kept by other statics go back here during the exit.
Halves& halves() {
  static Halves* const h = new Halves;
  return *h;
}

void* take_half() {
  Halves& h = halves();
  {
    const std::lock_guard lock(h.mu);
    if (!h.free.empty()) {
      const uintptr_t half = h.free.back();
      h.free.pop_back();
      return reinterpret_cast<void*>(half);
    }
  }
  void* block = map_aligned(kHugePageBytes);
  if (block == nullptr) return nullptr;
  const std::lock_guard lock(h.mu);
  h.free.push_back(reinterpret_cast<uintptr_t>(block) + kHalfBytes);
  return block;
}

void give_half(void* p) {
  const auto half = reinterpret_cast<uintptr_t>(p);
  const uintptr_t other = half ^ kHalfBytes;
  Halves& h = halves();
  {
    const std::lock_guard lock(h.mu);
    const auto it = std::find(h.free.begin(), h.free.end(), other);
    if (it == h.free.end()) {
      h.free.push_back(half);
      return;
    }
    h.free.erase(it);
  }
  (void)::munmap(reinterpret_cast<void*>(half & ~(kHugePageBytes - 1)), kHugePageBytes);
}

}  // namespace

void* huge_allocate(size_t bytes) {
  if (bytes < kHugeMinBytes) return ::operator new(bytes);
  void* p = bytes <= kHalfBytes ? take_half() : map_aligned(round_up(bytes, kPageBytes));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void huge_deallocate(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes < kHugeMinBytes) {
    ::operator delete(block);
  } else if (bytes <= kHalfBytes) {
    give_half(block);
  } else {
    (void)::munmap(block, round_up(bytes, kPageBytes));
  }
}

void advise_huge_pages(void* block, size_t bytes) noexcept {
  const auto start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = round_up(start, kHugePageBytes);
  const uintptr_t end = (start + bytes) & ~(kHugePageBytes - 1);
  if (first < end) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

size_t huge_halves_free() {
  Halves& h = halves();
  const std::lock_guard lock(h.mu);
  return h.free.size();
}

}  // namespace tarlume
