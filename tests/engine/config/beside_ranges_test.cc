// The record a route beside a UDP receive shares with it: the front and back only ever
// move one way, and once closed no write of the route beside is let through.
#include "engine/config/beside_ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/thread.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

TEST(BesideRangesTest, FrontOnlyRisesAndBackOnlyFalls) {
  BesideRanges r;
  struct Step {
    uint64_t front_to;
    uint64_t back_to;
    uint64_t front;
    uint64_t back;
  };
  const Step steps[] = {
      {10, 500, 10, 500},
      {5, 600, 10, 500},   // neither goes back
      {10, 500, 10, 500},  // equal changes nothing
      {70, 20, 70, 20},
  };
  for (const Step& s : steps) {
    r.raise_front(s.front_to);
    r.lower_back(s.back_to);
    EXPECT_EQ(r.front.load(), s.front);
    EXPECT_EQ(r.back.load(), s.back);
  }
}

TEST(BesideRangesTest, CloseWaitsForTheWriteInFlightAndRefusesLaterOnes) {
  BesideRanges r;
  ASSERT_TRUE(r.begin_write());
  Result<Thread<void>> closer = spawn_thread("test-close", [&r] { r.close(); });
  ASSERT_TRUE(closer.ok());
  ASSERT_TRUE(test::wait_until([&] { return r.closed(); }));
  // The write that began before is still in flight: close cannot have returned.
  EXPECT_FALSE(closer->finished());
  EXPECT_FALSE(r.begin_write());
  r.end_write();
  EXPECT_TRUE(closer->join().ok());
  EXPECT_FALSE(r.begin_write());
  // Closing again finds nothing in flight.
  r.close();
}

TEST(BesideRangesTest, TakeLeavesTheListEmpty) {
  BesideRanges r;
  r.add(8, 10);
  r.add(4, 8);
  EXPECT_EQ(r.take(), (std::vector<ByteRange>{{8, 10}, {4, 8}}));
  EXPECT_TRUE(r.take().empty());
  EXPECT_EQ(r.back.load(), std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace tarlume
