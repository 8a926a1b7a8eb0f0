// The command table through dispatch_command in one process: where each of the 80
// names runs, exact matching of names, and the argument errors, which change and
// publish nothing.
#include "desktop/app/dispatch.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json_write.h"
#include "desktop/app/command_table.h"
#include "tests/desktop/app/command_fixture.h"
#include "tests/support/stderr_capture.h"

namespace tarlume {
namespace {

using test::CommandTest;

// Where the table of the page's commands says each runs: every other name runs on the
// main thread.
const std::set<std::string> kTaskNames = {
    "choose_folder", "choose_file", "choose_files", "choose_folders", "add_items", "remove_item", "clear_items",
    "choose_download_dir", "add_trusted_certificate", "pick_sync_folder"};
// A command in neither set is expected on the main thread, so one that moves to a task or to
// blocking work must be listed in the matching set. These 14 names and the 10 above make the 24
// that the placement test counts.
const std::set<std::string> kBlockingNames = {
    "check_update", "sync_inspect_pairing", "sync_redeem_pairing", "sync_list_remote_folders",
    "sync_preview_first_sync", "sync_set_folder_direction", "sync_sync_now", "sync_check_everything",
    "sync_activity_page", "sync_browse_remote", "sync_space", "sync_preview_space", "sync_remove_server",
    "sync_move_folder"};

// Arguments that decode for the command: each key with a value of its type.
std::string arguments_for(const CommandSpec& spec) {
  // The writer appends to this string, so it is complete only after the outer object is ended.
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // Keys come from the command's own table entry, so a command added to the table gets arguments
  // here without a change to the test.
  for (const ArgSpec& a : spec.args.span()) {
    w.key(a.key);
    switch (a.type) {
      case ArgType::Bool: w.value(false); break;
      case ArgType::U8:
      case ArgType::U32:
      case ArgType::U64:
      // One value serves all four integer types because 9 fits the narrowest, U8, and is not
      // negative.
      case ArgType::I64: w.value(uint64_t{9}); break;
      case ArgType::Text: w.value(std::string_view("no-such")); break;
      case ArgType::Object: w.begin_object().end_object(); break;
      case ArgType::U64List:
      case ArgType::I64List:
      case ArgType::TextList: w.begin_array().end_array(); break;
      // Null is enough for the optional types: the placement test needs arguments that decode, not
      // a body that succeeds.
      case ArgType::U64OrNull:
      case ArgType::I64OrNull:
      case ArgType::TextOrNull:
      case ArgType::ObjectOrNull: w.null(); break;
    }
  }
  w.end_object();
  return out;
}

// Calls each table entry but quit once and compares where its body ran with the two sets. The
// counts also catch a name in the sets that the table lacks, since the task count would then fall
// below 24.
TEST_F(CommandTest, EveryNameRunsWhereTheTableSays) {
  struct Seen {
    std::thread::id thread;
    TaskPlace place;
  };
  // Bodies run on the main thread and on the runtime's threads, so the map they write to needs a
  // lock of its own.
  std::mutex mu;
  std::map<std::string, Seen> seen;
  // The hook records the thread and place just before the body runs. It holds references to locals
  // of this test, which works because call() waits for the answer before the next command or the
  // end of the test.
  ctx_.before_body = [&](std::string_view name) {
    const std::lock_guard lock(mu);
    seen[std::string(name)] = {std::this_thread::get_id(), TaskRuntime::current_place()};
  };
  // check_update asks the product site: a loopback port where nothing listens.
  const test::ScopedEnv site("TARLUME_SITE_ORIGIN", "https://127.0.0.1:1");
  // quit would leave this process's loop; its placement is the exit test's.
  size_t main_count = 0, task_count = 0;
  // Each spec is counted before quit is skipped, so quit is one of the 56 main-thread names
  // although it is never called.
  for (const CommandSpec& spec : command_table()) {
    const std::string name(spec.name);
    if (kBlockingNames.contains(name) || kTaskNames.contains(name)) {
      ++task_count;
    } else {
      ++main_count;
    }
    if (name == "quit") continue;
    // Only an answer is required, not a successful one: many bodies must fail on an id such as 9
    // or a text such as "no-such".
    ASSERT_TRUE(call(name, arguments_for(spec)).has_value()) << name;
  }
  EXPECT_EQ(command_table().size(), 80u);
  EXPECT_EQ(main_count, 56u);
  EXPECT_EQ(task_count, 24u);
  const std::lock_guard lock(mu);
  // 80 names less quit. An argument error would answer without reaching the body and leave its
  // name out, so this also proves that the arguments decoded.
  EXPECT_EQ(seen.size(), 79u);
  for (const auto& [name, where] : seen) {
    if (kBlockingNames.contains(name)) {
      EXPECT_EQ(where.place, TaskPlace::Blocking) << name;
    } else if (kTaskNames.contains(name)) {
      EXPECT_EQ(where.place, TaskPlace::Task) << name;
    } else {
      EXPECT_EQ(where.thread, shell_.main_thread()) << name;
      // The main thread does not belong to the runtime, so its place is Other. The thread id is
      // checked as well, because Other alone would not tell which thread it was.
      EXPECT_EQ(where.place, TaskPlace::Other) << name;
    }
  }
}

// The update check's own sentence reaches the page; the feed's cases are its own tests.
TEST_F(CommandTest, CheckUpdateAnswersTheFeedsSentence) {
  const test::ScopedEnv site("TARLUME_SITE_ORIGIN", "https://127.0.0.1:1");
  const CommandReply answer = reply("check_update");
  EXPECT_FALSE(answer.ok);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // What follows the prefix depends on how the connection failed.
  EXPECT_EQ(answer.text.rfind("Could not check for updates: ", 0), 0U) << answer.text;
}

TEST_F(CommandTest, OnlyTheExactNameIsHandled) {
  // Each name misses by one thing: case, a space at either end, a cut, nothing at all, or a
  // trailing newline.
  for (const std::string name : {"Snapshot", "snapshot ", " snapshot", "snap", "", "SYNC_SNAPSHOT", "quit\n"}) {
    EXPECT_FALSE(call(name).has_value()) << '"' << name << '"';
  }
  EXPECT_EQ(published(), 0);
  // A lookup that trimmed its input would have run quit for the name with the newline, and the
  // exit would show here.
  EXPECT_TRUE(shell_.exits().empty());
  // The exact name works on the same fixture, so the refusals above come from the names alone.
  EXPECT_TRUE(call("snapshot").has_value());
}

TEST_F(CommandTest, LaterBodiesAndTheSyncNamesWaitForTheirParts) {
  EXPECT_EQ(reply("sync_snapshot"), (CommandReply{false, "open sync state"}));
  // Without an entry in `later`, pause decodes its arguments and then answers the not-ready
  // sentence.
  EXPECT_EQ(reply("pause", R"({"job":1})"), (CommandReply{false, std::string(kNotReadySentence)}));
  // An entry in `later` supplies the body from the next call on. Arguments are read by position in
  // the table, so u64(0) is "job", and 41 comes back as 42.
  ctx_.later["pause"] = [](CommandContext&, const Args& args) { return reply_number(args.u64(0) + 1); };
  EXPECT_EQ(reply("pause", R"({"job":41})"), reply_number(42));
}

TEST_F(CommandTest, AnArgumentErrorNamesCommandAndKeyAndChangesNothing) {
  {
    // The block ends the lock before settings() and the dispatched commands take it themselves.
    const std::lock_guard lock(state_->lock);
    state_->notice = "kept";
    state_->update = "kept too";
  }
  const Settings before = settings();
  struct Row {
    const char* command;
    const char* arguments;
    const char* key;   // the key the error names
    const char* what;  // a piece of what it says of the value, or "" for a missing key
  };
  // Several numbers lie just past their type: 256 for u8, 4294967296 for u32 and
  // 9223372036854775808 for i64. Others are negative, fractional, null or of another type.
  const Row rows[] = {
      {"start", R"({})", "offer", ""},
      {"start", R"({"offer":"1"})", "offer", "string"},
      {"dismiss", R"({"offer":1.5})", "offer", "floating point"},
      {"dismiss", R"({"offer":-1})", "offer", "-1"},
      {"dismiss", R"({"offer":null})", "offer", "null"},
      {"set_parallel", R"({"n":256})", "n", "u8"},
      {"set_parallel", R"({"n":-1})", "n", "-1"},
      {"set_lanes", R"({"lanes":"4"})", "lanes", "string"},
      {"set_speed_limit", R"({"mbps":4294967296})", "mbps", "u32"},
      {"set_start_at_login", R"({"on":1})", "on", "integer"},
      {"set_transport", R"({"transport":null})", "transport", "null"},
      {"save_server", R"({"host":"a","transport":"udp","lanes":300,"autoUpdate":true})", "lanes", "u8"},
      {"save_server", R"({"host":"a","transport":"udp","lanes":3})", "autoUpdate", ""},
      // The first failing key decides.
      {"remove_item", R"({"path":7})", "offer", ""},
      {"remove_item", R"({"offer":1})", "path", ""},
      {"add_items", R"({"offer":1,"paths":["a",2]})", "paths", "integer"},
      {"remove_jobs", R"({"jobs":[1,-2]})", "jobs", "-2"},
      {"start", R"([1])", "", "object"},
      {"sync_sync_now", R"({"serverId":null,"folderId":null,"allowBulkDeletes":true})", "serverId", "null"},
      {"sync_list_activity", R"({"limit":-1})", "limit", "-1"},
      {"sync_activity_page", R"({"serverId":"s","filter":null,"before":null})", "limit", ""},
      {"sync_activity_page", R"({"serverId":"s","filter":[],"before":null,"limit":5})", "filter", "sequence"},
      {"sync_resolve_problem", R"({"problemId":9223372036854775808,"action":"dismiss"})", "problemId", "i64"},
  };
  for (const Row& r : rows) {
    const CommandReply got = reply(r.command, r.arguments);
    EXPECT_FALSE(got.ok) << r.command << " " << r.arguments;
    EXPECT_NE(got.text.find(r.command), std::string::npos) << got.text;
    EXPECT_NE(got.text.find(r.key), std::string::npos) << got.text;
    // An empty piece is found in any text, so rows with "" check only the other parts.
    EXPECT_NE(got.text.find(r.what), std::string::npos) << got.text;
  }
  EXPECT_EQ(published(), 0);
  EXPECT_EQ(settings(), before);
  EXPECT_TRUE(shell_.autostart_calls().empty());
  // Taken last, since settings() above needs the same lock.
  const std::lock_guard lock(state_->lock);
  EXPECT_EQ(state_->notice, "kept");
  EXPECT_EQ(state_->update, "kept too");
}

TEST_F(CommandTest, NullIsNoneWhereTheTableAllowsIt) {
  // The second key is in turn null, given and left out, which should read as none, not none and
  // none. The second row also carries a key the command ignores.
  const std::string args[] = {
      R"({"serverId":"s","folderId":null,"allowBulkDeletes":true})",
      R"({"serverId":"s","folderId":"f","allowBulkDeletes":false,"unread":[1]})",
      R"({"serverId":"s","allowBulkDeletes":true})",
  };
  std::vector<bool> none;
  ctx_.later["sync_sync_now"] = [&none](CommandContext&, const Args& a) {
    // Position 1 is folderId. The vector needs no lock because each reply is awaited before the
    // next call starts.
    none.push_back(a.none(1));
    return reply_null();
  };
  for (const std::string& a : args) EXPECT_EQ(reply("sync_sync_now", a), reply_null());
  EXPECT_EQ(none, (std::vector<bool>{true, false, true}));
  // The activity list may leave out both keys; a page of it may set its limit to null
  // but not leave it out.
  ctx_.later["sync_list_activity"] = [](CommandContext&, const Args& a) { return reply_number(a.none(0) + a.none(1)); };
  // Position 3 is limit, after serverId, filter and before.
  ctx_.later["sync_activity_page"] = [](CommandContext&, const Args& a) { return reply_number(a.none(3)); };
  EXPECT_EQ(reply("sync_list_activity"), reply_number(2));
  EXPECT_EQ(reply("sync_list_activity", R"({"serverId":"s","limit":5})"), reply_number(0));
  EXPECT_EQ(reply("sync_activity_page", R"({"serverId":"s","filter":null,"before":null,"limit":null})"),
            reply_number(1));
  EXPECT_FALSE(reply("sync_activity_page", R"({"serverId":"s","filter":null,"before":null})").ok);
}

}  // namespace
}  // namespace tarlume
