// The pointer of an X display moved and pressed through XTest, as a user's hand would,
// kept apart from the tests so that Xlib's macros reach none of them.
#pragma once

#include <string>

namespace tarlume::test {

class XPointer {
 public:
  explicit XPointer(const std::string& display);
  ~XPointer();
  XPointer(const XPointer&) = delete;
  XPointer& operator=(const XPointer&) = delete;

  bool ok() const { return display_ != nullptr; }
  // Each waits until the X server has taken the event.
  void move(int x, int y);
  void button1(bool down);

 private:
  void* display_ = nullptr;  // ::Display*
};

}  // namespace tarlume::test
