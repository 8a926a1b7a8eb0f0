// The commands' shell on GLib's default main context, without a display: posted work
// runs on the loop in order, never inside the post, and the opener reports the
// desktop's reason.
#include "desktop/shell/gtk_command_shell.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread.h"

namespace tarlume {
namespace {

// Turns the default main context until `done` holds, a bounded number of times, never
// waiting in it: every post has been made before.
template <class Done>
bool turn_until(Done done) {
  for (int i = 0; i < 100'000 && !done(); ++i) g_main_context_iteration(nullptr, FALSE);
  return done();
}

TEST(GtkCommandShellTest, PostedWorkRunsOnTheLoopInOrderNeverInsideThePost) {
  GtkCommandShell shell;
  std::mutex mu;
  std::vector<std::string> ran;
  auto note = [&](std::string what) {
    return [&mu, &ran, what] {
      const std::lock_guard lock(mu);
      ran.push_back(what);
    };
  };
  auto count = [&] {
    const std::lock_guard lock(mu);
    return ran.size();
  };
  // From the loop's own thread: not at once, but at the loop's next turn.
  shell.post(note("here 1"));
  shell.post(note("here 2"));
  EXPECT_EQ(count(), 0u);
  // From another thread, in its order.
  auto t = spawn_thread("tarlume-poster", [&] {
    shell.post(note("there 1"));
    shell.post(note("there 2"));
  });
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->join().ok());
  ASSERT_TRUE(turn_until([&] { return count() == 4; }));
  const std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"here 1", "here 2", "there 1", "there 2"}));
}

TEST(GtkCommandShellTest, TheOpenerGivesTheDesktopsReason) {
  GtkCommandShell shell;
  const Status opened = shell.open_address("tarlume-no-such-scheme:nothing");
  ASSERT_FALSE(opened.ok());
  EXPECT_FALSE(opened.error().text().empty());
}

}  // namespace
}  // namespace tarlume
