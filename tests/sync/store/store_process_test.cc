// state.db shared by processes: two recorders of one problem released at once, and a
// writer killed at seeded points.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>

#include "sync/store/problem_rows.h"
#include "sync/store/synced_files.h"
#include "tests/support/self_spawn.h"
#include "tests/sync/store/store_fixture.h"

namespace tarlume {
namespace {

constexpr const char* kDbEnv = "TARLUME_STORE_TEST_DB";
constexpr const char* kStartEnv = "TARLUME_STORE_TEST_START";

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// What a child says starts with this, apart from the test framework's own lines on
// the same output.
constexpr std::string_view kSaid = "said ";

// The next thing a child said on `fd`, or none at its end (or after 60 s of nothing, so
// that a stuck child fails the test instead of hanging it).
std::optional<std::string> read_said(int fd) {
  std::string line;
  for (;;) {
    struct pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) return std::nullopt;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.starts_with(kSaid)) return line.substr(kSaid.size());
    line.clear();
  }
}

void say(const std::string& what) {
  const std::string out = std::string(kSaid) + what + "\n";
  ASSERT_EQ(::write(STDOUT_FILENO, out.data(), out.size()), static_cast<ssize_t>(out.size()));
}

const char* env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// ---- Two recorders

// The child: records the problem of round r each time a byte arrives, then says so.
TEST(StoreProcess, DISABLED_Recorder) {
  const char* path = env_or_null(kDbEnv);
  if (path == nullptr) GTEST_SKIP() << "run by RecordProblemNeverInsertsOneProblemTwice";
  Result<StateDb> db = open_state_db(path);
  ASSERT_TRUE(db.ok()) << db.error().text();
  for (int round = 0;; ++round) {
    char go = 0;
    if (::read(STDIN_FILENO, &go, 1) != 1) return;
    const std::string rel = "p" + std::to_string(round);
    Result<int64_t> id = record_problem(
        *db, ProblemRecord{"srv-1", "fld-1", rel, ProblemKind::TransferFailed, "t", "d", "{}"}, 100 + round);
    say(id.ok() ? std::to_string(*id) : "error " + id.error().text());
  }
}

TEST(StoreProcess, RecordProblemNeverInsertsOneProblemTwice) {
  test::ScratchDir dir;
  const std::string path = (dir / "state.db").string();
  ASSERT_TRUE(test::make_shared_db(path));
  constexpr int kRounds = 50;
  Pipe go[2], said[2];
  pid_t child[2];
  for (int i = 0; i < 2; ++i) {
    test::SelfSpawnOptions o;
    o.test = "StoreProcess.DISABLED_Recorder";
    o.env = {std::string(kDbEnv) + "=" + path};
    o.in = go[i].read;
    o.out = said[i].write;
    child[i] = test::spawn_self(o);
    ASSERT_GT(child[i], 0);
    go[i].close_read();
    said[i].close_write();
  }
  for (int round = 0; round < kRounds; ++round) {
    // Both released before either answers: they race for the same new problem.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(::write(go[i].write, "g", 1), 1);
    std::optional<std::string> ids[2];
    for (int i = 0; i < 2; ++i) ids[i] = read_said(said[i].read);
    ASSERT_TRUE(ids[0] && ids[1]) << "round " << round;
    EXPECT_EQ(*ids[0], *ids[1]) << "round " << round;
    EXPECT_EQ(ids[0]->find("error"), std::string::npos) << *ids[0];
  }
  for (int i = 0; i < 2; ++i) go[i].close_write();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(test::wait_exit_code(child[i]), 0);

  Result<StateDb> db = open_state_db(path);
  ASSERT_TRUE(db.ok());
  Result<std::vector<ProblemRow>> rows = list_problems(*db);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_EQ(rows->size(), static_cast<size_t>(kRounds));
  for (const ProblemRow& r : *rows) EXPECT_EQ(r.attempts, 2u) << *r.rel_path;
}

// ---- A writer killed

// Rows of commit t: t/0 ... t/(rows_of(t) - 1); every third commit is one row in
// autocommit, the others a transaction of two to four rows.
int rows_of(int64_t t) { return t % 3 == 0 ? 1 : 2 + static_cast<int>(t % 3); }

// The child: commits from the start it is given on, saying each commit once it is made.
TEST(StoreProcess, DISABLED_Writer) {
  const char* path = env_or_null(kDbEnv);
  const char* start = env_or_null(kStartEnv);
  if (path == nullptr || start == nullptr) GTEST_SKIP() << "run by AKilledWriterLosesNoCommitAndLeavesNoHalf";
  Result<StateDb> db = open_state_db(path);
  ASSERT_TRUE(db.ok()) << db.error().text();
  // Bounded: the parent kills it long before.
  for (int64_t t = std::atoll(start); t < std::atoll(start) + 100'000; ++t) {
    const auto save = [&](int k) {
      SyncedFileRow row = new_synced_row("fld-1", std::to_string(t) + "/" + std::to_string(k), false, t);
      row.size = t;
      row.blake3 = std::string(64, 'a');
      return save_synced_file(*db, row);
    };
    if (rows_of(t) == 1) {
      ASSERT_TRUE(save(0).ok());
    } else {
      Result<SqlTransaction> tx = SqlTransaction::begin(*db, SqlTransaction::Kind::kImmediate);
      ASSERT_TRUE(tx.ok());
      for (int k = 0; k < rows_of(t); ++k) ASSERT_TRUE(save(k).ok());
      ASSERT_TRUE(tx->commit().ok());
    }
    say(std::to_string(t));
  }
}

TEST(StoreProcess, AKilledWriterLosesNoCommitAndLeavesNoHalf) {
  test::ScratchDir dir;
  const std::string path = (dir / "state.db").string();
  ASSERT_TRUE(test::make_shared_db(path));
  std::mt19937 rng(20261218);
  std::set<int64_t> reported;
  int64_t next = 0;
  constexpr int kKills = 200;
  for (int kill = 0; kill < kKills; ++kill) {
    const int wait_for = static_cast<int>(rng() % 12);
    Pipe said;
    test::SelfSpawnOptions o;
    o.test = "StoreProcess.DISABLED_Writer";
    o.env = {std::string(kDbEnv) + "=" + path, std::string(kStartEnv) + "=" + std::to_string(next)};
    o.out = said.write;
    const pid_t child = test::spawn_self(o);
    ASSERT_GT(child, 0);
    said.close_write();
    for (int i = 0; i < wait_for; ++i) {
      std::optional<std::string> line = read_said(said.read);
      ASSERT_TRUE(line) << "kill " << kill;
      reported.insert(std::stoll(*line));
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    (void)test::wait_exit_code(child);

    Result<StateDb> db = open_state_db(path);
    ASSERT_TRUE(db.ok()) << db.error().text();
    ASSERT_EQ(test::query_text(*db, "PRAGMA integrity_check"), "ok") << "kill " << kill;
    std::map<int64_t, int> rows;
    Result<std::vector<SyncedFileRow>> all = load_synced_files(*db, "fld-1");
    ASSERT_TRUE(all.ok()) << all.error().text();
    for (const SyncedFileRow& r : *all) ++rows[r.size];
    for (const auto& [t, count] : rows) ASSERT_EQ(count, rows_of(t)) << "half of commit " << t << ", kill " << kill;
    for (const int64_t t : reported) ASSERT_TRUE(rows.count(t)) << "lost commit " << t << ", kill " << kill;
    next = rows.empty() ? 0 : rows.rbegin()->first + 1;
  }
  EXPECT_GT(reported.size(), static_cast<size_t>(kKills));
}

}  // namespace
}  // namespace tarlume
