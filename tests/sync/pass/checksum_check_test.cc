// The checksum check of a folder on a real folder and a real state.db, against the
// in-memory server (its listing adjusted where a test needs a damaged server copy or a
// missing checksum): every verdict with its finding's title, detail and meta, the old
// findings deleted, the counts and their JSON line, a missing folder, a file swapped for
// a link, a file its user cannot read, a cancel within a large file, and kills.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/treehash/file_hash.h"
#include "sync/pass/checksum_check.h"
#include "sync/store/folder_rows.h"
#include "sync/store/problem_rows.h"
#include "sync/store/server_rows.h"
#include "sync/store/state_db.h"
#include "sync/store/synced_files.h"
#include "tests/support/fake_clock.h"
#include "tests/support/memory_remote.h"
#include "tests/support/scratch.h"
#include "tests/sync/store/store_fixture.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

// The in-memory server with its listing adjusted: a path's BLAKE3 replaced or taken
// away (a server copy damaged without a new version, a checksum not computed yet), and
// entries that hold no content.
class ListedRemote final : public SyncRemote {
 public:
  // Keeps a reference, so the inner server has to outlive this one; the fixture declares it first.
  explicit ListedRemote(test::MemoryRemote& inner) : inner_(inner) {}
  // A path not in the map keeps its listed checksum, while one mapped to nullopt loses it. The
  // keys carry the folder's remote path, as in "team/nosum.txt".
  std::map<std::string, std::optional<std::string>> blake3_of;  // root-relative path
  std::vector<ServerFileEntry> extra;

  // Changes the page on its way out and not the inner server, whose content and versions stay as
  // they were.
  Result<ServerListPage> list_tree_page(std::string_view root_id, std::string_view path,
                                        const std::optional<std::string>& after) const override {
    TL_ASSIGN(ServerListPage page, inner_.list_tree_page(root_id, path, after));
    for (ServerFileEntry& e : page.entries) {
      if (const auto it = blake3_of.find(e.path); it != blake3_of.end()) e.blake3 = it->second;
    }
    // Added to the last page alone, so they are listed once however many pages there are. They are
    // appended after the loop, so blake3_of does not apply to them.
    if (!page.next) page.entries.insert(page.entries.end(), extra.begin(), extra.end());
    return page;
  }
  Result<ChangesPage> get_changes(std::string_view root_id, std::string_view path, int64_t since) const override {
    return inner_.get_changes(root_id, path, since);
  }
  Result<std::optional<std::string>> upload_file(std::string_view root_id, std::string_view path,
                                                 const UploadCondition& condition, const fs::path& local,
                                                 const SyncTransfer& transfer) const override {
    return inner_.upload_file(root_id, path, condition, local, transfer);
  }
  Result<bool> download_file(std::string_view root_id, std::string_view path, const ServerFileEntry& entry,
                             const fs::path& destination, const SyncTransfer& transfer) const override {
    return inner_.download_file(root_id, path, entry, destination, transfer);
  }
  Result<int64_t> post_op(const SyncOp& op) const override { return inner_.post_op(op); }
  Status post_report(const SyncReport& report) const override { return inner_.post_report(report); }

 private:
  test::MemoryRemote& inner_;
};

