// The replaced global operator new and delete behind AllocationCount, and the same
// counting for OpenSSL's allocations.
#include "tests/support/alloc_count.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace tarlume::test {
namespace {

// Constant-initialised, so reaching it allocates nothing and works before main.
thread_local uint64_t t_allocations = 0;

// Keeps the contract of the standard operator new: on failure it calls the installed new handler
// and tries again, until memory is found, the handler throws, or no handler is left and bad_alloc
// is thrown. The request is counted once, however many tries it takes.
void* allocate(size_t size) {
  ++t_allocations;
  // malloc(0) may return null, which the loop would take for a lack of memory.
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

// The same loop for over-aligned types.
void* allocate_aligned(size_t size, std::align_val_t align) {
  ++t_allocations;
  if (size == 0) size = 1;
  // posix_memalign, unlike aligned_alloc, takes any size; its blocks go back with free.
  const size_t alignment = std::max(static_cast<size_t>(align), sizeof(void*));
  for (;;) {
    void* p = nullptr;
    if (::posix_memalign(&p, alignment, size) == 0) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

// OpenSSL is C code and checks for null, so a failure is returned and not thrown. The unnamed
// parameters are the caller's file and line.
void* openssl_malloc(size_t size, const char*, int) {
  ++t_allocations;
  return std::malloc(size);
}
// Counts as an allocation even where the block could grow in place.
void* openssl_realloc(void* p, size_t size, const char*, int) {
  ++t_allocations;
  return std::realloc(p, size);
}
void openssl_free(void* p, const char*, int) { std::free(p); }

// OpenSSL takes new functions only before its first allocation, so this runs among the
// static initialisers, ahead of every test.
const bool g_openssl_counted =
    CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) == 1;

}  // namespace

// The tally is never reset; each count only remembers where it began. That is what lets them nest:
// starts of 5 and 7 with the tally at 10 give 5 and 3.
AllocationCount::AllocationCount() : start_(t_allocations) {}

uint64_t AllocationCount::count() const { return t_allocations - start_; }

bool counts_openssl() { return g_openssl_counted; }

}  // namespace tarlume::test

using tarlume::test::allocate;
using tarlume::test::allocate_aligned;

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new[](size_t size, std::align_val_t align) { return allocate_aligned(size, align); }

// The catch also stops what a new handler throws; an exception leaving a noexcept function would
// end the program.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
// The aligned request behaves as the plain one does: null instead of an exception.
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(size, align);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(size, align);
  } catch (...) {
    return nullptr;
  }
}

// Every form of delete can ignore size and alignment, since the blocks come from malloc or
// posix_memalign and free takes both, as well as null. A form left out would pair the library's
// own delete with these blocks.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
// The nothrow forms are called when a constructor throws inside a new (std::nothrow) expression.
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
