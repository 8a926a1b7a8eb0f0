// The window and tray icon is the page's mark: its two arcs where the page draws them,
// in the page's colours, and nothing else.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "desktop/shell/window_config.h"

namespace tarlume {
namespace {

std::array<uint8_t, 4> pixel(int x, int y) {
  const uint8_t* p = &window_icon()[static_cast<size_t>((y * kIconSide + x) * 4)];
  return {p[0], p[1], p[2], p[3]};
}

TEST(WindowIconTest, IsThePagesMark) {
  const struct {
    const char* where;
    int x, y;
    std::array<uint8_t, 4> rgba;
  } cases[] = {
      {"top of the outer arc", 15, 9, {0x0e, 0x16, 0x24, 0xff}},
      {"left end of the outer arc", 4, 20, {0x0e, 0x16, 0x24, 0xff}},
      {"top of the inner arc", 15, 15, {0xe0, 0x8a, 0x12, 0xff}},
      {"between the arcs", 15, 12, {0, 0, 0, 0}},
      {"the centre below the arcs", 15, 27, {0, 0, 0, 0}},
      {"a corner", 0, 0, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(pixel(c.x, c.y), c.rgba) << c.where;
  // No colour the mark does not have (the earlier blue one, say).
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      const std::array<uint8_t, 4> p = pixel(x, y);
      if (p[3] == 0) continue;
      const bool dark = p[0] == 0x0e && p[1] == 0x16 && p[2] == 0x24;
      const bool orange = p[0] == 0xe0 && p[1] == 0x8a && p[2] == 0x12;
      EXPECT_TRUE(dark || orange) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace tarlume
