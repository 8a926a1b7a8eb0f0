#include "desktop/shell/window_config.h"

#include <cmath>

namespace tarlume {

namespace {

WindowIcon draw_icon() {
  WindowIcon icon{};
  constexpr double kCentre = (kIconSide - 1) / 2.0;
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      const double dx = x - kCentre, dy = y - kCentre;
      const double r = std::sqrt(dx * dx + dy * dy);
      // Two rings open towards the lower right, as the mark's arcs.
      const bool open = dx > 0 && dy > 0;
      const bool outer = r >= 12.0 && r <= 15.5 && !open;
      const bool inner = r >= 5.5 && r <= 9.0 && !open;
      uint8_t* px = &icon[static_cast<size_t>((y * kIconSide + x) * 4)];
      if (outer || inner) {
        px[0] = 0x2f;
        px[1] = 0x6f;
        px[2] = 0xeb;
        px[3] = 0xff;
      }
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
