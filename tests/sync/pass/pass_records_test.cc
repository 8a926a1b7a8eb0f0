// The pass records: joining server paths, a local file's facts without following links,
// the settle edges, and the change guard against the in-memory server on a fake clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "sync/pass/pass_records.h"
#include "tests/support/fake_clock.h"
#include "tests/support/memory_remote.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

using std::chrono::seconds;
using test::FakeClock;
using test::MemoryRemote;
using test::RemoteCall;
using test::ScratchDir;

// Checks join_remote_path, local_file_stat and the settle predicates on fixed cases and scratch
// files, then RemoteChangeGuard. The guard tests share one fixture: the server's folder is created
// first, the sequence number it returns becomes the guard's starting cursor, and time moves only
// when a test advances the fake clock. Questions go through touched(), which lets the guard ask
// the server for changes and then answer for one path. Where the exact page matters, a test builds
// a ChangesPage by hand and passes it straight to learn().
constexpr uint64_t kGuardSecond = 1'000'000'000;

// With no actor given, the change counts as someone else's: the "outside" case below goes stale,
// while the same kind of change with actor "me" does not.
ServerChange feed_change(int64_t seq, std::string path, std::optional<std::string> old_path = std::nullopt,
                    std::optional<std::string> actor = std::nullopt) {
  ServerChange c;
  c.seq = seq;
  c.path = std::move(path);
  c.old_path = std::move(old_path);
  c.actor_device_id = std::move(actor);
  return c;
}

TEST(JoinRemotePath, TrimsBothAndJoinsWithOneSlash) {
  struct Case {
    const char* folder;
    const char* rel;
    const char* joined;
  };
  // Slashes inside a path stay, and only those at the ends are trimmed. An empty side adds no
  // separator, so "Photos" with "" gives "Photos", and "//" with "/" gives the empty path.
  const Case cases[] = {
      {"/Photos/", "a/b.jpg", "Photos/a/b.jpg"}, {"Photos", "/a/", "Photos/a"}, {"", "a.txt", "a.txt"},
      {"/", "//a.txt", "a.txt"},                 {"Photos", "", "Photos"},      {"//", "/", ""},
      {"a/b", "c", "a/b/c"},
  };
  for (const Case& c : cases) EXPECT_EQ(join_remote_path(c.folder, c.rel), c.joined) << c.folder << " + " << c.rel;
}

