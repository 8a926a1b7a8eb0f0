#include "engine/sys/huge_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarlume {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// The VmFlags line of the mapping that holds `p`, from /proc/self/smaps; empty when
// no mapping holds it.
std::string vm_flags_at(const void* p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t lo = 0;
    uintptr_t hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = at >= lo && at < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

bool mapped(const void* p, size_t length) {
  return ::msync(const_cast<void*>(p), length, MS_ASYNC) == 0 || errno != ENOMEM;
}

TEST(HugePages, BlocksAreAlignedAdvisedAndUsable) {
  struct Case {
    size_t bytes;
    size_t alignment;
    bool advised;
  };
  const std::vector<Case> cases = {
      {100, alignof(std::max_align_t), false},
      {kHugeMinBytes - 1, alignof(std::max_align_t), false},
      {kHugeMinBytes, kMiB, true},
      {kMiB, kMiB, true},
      {kMiB + 1, kHugePageBytes, true},
      {736 * 8925, kHugePageBytes, true},  // a chunk of 9 kB blocks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto* p = static_cast<uint8_t*>(huge_allocate(c.bytes));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u);
    std::memset(p, 0x5a, c.bytes);
    EXPECT_EQ(p[c.bytes - 1], 0x5a);
    if (c.advised) {
      EXPECT_NE(vm_flags_at(p).find(" hg"), std::string::npos) << vm_flags_at(p);
    }
    huge_deallocate(p, c.bytes);
  }
}

TEST(HugePages, TwoRunsShareAMappingThatGoesWhenBothAreFree) {
  // Drain any half left by another test, so that the next two share a fresh mapping.
  std::vector<void*> held;
  while (huge_halves_free() > 0) held.push_back(huge_allocate(kMiB));
  void* a = huge_allocate(kMiB);
  void* b = huge_allocate(kMiB);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) ^ reinterpret_cast<uintptr_t>(b), kMiB);
  void* block = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(a) & ~(kHugePageBytes - 1));

  huge_deallocate(a, kMiB);
  EXPECT_TRUE(mapped(block, kHugePageBytes));
  // The half freed last is handed out first.
  EXPECT_EQ(huge_allocate(kMiB), a);
  huge_deallocate(b, kMiB);
  huge_deallocate(a, kMiB);
  EXPECT_FALSE(mapped(block, kHugePageBytes));
  for (void* p : held) huge_deallocate(p, kMiB);
  EXPECT_EQ(huge_halves_free(), 0u);
}

TEST(HugePages, AVectorKeepsItsRunWithinOneBlock) {
  HugeBytes run;
  run.reserve(kMiB);
  const uint8_t* start = run.data();
  const std::vector<uint8_t> block(8925, 7);
  while (run.size() + block.size() <= kMiB) run.insert(run.end(), block.begin(), block.end());
  EXPECT_EQ(run.data(), start);
  EXPECT_EQ(run.back(), 7);
  run.clear();
  EXPECT_EQ(run.capacity(), kMiB);
}

// Only the whole 2 MiB pages inside a block that another allocator made are advised:
// the pages around them stay as they were, and so does a block holding no whole one.
TEST(HugePages, AdvisesOnlyTheWholeHugePagesOfAForeignBlock) {
  constexpr size_t kSpan = 7 * kHugePageBytes;
  void* raw = ::mmap(nullptr, kSpan, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(raw, MAP_FAILED);
  const auto base = reinterpret_cast<uintptr_t>(raw);
  auto* const page = reinterpret_cast<uint8_t*>((base + 4096 + kHugePageBytes - 1) & ~(kHugePageBytes - 1));
  std::memset(page, 0x5a, 4 * kHugePageBytes);
  advise_huge_pages(page - 4096, 2 * kHugePageBytes + 8192);
  advise_huge_pages(page + 3 * kHugePageBytes + 4096, kHugePageBytes);
  struct Case {
    const uint8_t* at;
    bool advised;
  };
  for (const Case& c : {Case{page - 4096, false}, Case{page, true}, Case{page + 2 * kHugePageBytes - 1, true},
                        Case{page + 2 * kHugePageBytes, false}, Case{page + 3 * kHugePageBytes + 4096, false}}) {
    const std::string flags = vm_flags_at(c.at);
    EXPECT_EQ(flags.find(" hg") != std::string::npos, c.advised) << c.at - page << ": " << flags;
  }
  EXPECT_EQ(page[2 * kHugePageBytes - 1], 0x5a);
  EXPECT_EQ(page[4 * kHugePageBytes - 1], 0x5a);
  ::munmap(raw, kSpan);
}

}  // namespace
}  // namespace tarlume
