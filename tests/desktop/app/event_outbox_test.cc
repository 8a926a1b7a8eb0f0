// The page's events on their way: emit order kept, snapshots coalesced to the newest,
// and a snapshot older than one sent or waiting never sent after it, also when several
// threads publish at once.
#include "desktop/app/event_outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "desktop/app/state_view.h"
#include "desktop/app/window_handlers.h"
#include "tests/desktop/app/fake_window_host.h"
#include "tests/support/gate.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

std::vector<std::string> names(const EventOutbox::Batch& b) {
  std::vector<std::string> out;
  for (const auto& e : b.events) out.push_back(e.name + "=" + e.payload);
  return out;
}

TEST(EventOutboxTest, KeepsOrderAndCoalescesSnapshots) {
  EventOutbox box;
  EXPECT_TRUE(box.push("sync-state", "1"));   // wakes the main thread
  EXPECT_FALSE(box.push_state(1, "s1"));      // a wake is pending already
  EXPECT_FALSE(box.push("confirm-quit", "2"));
  EXPECT_FALSE(box.push_state(2, "s2"));
  EXPECT_FALSE(box.push("sync-progress", "3"));
  EventOutbox::Batch b = box.take();
  EXPECT_EQ(names(b), (std::vector<std::string>{"sync-state=1", "confirm-quit=2", "sync-progress=3"}));
  EXPECT_EQ(b.state, "s2");
  // Empty again: the next push wakes once more.
  b = box.take();
  EXPECT_TRUE(b.events.empty());
  EXPECT_FALSE(b.state);
  EXPECT_TRUE(box.push_state(3, "s3"));
  EXPECT_EQ(box.take().state, "s3");
}

TEST(EventOutboxTest, DropsSnapshotsOlderThanOneWaitingOrSent) {
  EventOutbox box;
  EXPECT_TRUE(box.push_state(5, "s5"));
  EXPECT_FALSE(box.push_state(3, "s3"));  // older than the one waiting
  EXPECT_FALSE(box.push_state(5, "again"));
  EXPECT_EQ(box.take().state, "s5");
  EXPECT_FALSE(box.push_state(4, "s4"));  // older than the one sent
  EXPECT_FALSE(box.take().state);
  EXPECT_TRUE(box.push_state(6, "s6"));
  EXPECT_EQ(box.take().state, "s6");
}


TEST(EventOutboxTest, PublishersAtOnceNeverLeaveAnOlderViewLast) {
  std::shared_ptr<AppState> state = make_app_state();
  EventOutbox box;
  struct Host final : WindowHost {
    EventOutbox* box;
    std::shared_ptr<AppState> app_state() override { return nullptr; }
    void show_main_window() override {}
    void hide_main_window() override {}
    void notify(std::string_view, std::string_view) override {}
    void emit(std::string_view, std::string) override {}
    void emit_state(uint64_t serial, std::string) override { (void)box->push_state(serial, std::to_string(serial)); }
    void set_all_sync_paused(bool) override {}
    bool exit(int) override { return true; }
    void end_process(int) override {}
  } host;
  host.box = &box;

  constexpr int kEach = 300;
  test::Gate gate;
  std::atomic<int> done{0};
  std::vector<Thread<void>> publishers;
  for (int t = 0; t < 2; ++t) {
    Result<Thread<void>> th = spawn_thread("tarlume-pub", [&] {
      gate.pass();
      for (int i = 0; i < kEach; ++i) emit_state(host, *state);
      done.fetch_add(1);
    });
    ASSERT_TRUE(th.ok());
    publishers.push_back(std::move(*th));
  }
  ASSERT_TRUE(gate.wait_arrived(2));
  gate.open();
  // The main thread delivers while they publish: what it sends only ever grows.
  std::vector<uint64_t> sent;
  for (int round = 0; round < 1'000'000 && done.load() < 2; ++round) {
    if (std::optional<std::string> s = box.take().state) sent.push_back(std::stoull(*s));
  }
  for (Thread<void>& th : publishers) ASSERT_TRUE(th.join().ok());
  if (std::optional<std::string> s = box.take().state) sent.push_back(std::stoull(*s));
  ASSERT_FALSE(sent.empty());
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_LT(sent[i - 1], sent[i]) << "at " << i;
  EXPECT_EQ(sent.back(), state->view_serial);  // the newest view was drawn last
}

}  // namespace
}  // namespace tarlume
