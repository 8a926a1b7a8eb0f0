/*
 * Checks that bytes become lower-case hex and back, with unreadable text answered by nullopt.
 */
#include "proto/hex.h"

#include <gtest/gtest.h>

namespace tarlume {
namespace {

TEST(HexTest, EncodesLowerCaseWithLeadingZeros) {
  const uint8_t bytes[] = {0x00, 0xab, 0x7f};
  EXPECT_EQ(hex_encode(bytes), "00ab7f");
  EXPECT_EQ(hex_encode({}), "");
}

TEST(HexTest, DecodesEitherCaseAndRefusesBadText) {
  EXPECT_EQ(hex_decode("00AB7f"), (std::vector<uint8_t>{0x00, 0xab, 0x7f}));
  EXPECT_EQ(hex_decode(""), std::vector<uint8_t>{});
  // Three digits leave half a byte over, so decoding fails rather than dropping one.
  EXPECT_EQ(hex_decode("abc"), std::nullopt);
  EXPECT_EQ(hex_decode("zz"), std::nullopt);
}

}  // namespace
}  // namespace tarlume