// Only a to f change, as in 'b' - 'a' + 'A' = 'B'; digits stay. The result is the same checksum in
// the other spelling.
std::string upper_of(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string hex_of(const std::string& content) {
  test::ScratchDir d;
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before it is hashed.
  std::ofstream(d / "f", std::ios::binary) << content;
  return *file_blake3_hex(d / "f", {});
}

// One folder on three sides: files under root_, the server's copies under "team" in root "r1", and
// rows in state.db. The check gets the database by its path, while db_ stays open here to stage
// rows and read findings.
class ChecksumCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    // Made by "dev-b", while the remote under test speaks for "dev-a": the server content comes
    // from another device.
    memory_.put_folder("dev-b", "r1", "team");
    Result<StateDb> db = open_state_db(dir_ / "state.db");
    ASSERT_TRUE(db.ok()) << db.error().text();
    db_ = std::move(*db);
    server_row_.id = "srv-1";
    server_row_.device_name = "desk";
    // The server row goes in before the folder row that names it.
    ASSERT_TRUE(upsert_server_row(db_, server_row_).ok());
    folder_.id = "fld-1";
    folder_.server_id = "srv-1";
    folder_.root_id = "r1";
    folder_.remote_path = "team";
    folder_.local_path = root_.string();
    folder_.initialized = true;
    ASSERT_TRUE(save_folder(db_, folder_).ok());
    // A fixed time, which findings carry as their creation time and which stops speed and
    // remaining time from varying.
    clock_.set_unix_secs(1'750'000'000);
    env_.clock = clock_.clock();
  }

  void write_local(const std::string& rel, const std::string& content) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary | std::ios::trunc) << content;
  }
  // Uses lstat, so that a link is described itself and not what it leads to.
  struct stat stat_of(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(::lstat((root_ / rel).c_str(), &st), 0);
    return st;
  }
  // The same size, other bytes, and the size and times put back: nobody edited it.
  void damage_local(const std::string& rel, const std::string& damaged) {
    // Read before the write, which moves the times. They are put back to the nanosecond, so size
    // and time give no hint and just the hash can tell.
    const struct stat before = stat_of(rel);
    ASSERT_EQ(static_cast<size_t>(before.st_size), damaged.size());
    write_local(rel, damaged);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / rel).c_str(), times, 0), 0);
  }
  // Both sides hold `content`, recorded as synced (the stored hash: `stored`).
  void synced_file(const std::string& rel, const std::string& content,
                   std::optional<std::string> stored = std::string("same")) {
    write_local(rel, content);
    memory_.put_file("dev-b", "r1", "team/" + rel, content);
    // Last, because the row is built from the file's size and time and from the server's version,
    // which must exist by then.
    save_row(rel, stored && *stored == "same" ? std::optional<std::string>(hex_of(content)) : stored);
  }
  // Records whatever is on both sides now. Called again after a new upload, with the old hash, it
  // makes the server's new bytes look like the version last synced, which is how a damaged server
  // copy is staged.
  void save_row(const std::string& rel, std::optional<std::string> blake3) {
    const struct stat st = stat_of(rel);
    SyncedFileRow r;
    r.folder_id = "fld-1";
    r.rel_path = rel;
    r.size = st.st_size;
    r.local_mtime = st.st_mtim.tv_sec;
    r.remote_version = memory_.version("r1", "team/" + rel);
    r.blake3 = std::move(blake3);
    r.synced_at = 1'700'000'000;
    ASSERT_TRUE(save_synced_file(db_, r).ok());
  }
  Result<CheckResult> check() { return verify_folder_checksums(dir_ / "state.db", remote_, server_row_, folder_, cancel_,
                                                               [this](const SyncProgress& p) { events_.push_back(p); },
                                                               env_); }
  std::map<std::string, ProblemRow> findings() {
    std::map<std::string, ProblemRow> out;
    Result<std::vector<ProblemRow>> rows = list_problems(db_);
    EXPECT_TRUE(rows.ok());
    // Keeps the first row where a path has several, and puts problems without a path under the
    // empty name.
    for (const ProblemRow& r : *rows) out.emplace(r.rel_path.value_or(""), r);
    return out;
  }

  // The order matters: root_ is built from dir_, remote_ refers to memory_, and the scratch
  // folder, declared first, is removed after the database has closed.
  test::ScratchDir dir_;
  fs::path root_ = dir_ / "folder";
  StateDb db_;
  ServerRow server_row_;
  FolderRow folder_;
  test::MemoryRemote memory_{"dev-a"};
  ListedRemote remote_{memory_};
  test::FakeClock clock_;
  CheckEnv env_;
  CancelFlag cancel_{false};
  std::vector<SyncProgress> events_;
};

