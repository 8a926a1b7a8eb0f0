// Gives large byte buffers memory in transparent huge pages. In the virtual machines
// the engine runs on, the first touch of each fresh 4 KiB page costs about 4 s per GB
// (a fault the guest and the host both take), eighty times the copy it precedes; a
// 2 MiB page takes that fault once for 512 of them. The buffers that matter are made
// fresh by every transfer: the source's chunk buffers and the sink's 1 MiB write runs.
//
// Blocks of at least 1 MiB start on a 1 MiB boundary: two blocks of up to 1 MiB share
// one 2 MiB mapping (the write runs), larger ones get a mapping of their own starting
// on a 2 MiB boundary; smaller ones come from operator new. Nothing is kept: a mapping
// goes back to the system as soon as none of its blocks is in use, as free would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarlume {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;
// Blocks below this come from operator new.
inline constexpr size_t kHugeMinBytes = size_t{512} << 10;

// `bytes` of memory advised for huge pages (see above). Fails: std::bad_alloc when
// nothing can be mapped. Thread: any.
void* huge_allocate(size_t bytes);

// Gives back a block of huge_allocate(bytes) with the same `bytes`. Fails: never.
// Thread: any.
void huge_deallocate(void* block, size_t bytes) noexcept;

// Advises the whole 2 MiB pages within [block, block + bytes) for huge pages, for a
// large block that another allocator made (a std::vector's storage) and that is about
// to be filled: each of them then faults once, not 512 times. Fails: never (without
// transparent huge pages nothing changes). Thread: any.
void advise_huge_pages(void* block, size_t bytes) noexcept;

// Half-mappings waiting for their other half to be freed or taken (tests).
// Fails: never. Thread: any.
size_t huge_halves_free();

// A standard allocator over huge_allocate. It default-initialises: a vector through a
// custom allocator grows one element at a time, so a value-initialising resize of a
// byte vector is a byte loop, while this one writes nothing and resize then memcpy
// costs the copy alone. New bytes are whatever the memory held; a caller that needs
// zeros writes them.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  constexpr HugePageAllocator(const HugePageAllocator<U>& /*other*/) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(huge_allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { huge_deallocate(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const HugePageAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};

// A byte vector whose large storage lies in huge pages; growing it leaves the new bytes
// unwritten (see above).
using HugeBytes = std::vector<uint8_t, HugePageAllocator<uint8_t>>;

}  // namespace tarlume
