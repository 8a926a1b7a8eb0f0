/*
 * Takes a four-slot ring through a wrap and a growth, and checks that indexing, both ends and the
 * pops agree on the order from oldest to newest.
 */
#include "base/ring.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarlume {
namespace {

std::vector<int> contents(const Ring<int>& r) {
  std::vector<int> out;
  for (size_t i = 0; i < r.size(); ++i) out.push_back(r[i]);
  return out;
}

TEST(RingTest, IndexesOldestFirstAcrossTheWrapAndGrowth) {
  Ring<int> r(4);
  for (int i = 1; i <= 4; ++i) r.push_back(i);
  EXPECT_EQ(r.pop_front(), 1);
  EXPECT_EQ(r.pop_front(), 2);
  r.push_back(5);
  r.push_back(6);  // wraps inside the four slots
  EXPECT_EQ(contents(r), (std::vector<int>{3, 4, 5, 6}));
  r.push_back(7);  // grows from a wrapped state
  EXPECT_EQ(contents(r), (std::vector<int>{3, 4, 5, 6, 7}));
  r.front() = 30;
  // The newest element is 7, so taking 10 off in place leaves the -3 that back and pop_back must
  // both see.
  r.back() -= 10;
  EXPECT_EQ(r.front(), 30);
  EXPECT_EQ(r.back(), -3);
  EXPECT_EQ(r.pop_back(), -3);
  EXPECT_EQ(contents(r), (std::vector<int>{30, 4, 5, 6}));
}

}  // namespace
}  // namespace tarlume
