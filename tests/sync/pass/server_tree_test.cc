// The server tree from scripted pages (trimming, usage, head, cursors, cancel, the entry
// bound), the pruning of synced rows on a real state.db (one transaction, a failing
// delete prunes nothing), the part file's bytes on disk, and the pass's tables.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "sync/pass/server_tree.h"
#include "sync/remote/sync_error.h"
#include "sync/store/folder_rows.h"
#include "sync/store/server_rows.h"
#include "tests/support/gate.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

using test::ScratchDir;

// Feeds list_server_tree scripted pages, then checks the steps that work on its result and on
// local state: pruning synced rows, measuring a part file and building the pass's lookup tables.
// Small builders make entries and pages with plain defaults, and PagedRemote hands the pages out
// by position while recording each cursor it was given. That record shows what the listing asked
// and, as important, where it stopped asking. The pruning tests use a real database, so rows are
// read back from the table as well as from the returned list.
ServerFileEntry entry(std::string path, std::string kind = "file", uint64_t size = 1) {
  ServerFileEntry e;
  e.path = std::move(path);
  e.kind = std::move(kind);
  e.size = size;
  return e;
}

// A page with no next cursor ends the listing, so a script's last page is normally given
// std::nullopt.
ServerListPage page(std::vector<ServerFileEntry> entries, std::optional<std::string> next, int64_t head = 0) {
  ServerListPage p;
  p.entries = std::move(entries);
  p.next = std::move(next);
  p.head_seq = head;
  return p;
}

// Hands out its pages in order and keeps the cursors it was asked with; a hook runs at
// each ask. Only the listing is used.
class PagedRemote final : public SyncRemote {
 public:
  explicit PagedRemote(std::vector<Result<ServerListPage>> pages) : pages_(std::move(pages)) {}
  // Set it before the listing starts, because it is read without the lock. It receives the
  // zero-based number of the ask.
  std::function<void(size_t ask)> on_ask;
  std::vector<std::optional<std::string>> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

  // The page is chosen by how many asks came before, not by the cursor. That lets a script repeat
  // a cursor without looping here, and leaves it to the listing to notice.
  Result<ServerListPage> list_tree_page(std::string_view, std::string_view path,
                                        const std::optional<std::string>& after) const override {
    size_t n;
    {
      // The index is taken and the cursor appended under one lock, so ask n is always entry n of
      // asked_.
      std::lock_guard lock(mu_);
      n = asked_.size();
      asked_.push_back(after);
      paths_.emplace_back(path);
    }
    // The hook runs after the lock is released; a hook that blocks would otherwise also block
    // asked() on another thread.
    if (on_ask) on_ask(n);
    // An ask beyond the script fails with a text of its own, so a listing that should have stopped
    // earlier shows up as the wrong error instead of an out-of-range read.
    if (n >= pages_.size()) return sync_error(SyncErrorKind::Other, "asked past the script");
    return pages_[n];
  }
  Result<ChangesPage> get_changes(std::string_view, std::string_view, int64_t) const override { return unused(); }
  Result<std::optional<std::string>> upload_file(std::string_view, std::string_view, const UploadCondition&,
                                                 const std::filesystem::path&, const SyncTransfer&) const override {
    return unused();
  }
  Result<bool> download_file(std::string_view, std::string_view, const ServerFileEntry&, const std::filesystem::path&,
                             const SyncTransfer&) const override {
    return unused();
  }
  Result<int64_t> post_op(const SyncOp&) const override { return unused(); }
  Status post_report(const SyncReport&) const override { return unused(); }

 private:
  static Error unused() { return sync_error(SyncErrorKind::Other, "not used by the listing"); }
  std::vector<Result<ServerListPage>> pages_;
  mutable std::mutex mu_;
  mutable std::vector<std::optional<std::string>> asked_;
  mutable std::vector<std::string> paths_;
};

LocalEntry local_entry(std::string path, uint64_t size = 0) {
  LocalEntry e;
  e.rel_path = std::move(path);
  e.size = size;
  return e;
}

RemoteEntry remote_entry(std::string path, bool is_dir = false, std::optional<std::string> blake3 = std::nullopt) {
  RemoteEntry e;
  e.path = std::move(path);
  e.is_dir = is_dir;
  e.blake3 = std::move(blake3);
  return e;
}

std::vector<std::string> paths_of(const ServerTree& tree) {
  std::vector<std::string> out;
  for (const RemoteEntry& e : tree.entries) out.push_back(e.path);
  return out;
}

// A listing that succeeded becomes "(listed)", so a test expecting a failure prints a readable
// mismatch rather than reading an error that is not there.
std::string failure_text(const Result<ServerTree>& r) { return r.ok() ? "(listed)" : r.error().text(); }