TEST(LocalFileStat, OnlyARegularFileHasFacts) {
  ScratchDir dir;
  { std::ofstream(dir / "f.txt") << "hello"; }
  // utimensat takes the access time first and the modification time second, so only the second
  // value shows up in the result.
  struct timespec times[2] = {{0, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f.txt").c_str(), times, 0), 0);
  std::filesystem::create_directory(dir / "d");
  // The link points at a regular file with a known size and time, so a stat that followed it would
  // return {5, 1600000000} instead of nothing.
  std::filesystem::create_symlink(dir / "f.txt", dir / "link");
  { std::ofstream(dir / "old") << "x"; }
  // A modification time 100 seconds before 1970 is reported as 0, not as a negative number and not
  // as a missing file.
  struct timespec before_1970[2] = {{0, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old").c_str(), before_1970, 0), 0);

  EXPECT_EQ(local_file_stat(dir / "f.txt"), (LocalStat{5, 1'600'000'000}));
  EXPECT_EQ(local_file_stat(dir / "d"), std::nullopt);
  EXPECT_EQ(local_file_stat(dir / "link"), std::nullopt);
  EXPECT_EQ(local_file_stat(dir / "missing"), std::nullopt);
  EXPECT_EQ(local_file_stat(dir / "old"), (LocalStat{1, 0}));
}

TEST(Settling, TheEdgesOfTheSettleTime) {
  struct Case {
    int64_t mtime;
    int64_t now;
    int64_t settle;
    bool settling;
  };
  // A file settles while its age is at least 0 and below the settle time: with 3 seconds, age 2
  // settles and age 3 does not. A time in the future (age -1) and a settle time of 0 both give
  // false. In the last case the plain difference does not fit in int64_t, so it must not be
  // computed by simple subtraction.
  const Case cases[] = {
      {100, 100, 3, true},  {100, 102, 3, true},  {100, 103, 3, false}, {100, 99, 3, false},
      {100, 100, 0, false}, {0, 2, 3, true},      {INT64_MIN, INT64_MAX, 3, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mtime_is_settling(c.mtime, seconds(c.settle), c.now), c.settling) << c.mtime << " at " << c.now;
  }

  ScratchDir dir;
  { std::ofstream(dir / "f") << "x"; }
  struct timespec times[2] = {{0, 0}, {1'800'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  FakeClock fake;
  SyncContext context;
  context.clock = fake.clock();
  // The context keeps its default settle time. Age 2 has to settle and age 3, one step later, must
  // not, which pins that default to 3 whole seconds.
  fake.set_unix_secs(1'800'000'002);
  EXPECT_TRUE(is_settling(context, dir / "f"));
  fake.advance(kGuardSecond);
  EXPECT_FALSE(is_settling(context, dir / "f"));
  // A missing file has no modification time to compare, so it is not settling at any clock value.
  fake.set_unix_secs(1'800'000'000);
  EXPECT_FALSE(is_settling(context, dir / "missing"));
}

// A folder "Photos" of root "r" on the in-memory server; the pass is device "me".
class GuardTest : public ::testing::Test {
 protected:
  // Starting at the sequence of the folder's own creation keeps that change out of the guard's
  // view. Were it seen, a change of the folder itself by "other" would make every path touched
  // from the start.
  void SetUp() override {
    folder_.id = "fld-1";
    folder_.root_id = "r";
    folder_.remote_path = "/Photos/";
    listing_seq_ = remote_.put_folder("other", "r", "Photos");
    guard_ = RemoteChangeGuard::start(fake_.now_ns(), listing_seq_);
  }
  // The default interval of zero makes each call ask the server, so a test sees a change at once
  // without moving the clock.
  bool touched(std::string_view path, seconds interval = seconds(0)) {
    return guard_.touched(remote_, folder_, "me", path, interval, fake_.now_ns());
  }

  FakeClock fake_;
  MemoryRemote remote_{"me"};
  FolderRow folder_;
  int64_t listing_seq_ = 0;
  RemoteChangeGuard guard_;
};

TEST_F(GuardTest, OwnChangesAreIgnoredAndOthersTouchTheirFamily) {
  remote_.put_file("me", "r", "Photos/mine.jpg", "x");
  EXPECT_FALSE(touched("mine.jpg"));
  remote_.put_file("other", "r", "Photos/trip/a.jpg", "x");
  EXPECT_TRUE(touched("trip/a.jpg"));
  EXPECT_TRUE(touched("trip"));           // the touched path lies inside it
  EXPECT_TRUE(touched("trip/a.jpg/x"));   // below the touched path
  // Paths are compared by whole components: "trip2" and "tri" share letters with "trip" but are
  // neither above nor below trip/a.jpg.
  EXPECT_FALSE(touched("trip2"));
  EXPECT_FALSE(touched("tri"));
  EXPECT_FALSE(touched("mine.jpg"));
  EXPECT_EQ(guard_.cursor, remote_.head_seq());
  EXPECT_FALSE(guard_.stale);
}

TEST_F(GuardTest, ARootChangeOrAFullPageMakesEveryLaterPathTouched) {
  remote_.put_folder("other", "r", "Photos");
  EXPECT_TRUE(touched("anything"));
  EXPECT_TRUE(guard_.stale);

  RemoteChangeGuard full = RemoteChangeGuard::start(0, 0);
  ChangesPage page;
  // All 500 changes lie inside the folder, so none of them makes the guard stale by its path; the
  // length of the page does. The cursor stops at the last change held, 500, since jumping to 900
  // would skip the ones between.
  for (int i = 0; i < 500; ++i) page.changes.push_back(feed_change(i + 1, "Photos/x"));
  page.head_seq = 900;
  full.learn(page, "Photos", "me");
  EXPECT_TRUE(full.stale);
  EXPECT_EQ(full.cursor, 500);  // a full page is not the whole feed: the head is not taken
  EXPECT_TRUE(full.covers("unrelated"));
}

TEST_F(GuardTest, PathsOutsideTheFolderDotAndResetsMakeItStale) {
  struct Case {
    const char* name;
    ServerChange change;
    bool reset;
    bool stale;
  };
  // "Photography" starts with the same letters as "Photos" but lies outside. The reset case uses a
  // path inside the folder, so only the flag can make it stale, and the last case shows that own
  // changes are passed over before their path is judged.
  const Case cases[] = {
      {"inside", feed_change(1, "/Photos/a.jpg/"), false, false},
      {"outside", feed_change(1, "Photography/x.jpg"), false, true},
      {"the folder", feed_change(1, "Photos/"), false, true},
      {"dot", feed_change(1, "Photos/."), false, true},
      {"old path outside", feed_change(1, "Photos/a", "Elsewhere/a"), false, true},
      {"reset", feed_change(1, "Photos/a"), true, true},
      {"own outside", feed_change(1, "Elsewhere", std::nullopt, "me"), false, false},
  };
  for (const Case& c : cases) {
    RemoteChangeGuard g = RemoteChangeGuard::start(0, 0);
    ChangesPage page;
    page.changes = {c.change};
    page.reset_required = c.reset;
    page.head_seq = 7;
    g.learn(page, "Photos", "me");
    EXPECT_EQ(g.stale, c.stale) << c.name;
    // A short page moves the cursor to the head, 7, although its only change is number 1, and it
    // does so even when the page makes the guard stale.
    EXPECT_EQ(g.cursor, 7) << c.name;
  }
  RemoteChangeGuard root = RemoteChangeGuard::start(0, 0);
  ChangesPage page;
  // With an empty folder path every server path is inside, and "/" trims down to the folder
  // itself. The path before it is still recorded, without its leading slash.
  page.changes = {feed_change(1, "/a/b"), feed_change(2, "/")};
  root.learn(page, "", "me");
  EXPECT_TRUE(root.stale);  // the root itself
  EXPECT_EQ(root.touched_paths, std::vector<std::string>{"a/b"});
}

TEST_F(GuardTest, TheIntervalBoundsTheQuestions) {
  for (int i = 0; i < 5; ++i) (void)touched("a");
  EXPECT_EQ(remote_.calls(RemoteCall::GetChanges), 5u);  // zero: every call asks

  // The interval counts from the last question, and the clock has not moved since the loop above,
  // so these five calls answer from what the guard already knows.
  for (int i = 0; i < 5; ++i) (void)touched("a", seconds(30));
  EXPECT_EQ(remote_.calls(RemoteCall::GetChanges), 5u);  // just asked
  fake_.advance(30 * kGuardSecond - 1);
  (void)touched("a", seconds(30));
  EXPECT_EQ(remote_.calls(RemoteCall::GetChanges), 5u);
  // One nanosecond more completes the 30 seconds, and reaching the interval exactly is enough to
  // ask again.
  fake_.advance(1);
  remote_.put_file("other", "r", "Photos/a", "x");
  // The first call asks and learns of the change; the other four find it in the recorded paths, so
  // the count rises by one only.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(touched("a", seconds(30)));
  EXPECT_EQ(remote_.calls(RemoteCall::GetChanges), 6u);
}

TEST_F(GuardTest, AFailingQuestionIsIgnored) {
  remote_.fail_next(RemoteCall::GetChanges, SyncErrorKind::Unreachable, "down");
  remote_.put_file("other", "r", "Photos/a", "x");
  EXPECT_FALSE(touched("a"));
  // The cursor must stay put on a failure: the change made meanwhile then still lies after it, and
  // the next question brings it.
  EXPECT_EQ(guard_.cursor, listing_seq_);
  EXPECT_TRUE(touched("a"));
}

}  // namespace
}  // namespace tarlume