// Stages one file or more for each verdict in a single folder, so that the counts also show that
// no file is counted twice. A second check then proves that findings go once the copies agree.
TEST_F(ChecksumCheckTest, EveryVerdictWithItsFinding) {
  synced_file("same.txt", "alpha");
  synced_file("here.txt", "bravo");
  damage_local("here.txt", "brXvo");
  synced_file("server.txt", "charlie");
  memory_.put_file("dev-b", "r1", "team/server.txt", "chXrlie");  // new bytes ...
  save_row("server.txt", hex_of("charlie"));                       // ... under the version synced
  // Neither side has the recorded hash any more, so nothing tells which copy is right.
  synced_file("both.txt", "delta");
  damage_local("both.txt", "dXlta");
  memory_.put_file("dev-b", "r1", "team/both.txt", "deltX");
  save_row("both.txt", hex_of("delta"));
  // The row has no hash from the start; the copies can be seen to differ, but no side can be
  // blamed.
  synced_file("nohash.txt", "echo", std::nullopt);
  memory_.put_file("dev-b", "r1", "team/nohash.txt", "ecXo");
  save_row("nohash.txt", std::nullopt);
  synced_file("nosum.txt", "foxtrot");
  remote_.blake3_of["team/nosum.txt"] = std::nullopt;
  synced_file("upper.txt", "golf");
  // Still counts as matching, so the comparison has to ignore the case of the hex digits.
  remote_.blake3_of["team/upper.txt"] = upper_of(hex_of("golf"));
  synced_file("edited.txt", "hotel");
  write_local("edited.txt", "hoXel");
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "edited.txt").c_str(), nullptr, 0), 0);
  struct stat st = stat_of("edited.txt");
  // The new text is as long as the old one and may be written within the same second. Moving the
  // time on by 100 s makes it an edit for certain, since rows hold whole seconds.
  const timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "edited.txt").c_str(), later, 0), 0);
  // Seen as edited by its size alone: 5 bytes in the row, 13 on disk.
  synced_file("grown.txt", "india");
  write_local("grown.txt", "india, longer");
  write_local("new.txt", "juliet");                  // the plan sends it
  fs::create_symlink("same.txt", root_ / "link");    // skipped for what it is
  write_local(".DS_Store", "ignored");               // ignored by name

  // An old finding of a path that has no server checksum now.
  ProblemRecord old;
  // This path cannot be compared now, yet its old finding has to go as well.
  old.server_id = "srv-1";
  old.folder_id = "fld-1";
  old.rel_path = "nosum.txt";
  old.kind = ProblemKind::DamagedHere;
  old.title = "old";
  old.detail = "old";
  ASSERT_TRUE(record_problem(db_, old, 1).ok());

  Result<CheckResult> r = check();
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Ten files: "same" and "upper" match; "here", "server", "both" and "nohash" are the four
  // mismatches; "nosum" is not compared; "edited", "grown" and "new" wait for a sync. 2 + 4 + 1 +
  // 3 = 10. The link and the ignored name are not in the count.
  EXPECT_EQ(json::to_text(*r),
            R"({"damagedHere":1,"damagedOnServer":1,"different":2,"filesChecked":10,"matching":2,)"
            R"("mismatches":4,"notCompared":1,"waiting":3})");

  const std::map<std::string, ProblemRow> f = findings();
  ASSERT_EQ(f.size(), 4u);
  EXPECT_FALSE(f.contains("nosum.txt"));
  const ProblemRow& here = f.at("here.txt");
  EXPECT_EQ(here.kind, ProblemKind::DamagedHere);
  EXPECT_EQ(here.title, "Damaged on this computer");
  EXPECT_EQ(here.detail,
            "This computer's copy has changed without being edited. The server's copy is as it was when last synced. "
            "Repairing fetches the server's copy.");
  // The meta holds the size, time and version seen by the check.
  const struct stat hs = stat_of("here.txt");
  EXPECT_EQ(here.meta_json, R"({"mtime":)" + std::to_string(hs.st_mtim.tv_sec) + R"(,"size":5,"version":")" +
                                *memory_.version("r1", "team/here.txt") + R"("})");
  EXPECT_EQ(here.created_unix, 1'750'000'000);
  EXPECT_EQ(f.at("server.txt").kind, ProblemKind::DamagedOnServer);
  EXPECT_EQ(f.at("server.txt").title, "Damaged on the server");
  EXPECT_EQ(f.at("server.txt").detail,
            "The server's copy has changed without being edited. This computer's copy is as it was when last synced. "
            "Repairing sends this computer's copy.");
  for (const char* p : {"both.txt", "nohash.txt"}) {
    EXPECT_EQ(f.at(p).kind, ProblemKind::Different) << p;
    EXPECT_EQ(f.at(p).title, "The two copies differ");
    EXPECT_EQ(f.at(p).detail,
              "The copies on this computer and on the server differ, and nothing says which is right. Repairing keeps "
              "both.");
  }
  // Nothing here changed a file.
  EXPECT_EQ(*memory_.content("r1", "team/server.txt"), "chXrlie");
  EXPECT_EQ(hex_of("brXvo"), *file_blake3_hex(root_ / "here.txt", {}));
  // The server's paths begin with "team/"; that prefix must not turn into a folder on this side.
  EXPECT_FALSE(fs::exists(root_ / "team"));

  // Once both copies agree again, a second check deletes the findings.
  damage_local("here.txt", "bravo");
  // Here both sides take the changed bytes, and the row is saved after the write so that it holds
  // the new time and hash.
  write_local("server.txt", "chXrlie");
  save_row("server.txt", hex_of("chXrlie"));
  Result<CheckResult> again = check();
  ASSERT_TRUE(again.ok()) << again.error().text();
  // The two earlier matches plus "here" and "server"; "both" and "nohash" still differ.
  EXPECT_EQ(again->matching, 4u);
  EXPECT_FALSE(findings().contains("here.txt"));
  EXPECT_FALSE(findings().contains("server.txt"));
}