TEST(ListServerTree, EntriesAreMadeRelativeToTheFolder) {
  struct Case {
    const char* remote_path;
    std::vector<std::string> expected;
  };
  const std::vector<ServerFileEntry> listed = {entry("Photos/a.jpg"), entry("/Photos/b/c.jpg"), entry("Photos", "folder"),
                                               entry("Photography/x.jpg"), entry("/"), entry("/top/")};
  // Under "Photos" the folder's own entry has nothing left after the prefix and is dropped, and
  // Photography/x.jpg is dropped because the prefix must end at a slash. For the server's root
  // every entry stays except "/" itself, and "/top/" loses its slashes.
  const Case cases[] = {
      {"/Photos/", {"a.jpg", "b/c.jpg"}},
      {"Photos", {"a.jpg", "b/c.jpg"}},
      {"", {"Photos/a.jpg", "Photos/b/c.jpg", "Photos", "Photography/x.jpg", "top"}},
      {"/", {"Photos/a.jpg", "Photos/b/c.jpg", "Photos", "Photography/x.jpg", "top"}},
  };
  for (const Case& c : cases) {
    PagedRemote remote({page(listed, std::nullopt)});
    CancelFlag cancel{false};
    Result<ServerTree> tree = list_server_tree(remote, "r", c.remote_path, cancel);
    ASSERT_TRUE(tree.ok()) << tree.error().text();
    EXPECT_EQ(paths_of(*tree), c.expected) << c.remote_path;
  }
}

