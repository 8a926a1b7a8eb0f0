// Sealing and opening allocate nothing per packet once a key is derived, and the
// allocation counter behind that claim sees every form of allocation it must.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <new>
#include <vector>

#include "base/thread.h"
#include "proto/crypto.h"
#include "proto/wire.h"
#include "tests/support/alloc_count.h"

namespace tarlume {
namespace {

using test::AllocationCount;

// Keeps the optimiser from dropping an allocation whose block nobody reads.
void escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

// An alignment of 64 is above what plain operator new promises on common platforms, so new Wide
// goes through the overloads that take std::align_val_t. Without such a type, the aligned cases
// below would only repeat the plain ones.
struct alignas(64) Wide {
  uint8_t bytes[64];
};

// Each case makes one block and frees it, so a count of 0 means a form slipped past the counter
// and 2 means one hook forwarded to another that counted again.
TEST(AllocationCountTest, CountsEveryFormOfAllocationOnce) {
  ASSERT_TRUE(test::counts_openssl()) << "OpenSSL allocated before the counter was installed";
  const struct {
    const char* name;
    std::function<void()> allocate;
  } cases[] = {
      {"new", [] { int* p = new int(1); escape(p); delete p; }},
      {"new[]", [] { int* p = new int[3]; escape(p); delete[] p; }},
      {"aligned new", [] { Wide* p = new Wide; escape(p); delete p; }},
      {"aligned new[]", [] { Wide* p = new Wide[2]; escape(p); delete[] p; }},
      {"nothrow new", [] { int* p = new (std::nothrow) int; escape(p); delete p; }},
      {"nothrow new[]", [] { int* p = new (std::nothrow) int[4]; escape(p); delete[] p; }},
      {"aligned nothrow new", [] { Wide* p = new (std::nothrow) Wide; escape(p); delete p; }},
      {"vector growth", [] { std::vector<uint8_t> v(100); escape(v.data()); }},
      {"OpenSSL malloc", [] { void* p = OPENSSL_malloc(40); escape(p); OPENSSL_free(p); }},
      {"OpenSSL realloc", [] {
         // With a null pointer, realloc behaves like malloc, which reaches the realloc hook with a
         // new block rather than a resized one.
         void* p = OPENSSL_realloc(nullptr, 40);
         escape(p);
         OPENSSL_free(p);
       }},
  };
  for (const auto& c : cases) {
    // The counter starts after the table is built and anew for each case, which keeps setup and
    // earlier cases out of the expected 1.
    AllocationCount counting;
    c.allocate();
    EXPECT_EQ(counting.count(), 1u) << c.name;
  }
}

// Two counters overlap in time on different threads. The inner one must see its own 1000
// allocations exactly, and the outer one must stay below 1000 although it spans the whole life of
// the thread.
TEST(AllocationCountTest, SeesOnlyTheCallingThread) {
  constexpr uint64_t kElsewhere = 1000;
  AllocationCount here;
  Result<Thread<uint64_t>> other = spawn_thread("tl-test-alloc", [] {
    AllocationCount there;
    for (uint64_t i = 0; i < kElsewhere; ++i) {
      int* p = new int(0);
      escape(p);
      delete p;
    }
    // The count is read on the thread that did the allocating and handed back as the thread's
    // result.
    return there.count();
  });
  ASSERT_TRUE(other.ok()) << other.error().text();
  Result<uint64_t> counted_there = other->join();
  ASSERT_TRUE(counted_there.ok());
  EXPECT_EQ(*counted_there, kElsewhere);
  // Starting and joining the thread allocates a little here, never the other's share.
  EXPECT_LT(here.count(), kElsewhere);
}

constexpr uint64_t kSecondEpoch = uint64_t{1} << kEpochShift;
constexpr uint64_t kPackets = 1000;
// Payload sizes the loop cycles through: empty, tiny, typical and jumbo datagrams.
constexpr std::array<size_t, 5> kPayloads = {0, 1, 1200, 1424, 8952};

// The bytes step by 0x11 and wrap through the cast: index 15 gives 0xff, index 16 gives 0x110,
// stored as 0x10.
Prk test_master() {
  Prk m{};
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(0x11 * i);
  return m;
}

TEST(EpochKeysAllocTest, SealAndOpenAllocateNothingOnceTheKeysAreDerived) {
  const struct {
    const char* name;
    std::vector<uint64_t> warm_up;  // packets that derive and keep the keys used below
    uint64_t first;
    bool reorder;  // swap neighbours, as a reordering link delivers them
  } cases[] = {
      {"within one epoch", {0}, 1, false},
      {"across a key change, reordered", {kSecondEpoch - 1000, kSecondEpoch}, kSecondEpoch - kPackets / 2, true},
  };
  ASSERT_TRUE(test::counts_openssl());
  const Prk master = test_master();
  // One buffer of the largest size serves every packet as a span, so the loop under test needs no
  // storage of its own.
  std::vector<uint8_t> buffer(kHeaderLen + kPayloads.back() + kTagLen);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EpochKeys sealer(master, Direction::ClientToServer);
    EpochKeys opener(master, Direction::ClientToServer);
    // Seals and opens in place and reports a plain bool, which leaves the gtest assertions outside
    // the counted loop.
    const auto round_trip = [&](uint64_t pn, size_t payload_len) {
      const std::span<uint8_t> packet(buffer.data(), kHeaderLen + payload_len + kTagLen);
      header_encode(PacketType::Data, 1, 7, pn, packet);
      // The fill is the low byte of the packet number, so neighbouring packets carry different
      // payloads and stale bytes from the previous one would be noticed.
      const uint8_t fill = static_cast<uint8_t>(pn);
      std::fill_n(packet.begin() + kHeaderLen, payload_len, fill);
      sealer.seal(pn, packet);
      const Result<size_t> opened = opener.open(pn, packet);
      return opened.ok() && *opened == payload_len &&
             std::all_of(packet.begin() + kHeaderLen, packet.end() - kTagLen,
                         [fill](uint8_t b) { return b == fill; });
    };
    // In the second case one packet falls in epoch 0 and one in epoch 1, so both keys exist before
    // counting starts.
    for (const uint64_t pn : c.warm_up) ASSERT_TRUE(round_trip(pn, kPayloads.back()));

    uint64_t failed = 0;
    AllocationCount counting;
    for (uint64_t i = 0; i < kPackets; ++i) {
      // XOR with 1 turns 0, 1, 2, 3 into 1, 0, 3, 2. In the second case the run starts 500 packets
      // before the new epoch, so i = 500 sends kSecondEpoch + 1 and i = 501 sends kSecondEpoch.
      const uint64_t pn = c.first + (c.reorder ? i ^ 1 : i);
      if (!round_trip(pn, kPayloads[i % kPayloads.size()])) ++failed;
    }
    // The count is taken before the checks, so nothing they allocate can enter it.
    const uint64_t allocations = counting.count();
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(allocations, 0u) << "over " << kPackets << " packets";
  }
}

TEST(EpochKeysAllocTest, ForgedPacketsOfTheNextEpochAllocateNothingAfterTheFirst) {
  ASSERT_TRUE(test::counts_openssl());
  const Prk master = test_master();
  EpochKeys sealer(master, Direction::ClientToServer);
  EpochKeys opener(master, Direction::ClientToServer);
  std::vector<uint8_t> packet(kHeaderLen + 1424 + kTagLen);
  const auto forge_and_open = [&](uint64_t pn) {
    header_encode(PacketType::Data, 1, 7, pn, packet);
    sealer.seal(pn, packet);
    // Flipping one bit of the last tag byte leaves the header and payload as sealed, so the opener
    // has to run the cipher before it can refuse the packet.
    packet.back() ^= 0x01;
    return opener.open(pn, packet).ok();
  };
  header_encode(PacketType::Data, 1, 7, 0, packet);
  sealer.seal(0, packet);
  // A genuine packet of epoch 0 comes first, which makes epoch 1 the next epoch when the forgeries
  // arrive.
  ASSERT_TRUE(opener.open(0, packet).ok());
  ASSERT_FALSE(forge_and_open(kSecondEpoch));  // derives the next epoch's key once

  uint64_t opened = 0;
  AllocationCount counting;
  // Counting starts at 1 because kSecondEpoch itself was spent on the forgery above.
  for (uint64_t i = 1; i <= kPackets; ++i) {
    if (forge_and_open(kSecondEpoch + i)) ++opened;
  }
  const uint64_t allocations = counting.count();
  EXPECT_EQ(opened, 0u);
  EXPECT_EQ(allocations, 0u) << "over " << kPackets << " forged packets";
}

}  // namespace
}  // namespace tarlume