// The file has one problem of a failed transfer and one conflict before the check. The new finding
// takes the place of the former and leaves the latter.
TEST_F(ChecksumCheckTest, AFindingReplacesThePathsEarlierTransferProblems) {
  synced_file("here.txt", "bravo");
  damage_local("here.txt", "brXvo");
  ProblemRecord failed;
  failed.server_id = "srv-1";
  failed.folder_id = "fld-1";
  failed.rel_path = "here.txt";
  failed.kind = ProblemKind::InUse;
  failed.title = "Could not send this file";
  failed.detail = "The file is open in another program.";
  ASSERT_TRUE(record_problem(db_, failed, 1).ok());
  failed.kind = ProblemKind::Conflict;  // not a transfer kind: it stays
  failed.title = "Conflict copy saved";
  ASSERT_TRUE(record_problem(db_, failed, 1).ok());
  ASSERT_TRUE(check().ok());
  Result<std::vector<ProblemRow>> rows = list_problems(db_);
  ASSERT_TRUE(rows.ok());
  // Kinds are enough to tell the rows apart, as each problem staged here has its own.
  std::set<ProblemKind> kinds;
  for (const ProblemRow& r : *rows) kinds.insert(r.kind);
  EXPECT_EQ(kinds, (std::set<ProblemKind>{ProblemKind::Conflict, ProblemKind::DamagedHere}));
}

TEST_F(ChecksumCheckTest, AnEmptyFolderOnBothSidesGivesZeros) {
  Result<CheckResult> r = check();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, CheckResult{});
  EXPECT_EQ(json::to_text(*r),
            R"({"damagedHere":0,"damagedOnServer":0,"different":0,"filesChecked":0,"matching":0,"mismatches":0,)"
            R"("notCompared":0,"waiting":0})");
  // Without a file to read there is no progress to tell.
  EXPECT_TRUE(events_.empty());
}

TEST_F(ChecksumCheckTest, AMissingFolderFailsBeforeAnyRequest) {
  // The database lies beside the folder, not in it, so it is still there for the check.
  fs::remove_all(root_);
  Result<CheckResult> r = check();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "This folder is not on this computer.");
  // The local folder is looked for before the server is asked for its listing.
  EXPECT_EQ(memory_.calls(test::RemoteCall::ListTreePage), 0u);
}