TEST(ListServerTree, KeepsTheFieldsTheHeadOfPageOneAndTheFirstUsage) {
  ServerFileEntry file = entry("a.bin", "file", 42);
  file.modified_unix = 1700;
  file.version = "v3";
  file.blake3 = "AB12";
  // The three pages carry heads 10, 11 and 12, and the first must win: a change numbered 11 or 12
  // that arrived during the listing then still lies after the recorded head and can be picked up
  // later.
  ServerListPage one = page({entry("d", "folder", 0), file}, "c1", 10);
  ServerListPage two = page({entry("F", "Folder")}, "c2", 11);
  // Page one has no usage, so the first one seen is on page two; page three's differing value must
  // not replace it.
  two.usage = ServerUsage{5, 100, 95};
  ServerListPage three = page({}, std::nullopt, 12);
  three.usage = ServerUsage{6, std::nullopt, std::nullopt};
  PagedRemote remote({one, two, three});
  CancelFlag cancel{false};
  Result<ServerTree> tree = list_server_tree(remote, "r", "", cancel);
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  EXPECT_EQ(tree->head_seq, 10);
  EXPECT_EQ(tree->usage, (ServerUsage{5, 100, 95}));
  ASSERT_EQ(tree->entries.size(), 3u);
  EXPECT_EQ(tree->entries[0], (RemoteEntry{"d", true, 0, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(tree->entries[1], (RemoteEntry{"a.bin", false, 42, 1700, "v3", "AB12"}));
  EXPECT_FALSE(tree->entries[2].is_dir);  // only "folder" is a folder
  // The first ask carries no cursor, and each later one carries the cursor of the page before it.
  EXPECT_EQ(remote.asked(), (std::vector<std::optional<std::string>>{std::nullopt, "c1", "c2"}));
}

TEST(ListServerTree, FailuresAndCancelsDropWhatWasGathered) {
  // A flag set before the call must end it before the first ask, hence the empty record of
  // cursors.
  CancelFlag set{true};
  PagedRemote untouched({page({entry("a")}, std::nullopt)});
  EXPECT_EQ(failure_text(list_server_tree(untouched, "r", "", set)), "cancelled");
  EXPECT_TRUE(untouched.asked().empty());

  // Page one succeeds, yet the caller gets only page two's error, with its kind and text
  // unchanged; no partial tree is returned.
  PagedRemote failing({page({entry("a")}, "c1"), sync_error(SyncErrorKind::Unreachable, "no route")});
  CancelFlag clear{false};
  Result<ServerTree> failed = list_server_tree(failing, "r", "", clear);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(sync_error_kind(failed.error()), SyncErrorKind::Unreachable);
  EXPECT_EQ(failed.error().text(), "no route");

  struct Case {
    const char* name;
    std::vector<Result<ServerListPage>> pages;
    size_t asks;
    const char* text;
  };
  // In the last case the pages hold 3 + 3 = 6 entries against a bound of 5. The second page is
  // also the final one, so the bound has to be checked there too, not only before asking for more.
  const Case cases[] = {
      {"repeated", {page({entry("a")}, "c1"), page({entry("b")}, "c1")}, 2, "the server repeated its listing cursor"},
      {"cycle",
       {page({entry("a")}, "c1"), page({entry("b")}, "c2"), page({entry("c")}, "c1")},
       3,
       "the server repeated its listing cursor"},
      {"too many", {page({entry("a"), entry("b"), entry("c")}, "c1"), page({entry("d"), entry("e"), entry("f")}, std::nullopt)},
       2, "the server listing holds more than 5 entries"},
  };
  for (const Case& c : cases) {
    PagedRemote remote(c.pages);
    Result<ServerTree> tree = list_server_tree(remote, "r", "", clear, 5);
    ASSERT_FALSE(tree.ok()) << c.name;
    EXPECT_EQ(sync_error_kind(tree.error()), SyncErrorKind::Other) << c.name;
    EXPECT_EQ(tree.error().text(), c.text) << c.name;
    EXPECT_EQ(remote.asked().size(), c.asks) << c.name;
  }
  // Exactly five entries are still allowed; the bound refuses only what exceeds it.
  PagedRemote exact({page({entry("a"), entry("b"), entry("c"), entry("d"), entry("e")}, std::nullopt)});
  EXPECT_TRUE(list_server_tree(exact, "r", "", clear, 5).ok());
}

TEST(ListServerTree, ACancelWhilePageTwoIsHeldEndsBeforePageThree) {
  test::Gate held;
  test::Gate release;
  PagedRemote remote({page({entry("a")}, "c1"), page({entry("b")}, "c2"), page({entry("c")}, std::nullopt)});
  // Ask number 1 is the second page. Its thread reports its arrival at the first gate and stays
  // inside the request until both gates are open.
  remote.on_ask = [&](size_t ask) {
    if (ask == 1) {
      held.pass();
      release.pass();
    }
  };
  CancelFlag cancel{false};
  Result<ServerTree> tree = ServerTree{};
  std::thread lister([&] { tree = list_server_tree(remote, "r", "", cancel); });
  ASSERT_TRUE(held.wait_arrived(1));
  // The flag is set before either gate opens, so page two is certain to return with the cancel
  // already visible.
  cancel.store(true);
  release.open();
  held.open();
  // The thread writes tree, so it may be read only after the join.
  lister.join();
  EXPECT_EQ(failure_text(tree), "cancelled");
  // Page two was delivered in full, but the listing checks the flag before it asks again, so there
  // is no third ask.
  EXPECT_EQ(remote.asked().size(), 2u);
}

// A state.db with one folder and its synced rows.
class SyncedRowPruneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<StateDb> db = open_state_db(dir_ / "state.db");
    ASSERT_TRUE(db.ok()) << db.error().text();
    db_.emplace(std::move(*db));
    ServerRow s;
    s.id = "srv-1";
    ASSERT_TRUE(upsert_server_row(*db_, s).ok());
    FolderRow f;
    f.id = "fld-1";
    f.server_id = "srv-1";
    ASSERT_TRUE(save_folder(*db_, f).ok());
    // Two of the five rows, gone.txt and gone2/x, are on neither side in prune() below; the others
    // are on both sides or on one.
    for (const char* p : {"both.txt", "gone.txt", "server-only.txt", "local-only.txt", "gone2/x"}) {
      ASSERT_TRUE(save_synced_file(*db_, new_synced_row("fld-1", p, false, 1)).ok());
    }
  }
  std::vector<std::string> stored() {
    Result<std::vector<SyncedFileRow>> rows = load_synced_files(*db_, "fld-1");
    std::vector<std::string> out;
    if (rows.ok()) {
      for (const SyncedFileRow& r : *rows) out.push_back(r.rel_path);
    }
    return out;
  }
  // The flag tells whether the folder has been initialized. The rows are loaded fresh on each
  // call, so a second prune starts from what the first one left in the table.
  Result<std::vector<SyncedFileRow>> prune(bool initialized) {
    Result<std::vector<SyncedFileRow>> rows = load_synced_files(*db_, "fld-1");
    if (!rows.ok()) return rows;
    const std::vector<LocalEntry> local = {local_entry("both.txt"), local_entry("local-only.txt")};
    const std::vector<RemoteEntry> server = {remote_entry("both.txt"), remote_entry("server-only.txt")};
    return prune_stale_synced_rows(*db_, "fld-1", initialized, std::move(*rows), local, server);
  }

  ScratchDir dir_;
  // Declared after dir_ so that it is destroyed first: the database closes before its scratch
  // directory object goes away.
  std::optional<StateDb> db_;
};

std::vector<std::string> rel_paths(const std::vector<SyncedFileRow>& rows) {
  std::vector<std::string> out;
  for (const SyncedFileRow& r : rows) out.push_back(r.rel_path);
  return out;
}

TEST_F(SyncedRowPruneTest, RowsGoneFromBothSidesAreDeletedOnlyOnceInitialized) {
  const std::vector<std::string> all = stored();
  // Before initialization an absent path is no proof of a deletion, so nothing is pruned, either
  // from the returned rows or from the table.
  Result<std::vector<SyncedFileRow>> kept = prune(false);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(rel_paths(*kept), all);
  EXPECT_EQ(stored(), all);

  kept = prune(true);
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  // A row on just one side must survive, since it is what tells a deletion on the other side from
  // a new file. The rows come back in path order, not in the order they were saved.
  EXPECT_EQ(rel_paths(*kept), (std::vector<std::string>{"both.txt", "local-only.txt", "server-only.txt"}));
  EXPECT_EQ(stored(), rel_paths(*kept));
}

TEST_F(SyncedRowPruneTest, AFailingDeletePrunesNothing) {
  // Only the delete of gone2/x is refused; gone.txt could be deleted. In path order gone.txt comes
  // first, so finding all five rows afterwards means its delete was undone with the failed one.
  ASSERT_TRUE(db_->exec("CREATE TRIGGER refuse BEFORE DELETE ON synced_files WHEN old.rel_path = 'gone2/x' "
                        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END")
                  .ok());
  const std::vector<std::string> all = stored();
  Result<std::vector<SyncedFileRow>> kept = prune(true);
  ASSERT_FALSE(kept.ok());
  EXPECT_NE(kept.error().text().find("refused by the test"), std::string::npos) << kept.error().text();
  EXPECT_EQ(stored(), all);
  ASSERT_TRUE(db_->exec("DROP TRIGGER refuse").ok());
  // The retry succeeds on the same connection, which shows that the failure left no transaction
  // open. Five rows less two leaves three.
  EXPECT_TRUE(prune(true).ok());
  EXPECT_EQ(stored().size(), 3u);
}

TEST(BytesOnDisk, CountsTheAllocatedBlocksOfThePartFileNeverALink) {
  ScratchDir dir;
  const std::filesystem::path target = dir / "movie.mkv";
  // The argument is the final file's path, while the bytes are counted in the hidden part file
  // beside it; with no part file there is no answer.
  EXPECT_EQ(bytes_on_disk(target), std::nullopt);
  {
    UniqueFd fd(::open((dir / ".movie.mkv.tarlume-part").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    // This sets the length to 10 MiB without writing data. The three 1 MiB chunks below, at 0, 4
    // and 8 MiB, leave holes between them, so the length says 10 MiB while about 3 MiB are
    // allocated.
    ASSERT_EQ(::ftruncate(fd.get(), 10 << 20), 0);
    const std::string chunk(1 << 20, 'x');
    for (off_t at : {0, 4 << 20, 8 << 20}) ASSERT_EQ(::pwrite(fd.get(), chunk.data(), chunk.size(), at), 1 << 20);
  }
  std::optional<uint64_t> held = bytes_on_disk(target);
  ASSERT_TRUE(held.has_value());
  EXPECT_GE(*held, 3u << 20);
  EXPECT_LE(*held, (3u << 20) + (1u << 20));  // the file system's own rounding

  { std::ofstream(dir / "small") << "abc"; }
  // The link leads to a regular file that does hold data, so following it would return a number.
  std::filesystem::create_symlink(dir / "small", dir / ".small.tarlume-part");
  EXPECT_EQ(bytes_on_disk(dir / "small"), std::nullopt);
  std::filesystem::create_directory(dir / ".d.tarlume-part");
  EXPECT_EQ(bytes_on_disk(dir / "d"), std::nullopt);
}

TEST(PassTables, LaterDuplicatesWinAndOnlyHashedFilesAreHashed) {
  const std::vector<LocalEntry> local = {local_entry("a", 1), local_entry("a", 2)};
  // Each entry tests one condition: "a" is a file with a hash, "d" has a hash but is a folder, and
  // "n" is a file without one. Only "a" may enter the hashed table, while all three are in the
  // plain one.
  const std::vector<RemoteEntry> server = {remote_entry("a", false, "h"), remote_entry("d", true, "h"),
                                           remote_entry("n")};
  const std::vector<SyncedFileRow> synced = {new_synced_row("f", "a", false, 1)};
  const std::vector<SyncAction> actions = {SyncAction{"n", plan_action::Receive{}, 0, false}};
  PassTables t = build_pass_tables(local, server, synced, true, actions);
  // The two local entries for "a" have sizes 1 and 2, and the table must keep the later one.
  EXPECT_EQ(t.local.at("a")->size, 2u);
  EXPECT_EQ(t.server.size(), 3u);
  EXPECT_EQ(t.server_hashed.size(), 1u);
  EXPECT_TRUE(t.server_hashed.contains("a"));
  EXPECT_EQ(t.synced.size(), 1u);
  EXPECT_TRUE(t.planned.contains("n"));
  // With the flag false the synced table stays empty although a row was passed in.
  EXPECT_TRUE(build_pass_tables(local, server, synced, false, actions).synced.empty());
}

}  // namespace
}  // namespace tarlume
