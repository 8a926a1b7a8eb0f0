// Counts the heap allocations of one thread, to show that a hot path makes none.
//
// Linking tests/support/alloc_count.cc into a test program replaces the global operator
// new and delete (every replaceable form) with ones that forward to malloc and free, so
// the sanitizers still check every block, and hands OpenSSL the same counting
// functions. Each thread keeps its own tally: work that other threads do while a count
// runs is not seen.
#pragma once

#include <cstdint>

namespace tarlume::test {

// The allocations of the constructing thread from construction on: operator new of
// any form, and OpenSSL's malloc and realloc once counts_openssl() holds. Counts nest.
// Thread: the one that made it, for its whole life.
class AllocationCount {
 public:
  AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  // Allocations since construction.
  uint64_t count() const;

 private:
  uint64_t start_;
};

// Whether OpenSSL took the counting functions: false when it had allocated before this
// program's static initialisers ran. Thread: any.
bool counts_openssl();

}  // namespace tarlume::test