TEST_F(ChecksumCheckTest, AFileSwappedForALinkIsNotComparedAndTheCheckGoesOn) {
  synced_file("a.txt", "alpha");
  synced_file("b.txt", "bravo");
  write_local("elsewhere.txt", "alpha");
  // The hook runs when the path is already on the list of files to read but is not open yet, which
  // is the moment when a swap could slip in.
  env_.before_open = [this](const std::string& rel) {
    if (rel != "a.txt") return;
    fs::remove(root_ / "a.txt");
    // The link leads to the same bytes as before, so following it would give a second match. Just
    // one match and one file not compared show that it was not followed.
    fs::create_symlink(root_ / "elsewhere.txt", root_ / "a.txt");
  };
  Result<CheckResult> r = check();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->not_compared, 1u);
  EXPECT_EQ(r->matching, 1u);
  EXPECT_EQ(r->mismatches, 0u);
}

TEST_F(ChecksumCheckTest, AFileUnreadableToTheUserIsNotCompared) {
  synced_file("a.txt", "alpha");
  synced_file("b.txt", "bravo");
  ::chmod((root_ / "a.txt").c_str(), 0600);  // root's; the child is nobody
  ASSERT_TRUE(test::hand_to_nobody(dir_.path()));
  // The child has to write its findings, so the database and its side files change hands too; the
  // side files may not exist. "a.txt" is left out on purpose.
  for (const char* p : {"state.db", "state.db-wal", "state.db-shm", "folder", "folder/b.txt"}) {
    if (fs::exists(dir_ / p)) {
      ASSERT_TRUE(test::hand_to_nobody(dir_ / p)) << p;
    }
  }
  // The check runs in another process under another user, so its outcome comes back as text.
  const std::string report = test::run_as_nobody([this]() -> std::string {
    Result<CheckResult> r = check();
    if (!r.ok()) return r.error().text();
    return json::to_text(*r);
  });
  // The unreadable file still counts among the files checked, but its failure does not end the
  // check.
  EXPECT_EQ(report,
            R"({"damagedHere":0,"damagedOnServer":0,"different":0,"filesChecked":2,"matching":1,"mismatches":0,)"
            R"("notCompared":1,"waiting":0})");
}

