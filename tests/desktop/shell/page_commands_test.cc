// The bridge's commands through the command table, in one process with the commands'
// fake shell as the main loop: unknown names, the answer before an application state
// is registered, and main-thread and task commands once it is.
#include "desktop/shell/page_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop/app/job_commands.h"
#include "desktop/jobs/app_state.h"
#include "tests/desktop/app/fake_shell.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

class PageCommandsTest : public ::testing::Test {
 protected:
  void TearDown() override { join_released_threads(); }

  // Runs the command and the fake main loop until it is answered, once, on the main
  // thread; none when it never was.
  std::optional<CommandAnswer> run(const std::string& name, std::string_view arguments = "{}") {
    Result<json::Value> args = json::parse(arguments);
    EXPECT_TRUE(args.ok()) << arguments;
    auto answer = std::make_shared<std::optional<CommandAnswer>>();
    auto answers = std::make_shared<int>(0);
    const std::thread::id main = std::this_thread::get_id();
    commands_.run(name, args.ok() ? std::move(*args) : json::Value(), [answer, answers, main](CommandAnswer a) {
      EXPECT_EQ(std::this_thread::get_id(), main) << "answered off the main thread";
      ++*answers;
      *answer = std::move(a);
    });
    EXPECT_TRUE(shell_.run_until([&] { return answer->has_value(); })) << name << " never answered";
    EXPECT_EQ(*answers, 1) << name;
    return *answer;
  }

  std::shared_ptr<AppState> register_state() {
    auto state = make_app_state();
    state->config_dir = dir_.path() / "config";
    EXPECT_TRUE(managed_.manage(state));
    return state;
  }

  test::ScratchDir dir_;
  test::FakeShell shell_;
  ManagedState managed_;
  PageCommands commands_{shell_, managed_};
};

struct Want {
  bool ok;
  std::string text;
};

void expect_answer(const std::optional<CommandAnswer>& got, const Want& want) {
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ok, want.ok) << got->text;
  EXPECT_EQ(got->text, want.text);
}

TEST_F(PageCommandsTest, BeforeTheStateIsRegisteredTableCommandsWaitAndOthersAreUnknown) {
  const Want not_ready{false, std::string(kStateNotReady)};
  expect_answer(run("snapshot"), not_ready);
  expect_answer(run("set_parallel", R"({"n":2})"), not_ready);
  expect_answer(run("pick_sync_folder"), not_ready);
  expect_answer(run("no_such"), {false, "There is no command named no_such."});
  expect_answer(run("Snapshot"), {false, "There is no command named Snapshot."});

  // Registered later, as set-up does: the next command finds it.
  register_state();
  std::optional<CommandAnswer> snap = run("snapshot");
  ASSERT_TRUE(snap && snap->ok);
  EXPECT_NE(snap->text.find("\"settings\""), std::string::npos) << snap->text;
  expect_answer(run("no_such"), {false, "There is no command named no_such."});
}

TEST_F(PageCommandsTest, TableCommandsAnswerOnTheMainThreadWhereverTheyRun) {
  std::shared_ptr<AppState> state = register_state();
  // On the main thread: a setting changed and seen in the next snapshot.
  expect_answer(run("set_parallel", R"({"n":3})"), {true, "null"});
  {
    const std::lock_guard lock(state->lock);
    EXPECT_EQ(state->settings.parallel, 3);
  }
  std::optional<CommandAnswer> snap = run("snapshot");
  ASSERT_TRUE(snap && snap->ok);
  EXPECT_NE(snap->text.find("\"parallel\":3"), std::string::npos) << snap->text;

  // An argument of the wrong type: the decoder's sentence, and nothing changed.
  std::optional<CommandAnswer> bad = run("set_parallel", R"({"n":"4"})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_NE(bad->text.find("set_parallel"), std::string::npos) << bad->text;
  EXPECT_NE(bad->text.find("string"), std::string::npos) << bad->text;
  {
    const std::lock_guard lock(state->lock);
    EXPECT_EQ(state->settings.parallel, 3);
  }

  // A task: the picker runs on the runtime's thread, the answer comes back posted.
  shell_.answer_folder(dir_.path() / "picked");
  expect_answer(run("pick_sync_folder"), {true, "\"" + (dir_.path() / "picked").string() + "\""});
  expect_answer(run("pick_sync_folder"), {true, "null"});

  // The job commands are in the context: a job that is not there, not "not available".
  expect_answer(run("show_in_folder", R"({"job":99})"), {false, std::string(kJobGone)});
  EXPECT_TRUE(shell_.opened_list().empty());
}

}  // namespace
}  // namespace tarlume
