// The pace of the stream receiver's reads, scripted as takes at chosen times.
#include "engine/stream/read_pacer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tarlume {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kT0 = 1'000 * kSecond;

struct Take {
  uint64_t bytes;
  uint64_t rate;
  uint64_t at_ns;
  uint64_t wait_ns;
};

TEST(ReadPacerTest, WaitsKeepTheBytesTakenToTheRate) {
  const struct {
    const char* name;
    std::vector<Take> takes;
  } cases[] = {
      {"no limit", {{1'000'000, 0, kT0, 0}, {1'000'000, 0, kT0, 0}}},
      // The first take may use the burst a quiet start banks.
      {"one second's worth", {{1'000'000, 1'000'000, kT0, kSecond - READ_PACE_BURST_NS}}},
      // Taken at once after the wait: each further take costs its whole time.
      {"back to back",
       {{500'000, 1'000'000, kT0, kSecond / 2 - READ_PACE_BURST_NS},
        {500'000, 1'000'000, kT0 + kSecond / 2 - READ_PACE_BURST_NS, kSecond / 2}}},
      // A quiet second banks no more than the burst.
      {"after a quiet second",
       {{100'000, 1'000'000, kT0, 0}, {1'000'000, 1'000'000, kT0 + 2 * kSecond, kSecond - READ_PACE_BURST_NS}}},
      // The rate is read at every take; a lifted limit owes nothing afterwards.
      {"a rate that changes",
       {{1'000'000, 2'000'000, kT0, kSecond / 2 - READ_PACE_BURST_NS},
        {1'000'000, 0, kT0, 0},
        {1'000'000, 1'000'000, kT0, kSecond - READ_PACE_BURST_NS}}},
      {"a take too big to count", {{UINT64_MAX, 1, kT0, UINT64_MAX - kT0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadPacer pacer;
    for (const Take& t : c.takes) EXPECT_EQ(pacer.take(t.bytes, t.rate, t.at_ns), t.wait_ns) << t.at_ns;
  }
}

}  // namespace
}  // namespace tarlume