// Cancels from the first progress event and shows that no further piece is read, although nearly
// all of the 1 GiB is left.
TEST_F(ChecksumCheckTest, ACancelWithinALargeFileEndsAfterThatPiece) {
  constexpr uint64_t kBig = uint64_t{1} << 30;
  {
    // The inner block closes the file before the check opens it.
    const UniqueFd fd(::open((root_ / "big.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kBig)), 0);  // sparse: zeros
  }
  // The in-memory server holds no such content; only the listing shows it, with the local file's
  // size. The checksum has the right length and need not be true, because the cancel comes before
  // any comparison.
  ServerFileEntry e;
  e.path = "team/big.bin";
  e.size = kBig;
  e.version = "v9";
  e.blake3 = std::string(64, 'a');
  remote_.extra.push_back(e);
  uint64_t read_when_cancelled = 0;
  std::vector<SyncProgress> seen;
  Result<CheckResult> r = verify_folder_checksums(
      dir_ / "state.db", remote_, server_row_, folder_, cancel_,
      [&](const SyncProgress& p) {
        seen.push_back(p);
        read_when_cancelled = p.bytes_done;
        // Set inside the callback, so the check has to look at the flag again before its next
        // read.
        cancel_ = true;
      },
      env_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "cancelled");
  // A second event would mean that another piece was read after the cancel.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(read_when_cancelled, kCheckPieceBytes);
  SyncProgress want;
  want.phase = "Checking the files on this computer";
  want.active_file = "big.bin";
  want.files_total = 1;
  want.bytes_total = kBig;
  want.bytes_done = kCheckPieceBytes;
  want.speed_bps = kCheckPieceBytes * 20;  // over the 0.05 s floor: the fake clock stands still
  // The bytes left divided by the speed, in whole seconds.
  want.eta_secs = (kBig - kCheckPieceBytes) / (kCheckPieceBytes * 20);
  want.cancellable = true;
  EXPECT_EQ(seen[0], want);
}

// Every local file's bytes and time, to show that a check changed none.
std::map<std::string, std::pair<std::string, int64_t>> local_state(const fs::path& root) {
  std::map<std::string, std::pair<std::string, int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // Keyed by the path below root, with the time in whole seconds.
    out[fs::relative(e.path(), root).string()] = {*file_blake3_hex(e.path(), {}), st.st_mtim.tv_sec};
  }
  return out;
}

// Local damage falls on files 0, 3, 6 and 9, server damage on 1, 5 and 9. That makes three damaged
// here, two damaged on the server, one different (9, hit on both sides) and six matching, with
// "new.txt" waiting.
TEST_F(ChecksumCheckTest, AKilledCheckChangesNoFileAndTheNextCountsAlike) {
  for (int i = 0; i < 12; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    synced_file(name, "content " + std::to_string(i));
    if (i % 3 == 0) damage_local(name, "cXntent " + std::to_string(i));
    if (i % 4 == 1) {
      memory_.put_file("dev-b", "r1", "team/" + name, "contenX " + std::to_string(i));
      // Run after the upload, so the row takes the server's new version but keeps the hash of the
      // old content.
      save_row(name, hex_of("content " + std::to_string(i)));
    }
  }
  write_local("new.txt", "new");
  Result<CheckResult> whole = check();
  ASSERT_TRUE(whole.ok()) << whole.error().text();
  ASSERT_GT(whole->mismatches, 0u);
  // Taken after the first complete check; every later round is compared with this state.
  const auto before = local_state(root_);

  // A kill point is one of the check's steps: each open of a file and each progress
  // event; the first check shows how many there are.
  size_t steps = 0;
  env_.before_open = [&](const std::string&) { ++steps; };
  events_.clear();
  ASSERT_TRUE(check().ok());
  steps += events_.size();
  // Twenty different points are drawn below, and the drawing loop could not end with fewer steps
  // than that.
  ASSERT_GT(steps, 20u);
  // A fixed seed, so that a failing point comes up again in the next run.
  std::mt19937 seeded(79);
  std::set<size_t> points;
  while (points.size() < 20) points.insert(std::uniform_int_distribution<size_t>(0, steps - 1)(seeded));

  for (const size_t point : points) {
    SCOPED_TRACE(point);
    // Each round starts without findings, so those of an earlier round cannot hide what this one
    // fails to write.
    ASSERT_EQ(test::exec_text(db_, "DELETE FROM problems"), "");
    const std::string report = test::run_in_child(
        [&]() -> std::string {
          size_t step = 0;
          // Both hooks share one counter: point 0 dies at the first step, whichever kind it is.
          // SIGKILL cannot be caught, so no destructor runs and the database is not closed in
          // order.
          const auto maybe_die = [&] {
            if (step++ == point) ::kill(::getpid(), SIGKILL);
          };
          env_.before_open = [&](const std::string&) { maybe_die(); };
          Result<CheckResult> r = verify_folder_checksums(dir_ / "state.db", remote_, server_row_, folder_, cancel_,
                                                          [&](const SyncProgress&) { maybe_die(); }, env_);
          return r.ok() ? "finished" : r.error().text();
        },
        false);
    // "finished" here would mean that the kill point was not reached, and the round would have
    // tested nothing.
    EXPECT_EQ(report, "child died by signal 9: ");
    // Asked through the connection of this process, which was open the whole time the child wrote
    // and died.
    EXPECT_EQ(test::query_text(db_, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(local_state(root_), before);
    // This process still has the counting hook from above; it is taken out before the full check.
    env_.before_open = nullptr;
    Result<CheckResult> next = check();
    ASSERT_TRUE(next.ok()) << next.error().text();
    // Whatever the killed check left in the database, the next one gives the same counts as the
    // undisturbed first.
    EXPECT_EQ(*next, *whole);
  }
}

}  // namespace
}  // namespace tarlume
