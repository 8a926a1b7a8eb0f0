/*
 * Fakes pointer motion and button events over its own X connection, opened by the constructor and
 * closed by the destructor; ok() must hold before move or button1, whose coordinates are on the
 * pointer's current screen.
 */
#include "tests/desktop/window/xtest_pointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tarlume::test {

XPointer::XPointer(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

XPointer::~XPointer() {
  if (display_ != nullptr) XCloseDisplay(static_cast<::Display*>(display_));
}

void XPointer::move(int x, int y) {
  auto* d = static_cast<::Display*>(display_);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
}

void XPointer::button1(bool down) {
  auto* d = static_cast<::Display*>(display_);
  XTestFakeButtonEvent(d, 1, down ? True : False, CurrentTime);
  XSync(d, False);
}

}  // namespace tarlume::test
