/*
 * Feeds a table of texts to read_decimal_u64 and expects a value when the whole text is digits
 * that fit 64 bits, leading zeros included; empty text, signs, blanks, letters and overflow give
 * nullopt.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <optional>

namespace tarlume {
namespace {

TEST(DecimalTest, DigitsThatFitAndNothingElse) {
  const struct {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_decimal_u64(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
}  // namespace tarlume
