#include "desktop/shell/window_config.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tarlume {

namespace {

// The page's mark (index.html's brand): two upper half circles about (16, 21) on the
// 32-unit grid, radii 11 and 5.5, stroked 3.4 wide with round ends, the outer in the
// foreground colour and the inner in the arc colour of the light look. Each pixel is
// covered by how far its centre lies inside a stroke, so the edges are smooth.
constexpr double kMarkX = 16, kMarkY = 21, kHalfStroke = 1.7;
constexpr std::array<uint8_t, 3> kOuterColour{0x0e, 0x16, 0x24};
constexpr std::array<uint8_t, 3> kInnerColour{0xe0, 0x8a, 0x12};

// Distance from (x, y) to the upper half circle of radius `r` about the mark's centre.
double arc_distance(double x, double y, double r) {
  const double dx = x - kMarkX, dy = y - kMarkY;
  if (dy <= 0) return std::abs(std::sqrt(dx * dx + dy * dy) - r);
  const double ends = std::min(std::hypot(dx - r, dy), std::hypot(dx + r, dy));
  return ends;
}

WindowIcon draw_icon() {
  WindowIcon icon{};
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      const double cx = x + 0.5, cy = y + 0.5;
      const double outer = std::clamp(kHalfStroke + 0.5 - arc_distance(cx, cy, 11), 0.0, 1.0);
      const double inner = std::clamp(kHalfStroke + 0.5 - arc_distance(cx, cy, 5.5), 0.0, 1.0);
      if (outer == 0 && inner == 0) continue;
      const std::array<uint8_t, 3>& colour = inner > outer ? kInnerColour : kOuterColour;
      uint8_t* px = &icon[static_cast<size_t>((y * kIconSide + x) * 4)];
      px[0] = colour[0];
      px[1] = colour[1];
      px[2] = colour[2];
      px[3] = static_cast<uint8_t>(std::lround(std::max(outer, inner) * 255));
    }
  }
  return icon;
}

}  // namespace

const WindowIcon& window_icon() {
  static const WindowIcon icon = draw_icon();
  return icon;
}

AppContext build_context(std::span<const PageFile> page_files) {
  AppContext context;
  context.page_files = page_files;
  context.icon = &window_icon();
  return context;
}

}  // namespace tarlume
