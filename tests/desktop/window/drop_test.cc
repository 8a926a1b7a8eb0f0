// Files dragged from another window onto the view, the pointer moved through XTest:
// the page gets enter with the absolute paths, over, and drop with the same paths; an
// address that is not a file is left out, and the page neither drops nor navigates.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/desktop/window/window_fixture.h"
#include "tests/desktop/window/xtest_pointer.h"

namespace tarlume {
namespace {

using test::Display;
using test::ScratchDir;
using test::WindowApp;

// Whether a window named `title` is mapped.
bool viewable(const std::string& display, const std::string& title) {
  Result<CapturedRun> tree = run_captured({"xwininfo", "-display", display, "-root", "-tree"});
  if (!tree.ok()) return false;
  std::istringstream lines(tree->out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"" + title + "\"") == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    Result<CapturedRun> info = run_captured({"xwininfo", "-display", display, "-id", id});
    if (info.ok() && info->out.find("Map State: IsViewable") != std::string::npos) return true;
  }
  return false;
}

TEST(DropTest, DraggedFilesReachThePageAsPaths) {
  Display display;
  if (display.name().empty()) GTEST_SKIP() << "Xvfb could not start";
  ScratchDir home;
  WindowApp app(display.name(), home, {{"TARLUME_TEST_START_PAGE", "probe/events.html"}});
  ASSERT_TRUE(app.started()) << app.failure();
  ASSERT_TRUE(app.lines().next_starting("ready"));
  ASSERT_EQ(app.lines().next_starting("probe "), R"(probe {"ready":true})");
  ASSERT_EQ(app.command(R"({"cmd":"test_show","args":{}})"), R"({"ok":true,"value":true})");
  ASSERT_TRUE(app.command(
      R"({"cmd":"test_drag_source","args":{"x":900,"y":0,"uris":["file:///tmp/a%20b.txt","https://example.invalid/x","file:///srv/folder"]}})"));
  bool shown = false;
  for (int i = 0; i < 400 && !shown; ++i) {
    shown = viewable(display.name(), "drag source") && viewable(display.name(), "Tarlume Desktop");
  }
  ASSERT_TRUE(shown);

  test::XPointer pointer(display.name());
  ASSERT_TRUE(pointer.ok());
  auto step = [&](int px, int py) {
    pointer.move(px, py);
    (void)app.command(R"({"cmd":"echo","args":{}})");  // the program's loop has seen it
  };
  step(1000, 100);
  pointer.button1(true);
  (void)app.command(R"({"cmd":"echo","args":{}})");
  for (int px = 990; px >= 400; px -= 30) step(px, 100 + (1000 - px) / 3);
  for (int i = 0; i < 3; ++i) step(400 + i * 5, 300);
  // The source sends the next position only once the view has answered the last, so on
  // a loaded machine the moves can all go by before the view's first answer: the button
  // comes up once the page has seen the drag move over it (bounded).
  json::Value report;
  auto read_report = [&] {
    if (!app.command(R"({"cmd":"test_report","args":{}})")) return false;
    std::optional<std::string> line = app.lines().next_starting("probe ");
    if (!line) return false;
    Result<json::Value> v = json::parse(line->substr(6));
    if (!v.ok()) return false;
    report = std::move(*v);
    return true;
  };
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(read_report());
    if (report.find("drags")->as_array()->size() >= 2) break;
    step(405 + i % 2 * 5, 300);
  }
  pointer.button1(false);

  // The drop comes through the program's loop: ask until it is there (bounded).
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(read_report());
    const json::Value::Array* drags = report.find("drags")->as_array();
    if (!drags->empty() && *drags->back().find("type") == json::Value("drop")) break;
  }
  const json::Value::Array& drags = *report.find("drags")->as_array();
  ASSERT_GE(drags.size(), 3u);
  const json::Value paths(json::Value::Array{"/tmp/a b.txt", "/srv/folder"});
  EXPECT_EQ(*drags.front().find("type"), json::Value("enter"));
  EXPECT_EQ(*drags.front().find("paths"), paths);
  EXPECT_EQ(*drags.back().find("type"), json::Value("drop"));
  EXPECT_EQ(*drags.back().find("paths"), paths);
  for (size_t i = 1; i + 1 < drags.size(); ++i) {
    EXPECT_EQ(*drags[i].find("type"), json::Value("over")) << i;
    EXPECT_EQ(drags[i].find("paths"), nullptr) << i;
  }
  EXPECT_EQ(report.find("pageDrops")->as_u64(), 0u);
  EXPECT_EQ(app.command(R"({"cmd":"test_refusals","args":{}})"), R"({"ok":true,"value":[]})");
  ASSERT_TRUE(app.command(R"({"cmd":"test_exit","args":{"code":0}})"));
  EXPECT_EQ(app.wait(), 0);
}

}  // namespace
}  // namespace tarlume
