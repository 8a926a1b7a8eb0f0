// The tray's choices and clicks, the quit question, the close with its one-time notice
// and the snapshot sent to the page, against a recording window side.
#include "desktop/app/window_handlers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/app/state_view.h"
#include "desktop/store/settings.h"
#include "tests/desktop/app/fake_window_host.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

using Steps = std::vector<std::string>;
using test::FakeWindowHost;
using J = JobState;

// Makes one job per given state, in that order, with ids taken from the state's own counter as for
// real jobs. Nothing but the id and the state is set, which is all that the quit question and the
// snapshot tests need.
std::shared_ptr<AppState> state_with(const std::vector<JobState>& states) {
  std::shared_ptr<AppState> state = make_app_state();
  for (const JobState s : states) {
    Job job;
    job.id = state->next_id++;
    job.driven.state = s;
    state->jobs.push_back(std::move(job));
  }
  return state;
}

TEST(WindowHandlersTest, TrayMenuIdsAreComparedWholeAndCaseSensitively) {
  struct Case {
    std::string id;
    Steps steps;
  };
  const Case cases[] = {
      {"open", {"show"}},
      {"pause_all", {"sync paused"}},
      {"resume_all", {"sync resumed"}},
      {"quit", {"exit 0"}},  // nothing runs or waits
      {"Open", {}},
      {"QUIT", {}},
      {"open ", {}},
      {"pause", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    FakeWindowHost host;
    // The host starts with an empty record in each case, so steps cannot carry over, and with no
    // jobs, so that "quit" leads straight to the exit.
    host.state = state_with({});
    handle_tray_menu(host, c.id);
    EXPECT_EQ(host.steps(), c.steps) << "id \"" << c.id << "\"";
  }
  // The labels, in the menu's order.
  std::vector<std::string_view> labels;
  for (const TrayItem& item : kTrayItems) labels.push_back(item.label);
  EXPECT_EQ(labels, (std::vector<std::string_view>{"Open Tarlume Desktop", "Pause all syncing", "Resume all syncing",
                                                   "Quit Tarlume Desktop"}));
}

// The kind, the button and the state must all match. The first case is the only one that shows the
// window; each of the others changes one part of it, so a check that left a part out would fail
// here.
TEST(WindowHandlersTest, OnlyALeftClickReleasedShowsTheWindow) {
  using K = TrayEvent::Kind;
  using B = TrayEvent::Button;
  using S = TrayEvent::State;
  struct Case {
    TrayEvent event;
    bool shows;
  };
  const Case cases[] = {
      {{K::Click, B::Left, S::Up}, true},     {{K::Click, B::Left, S::Down}, false},
      {{K::DoubleClick, B::Left, S::Up}, false}, {{K::Click, B::Right, S::Up}, false},
      {{K::Click, B::Middle, S::Up}, false},  {{K::Enter, B::Left, S::Up}, false},
      {{K::Move, B::Left, S::Up}, false},     {{K::Leave, B::Left, S::Up}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    FakeWindowHost host;
    handle_tray_click(host, cases[i].event);
    EXPECT_EQ(host.steps(), cases[i].shows ? Steps{"show"} : Steps{}) << "case " << i;
  }
}

// Queued and running jobs count together. In the fourth case that is Running and Queued, so 2 of
// the 4 jobs; Paused, Failed, Done and Cancelled do not count. The window is shown before the
// question is sent, as it may be hidden when the tray asks to quit.
TEST(WindowHandlersTest, QuitAsksOnlyWhileTransfersRunOrWait) {
  struct Case {
    std::vector<J> jobs;
    Steps steps;
  };
  const Case cases[] = {
      {{}, {"exit 0"}},
      {{J::Queued, J::Queued}, {"show", "emit confirm-quit 2"}},
      {{J::Paused, J::Failed, J::Done, J::Cancelled}, {"exit 0"}},
      {{J::Running, J::Done, J::Queued, J::Paused}, {"show", "emit confirm-quit 2"}},
      {{J::Running}, {"show", "emit confirm-quit 1"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    FakeWindowHost host;
    host.state = state_with(cases[i].jobs);
    request_quit(host);
    EXPECT_EQ(host.steps(), cases[i].steps) << "case " << i;
  }
  // Before set-up there is nothing to ask about.
  FakeWindowHost early;
  request_quit(early);
  EXPECT_EQ(early.steps(), Steps{"exit 0"});
  // A loop that cannot take the exit: the process ends itself.
  FakeWindowHost stuck;
  // The normal exit is tried first and appears in the record; only its refusal leads to the second
  // step, with the same exit code 0.
  stuck.refuse_exit = true;
  request_quit(stuck);
  EXPECT_EQ(stuck.steps(), (Steps{"exit 0", "end process 0"}));
}

// The record's form of the notice, put together from the real title and body, so a change of
// wording does not break the tests below.
const std::string kNotice = "notify " + std::string(kCloseNoticeTitle) + " | " + std::string(kCloseNoticeBody);

// The flag has two lives: in the state's settings it stops the second notice of this run, and in
// the settings file it stops the notice of the next run.
TEST(WindowHandlersTest, FirstCloseHidesWithTheNoticeAndRemembersItAcrossRestarts) {
  test::ScratchDir dir;
  // The folder is not made here, so the save has to make it.
  const auto config = dir.path() / "config";
  {
    FakeWindowHost host;
    host.state = state_with({J::Running});
    host.state->config_dir = config;
    handle_window_close(host);
    handle_window_close(host);
    EXPECT_EQ(host.steps(), (Steps{"hide", kNotice, "hide"}));
    EXPECT_TRUE(host.state->settings.close_notice_shown);
  }
  EXPECT_TRUE(load_settings(config).close_notice_shown);
  // The next run reads the flag back: no notice.
  FakeWindowHost again;
  // A fresh state with the settings loaded from disk stands for a restart; the only thing it
  // shares with the first run is the file.
  again.state = make_app_state();
  again.state->config_dir = config;
  again.state->settings = load_settings(config);
  handle_window_close(again);
  EXPECT_EQ(again.steps(), Steps{"hide"});
  // Before set-up the window only hides.
  FakeWindowHost early;
  handle_window_close(early);
  EXPECT_EQ(early.steps(), Steps{"hide"});
}

TEST(WindowHandlersTest, AFailedSaveStillShowsTheNoticeOnlyOnceThisRun) {
  test::ScratchDir dir;
  // A plain file takes the place of a parent folder, so the settings folder below it cannot be
  // made and the save fails, whatever rights the test runs with.
  std::ofstream(dir.path() / "file") << "x";
  FakeWindowHost host;
  host.state = make_app_state();
  host.state->config_dir = dir.path() / "file" / "config";  // cannot be made
  handle_window_close(host);
  handle_window_close(host);
  // The second close shows no notice although nothing reached the disk, so the flag must be set in
  // memory even when the save fails.
  EXPECT_EQ(host.steps(), (Steps{"hide", kNotice, "hide"}));
}

TEST(WindowHandlersTest, EmitStateSendsTheNumberedSnapshotOrNothing) {
  std::shared_ptr<AppState> state = state_with({J::Done});
  FakeWindowHost host;
  emit_state(host, *state);
  emit_state(host, *state);
  const auto sent = host.states();
  ASSERT_EQ(sent.size(), 2u);
  // Both snapshots are sent though nothing changed between them, and the serial still rises, so a
  // receiver can tell the newer from the older.
  EXPECT_LT(sent[0].serial, sent[1].serial);
  Result<json::Value> parsed = json::parse(sent[1].payload);
  ASSERT_TRUE(parsed.ok()) << sent[1].payload;
  ASSERT_NE(parsed->find("jobs"), nullptr);
  EXPECT_EQ(parsed->find("jobs")->as_array()->size(), 1u);
  // A view that cannot be written is not sent.
  {
    const std::lock_guard lock(state->lock);
    // These two bytes are not valid UTF-8, so the path cannot be written as JSON text. The guard's
    // block ends before emit_state, which has to read the same state.
    state->jobs[0].local = std::string("/tmp/\xff\xfe");
  }
  emit_state(host, *state);
  // Still the two from before: the failed view sends nothing, not an empty or partial payload.
  EXPECT_EQ(host.states().size(), 2u);
}

}  // namespace
}  // namespace tarlume
