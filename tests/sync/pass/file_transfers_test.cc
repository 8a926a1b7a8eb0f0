// One file moved by a pass against the in-memory server, on a real folder and state.db:
// a download verified before it is placed, the conflict copy under a free name, links on
// the way refused, an upload read from the file checked at its opening, and progress.
#include <gtest/gtest.h>

#include <blake3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sync/pass/file_transfers.h"
#include "sync/store/activity_rows.h"
#include "sync/store/problem_rows.h"
#include "sync/store/synced_files.h"
#include "tests/support/fake_clock.h"
#include "receive/download/ticket_download.h"
#include "tests/support/files.h"
#include "tests/support/gate.h"
#include "tests/support/memory_remote.h"
#include "tests/support/save_fault_loop.h"
#include "tests/support/scratch.h"
#include "tests/sync/store/store_fixture.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::FakeClock;
using test::MemoryRemote;
using test::RemoteCall;

// These tests run the transfers on a fake clock and an in-memory server, so the test decides both
// the timing and the failures. TransferTest prepares the pass; on_server then stores a file,
// starts the change guard and returns the entry that download() hands to run_download.
// HeldTransferTest puts HeldRemote in between, whose download waits at a gate until the hook on
// the clock's sleep opens it, which places an event in the middle of a transfer. Results are read
// from the folder, the database and the pass, with expected checksums computed here directly by
// the BLAKE3 library.
std::string hex_blake3(const std::string& data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, BLAKE3_OUT_LEN);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : out) {
    // The high half goes first, so the byte 0xAF gives "af". The digits are lower case, which the
    // upper-case check further down relies on.
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

// Lists folders as well as files. The iterator does not follow folder links by default, so a link
// appears as one name without the contents of its target.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// The temporary stands in the destination's own folder, so placing it is a rename within that
// folder. Its leading dot and .tarlume- part are what the failing-rename test accepts as
// disposable.
TEST(DownloadTempPath, BesideTheDestination) {
  EXPECT_EQ(download_temp_path("photos/a.jpg"), fs::path("photos/.a.jpg.tarlume-new"));
  EXPECT_TRUE(is_same_hash("ABCdef", "abcDEF"));
  EXPECT_FALSE(is_same_hash("abc", "abd"));
}

TEST(EmitProgress, SpeedOncePerSecondAndTheEstimate) {
  ProgressState s;
  s.bytes_total = 10'000;
  s.speed_sample_ns = 1'000'000'000;
  std::vector<SyncProgress> seen;
  s.sink = [&](const SyncProgress& p) { seen.push_back(p); };
  emit_progress(s, "Downloading", "a", 500, 1'500'000'000);  // half a second: no speed yet
  emit_progress(s, "Downloading", "a", 2'000, 3'000'000'000);  // 2,000 B in 2 s
  emit_progress(s, "Downloading", "a", 9'000, 3'500'000'000);  // speed kept
  // Were the times unsigned, a plain difference of 100 and the last sample would wrap to a huge
  // interval and push the speed to almost zero; the kept 1,000 rules that out.
  emit_progress(s, "Downloading", "a", 9'000, 100);            // clock went back: kept
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].speed_bps, 0u);
  // With no speed measured there is nothing to divide by, so the estimate stays absent instead of
  // becoming zero or endless.
  EXPECT_EQ(seen[0].eta_secs, std::nullopt);
  EXPECT_EQ(seen[1].speed_bps, 1'000u);
  // 10,000 less 2,000 leaves 8,000 bytes, which is 8 s at 1,000 B/s. The next call leaves 1,000
  // bytes and so 1 s at the same speed.
  EXPECT_EQ(seen[1].eta_secs, 8u);
  EXPECT_EQ(seen[2].eta_secs, 1u);
  EXPECT_EQ(seen[3].speed_bps, 1'000u);
  EXPECT_TRUE(seen[1].cancellable);
  EXPECT_EQ(seen[1].phase, "Downloading");
  EXPECT_EQ(seen[1].active_file, "a");
}

// The in-memory server whose downloads wait at a gate first; a stopped one leaves a part
// file as the HTTPS download does, and one may set the pass's cancel as it finishes.
class HeldRemote final : public SyncRemote {
 public:
  explicit HeldRemote(MemoryRemote& inner) : inner_(inner) {}
  Result<ServerListPage> list_tree_page(std::string_view r, std::string_view p,
                                        const std::optional<std::string>& a) const override {
    return inner_.list_tree_page(r, p, a);
  }
  Result<ChangesPage> get_changes(std::string_view r, std::string_view p, int64_t since) const override {
    return inner_.get_changes(r, p, since);
  }
  Result<std::optional<std::string>> upload_file(std::string_view r, std::string_view p, const UploadCondition& c,
                                                 const fs::path& l, const SyncTransfer& t) const override {
    return inner_.upload_file(r, p, c, l, t);
  }
  Result<bool> download_file(std::string_view r, std::string_view p, const ServerFileEntry& e, const fs::path& d,
                             const SyncTransfer& t) const override {
    // A gate that does not open ends in an error result, so the test fails with a message.
    if (!gate.pass()) return sync_error(SyncErrorKind::Other, "the gate never opened");
    // The stop flag is read only after the gate, so a stop raised while the download was held is
    // seen here. False tells the caller that the download was stopped, not that it failed.
    if (t.stop->load()) {
      test::write_text(part_and_resume_paths(d)->part, "partial");
      return false;
    }
    Result<bool> got = inner_.download_file(r, p, e, d, t);
    // Leaves a part file even after a complete download, so the tests that expect an exact set of
    // names also prove that the caller removes it.
    test::write_text(part_and_resume_paths(d)->part, "left by the carrier");
    // Set only once the bytes have arrived, so the download still reports success and the cancel
    // falls into the steps that follow it.
    if (cancel_as_done) cancel_as_done->store(true);
    return got;
  }
  Result<int64_t> post_op(const SyncOp& op) const override { return inner_.post_op(op); }
  Status post_report(const SyncReport& r) const override { return inner_.post_report(r); }

  // Mutable because download_file is const in the interface, yet passing the gate changes it.
  mutable test::Gate gate;
  std::shared_ptr<CancelFlag> cancel_as_done;

 private:
  // Held by reference: the inner server must outlive this wrapper, and a test can go on changing
  // it directly while a download waits.
  MemoryRemote& inner_;
};

class TransferTest : public test::StoreTest {
 protected:
  // The fake clock goes into the context before any transfer runs. The folder "outside" is a
  // sibling of the local root and serves as the target for the link tests, with one file whose
  // name must remain the only one there.
  void SetUp() override {
    StoreTest::SetUp();
    context_.clock = fake_.clock();
    pass_.db = &db();
    pass_.server = test::server_row("srv-1");
    pass_.folder = test::folder_row("fld-1", "srv-1");
    pass_.remote = &remote_;
    pass_.local_root = dir_ / "local";
    pass_.cancel = std::make_shared<CancelFlag>(false);
    pass_.budget_period = "2026-12";
    fs::create_directories(pass_.local_root);
    fs::create_directories(dir_ / "outside");
    test::write_text(dir_ / "outside" / "sentinel", "keep");
  }
  // The server's file at docs/<rel>, listed as the plan saw it.
  RemoteEntry on_server(const std::string& rel, const std::string& content) {
    remote_.put_file("other", "root-1", "docs/" + rel, content);
    // Started after the put, so head_seq() already covers this write. A guard started earlier
    // would take it for another device's change, which is the case
    // AnotherDevicesChangeStopsItAtTheNextGuard sets up on purpose.
    pass_.guard = RemoteChangeGuard::start(fake_.now_ns(), remote_.head_seq());
    RemoteEntry e;
    e.path = rel;
    e.size = content.size();
    e.version = remote_.version("root-1", "docs/" + rel);
    // Computed from the content and not asked of the server, so the expected checksum is
    // independent of MemoryRemote.
    e.blake3 = hex_blake3(content);
    return e;
  }
  // Returns the stat taken right after the write, which plays the part of what the scan saw.
  // Writing the file again later makes that stat out of date.
  std::optional<LocalStat> local(const std::string& rel, const std::string& content) {
    fs::create_directories((pass_.local_root / rel).parent_path());
    test::write_text(pass_.local_root / rel, content);
    return local_file_stat(pass_.local_root / rel);
  }
  std::optional<std::string> text(const std::string& rel) { return test::read_text(pass_.local_root / rel); }
  // A copy name asks for keep-both: the local file moves to that name before the server's file
  // takes its place. Without one the server's file simply replaces the planned one.
  Result<ActionOutcome> download(const std::string& rel, std::optional<LocalStat> planned, const RemoteEntry& e,
                                 std::optional<std::string> copy = std::nullopt) {
    return run_download(pass_, context_, rel, planned, e, copy);
  }
  size_t count(const char* table) { return std::stoul(test::query_text(db(), std::string("SELECT COUNT(*) FROM ") + table)); }
  // Compares names only: an added or missing file is noticed, a changed content of the sentinel is
  // not.
  bool outside_untouched() { return names_in(dir_ / "outside") == std::set<std::string>{"sentinel"}; }

  FakeClock fake_;
  SyncContext context_;
  MemoryRemote remote_{"dev-srv-1"};
  PassState pass_;
};

TEST_F(TransferTest, ADownloadIsVerifiedThenPlacedWithItsRowAndRecords) {
  const RemoteEntry e = on_server("sub/a.txt", "hello");
  std::vector<SyncProgress> seen;
  pass_.progress.sink = [&](const SyncProgress& p) { seen.push_back(p); };
  Result<ActionOutcome> got = download("sub/a.txt", std::nullopt, e);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, ActionOutcome::Done);
  EXPECT_EQ(text("sub/a.txt"), "hello");
  // The folder sub did not exist beforehand, so the download has to create it, and nothing but the
  // placed file may be in it.
  EXPECT_EQ(names_in(pass_.local_root), (std::set<std::string>{"sub", "sub/a.txt"}));
  Result<std::vector<SyncedFileRow>> rows = load_synced_files(db(), "fld-1");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].blake3, e.blake3);
  EXPECT_EQ((*rows)[0].remote_version, e.version);
  EXPECT_EQ((*rows)[0].size, 5);
  EXPECT_EQ(test::query_text(db(), "SELECT action FROM activity"), "received");
  EXPECT_EQ(test::query_text(db(), "SELECT bytes_used FROM monthly_usage"), "5");
  ASSERT_EQ(pass_.report_events.size(), 1u);
  // Reports carry the path on the server, with docs/ in front, while the local path is sub/a.txt.
  EXPECT_EQ(pass_.report_events[0].path, "docs/sub/a.txt");
  EXPECT_EQ(pass_.progress.bytes_done, 5u);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front().phase, "Downloading");
  EXPECT_EQ(seen.front().direction, "receive");
  // The last progress event belongs to the checksum step, which comes after the bytes have been
  // received.
  EXPECT_EQ(seen.back().phase, "Verifying");
}

TEST_F(TransferTest, AWrongChecksumIsStaleAndLeavesNothing) {
  RemoteEntry e = on_server("a.txt", "hello");
  // Only the entry is changed; the server still sends "hello", so the received bytes and the
  // listed checksum disagree.
  e.blake3 = hex_blake3("other");
  EXPECT_EQ(*download("a.txt", std::nullopt, e), ActionOutcome::Stale);
  EXPECT_TRUE(names_in(pass_.local_root).empty());
  // The counts are unsigned, so a sum of zero means that each table is empty.
  EXPECT_EQ(count("synced_files") + count("activity") + count("problems"), 0u);
  // An upper-case listed checksum matches.
  e.blake3 = hex_blake3("hello");
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : *e.blake3) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*download("a.txt", std::nullopt, e), ActionOutcome::Done);
}

TEST_F(TransferTest, KeepBothMovesTheOldCopyToAFreeNameOnly) {
  const RemoteEntry e = on_server("a.txt", "theirs");
  // The file's modification time comes from the real system clock, while the pass reads the fake
  // one. A time in 2033 makes a file written just now look old, so it is not held back as still
  // settling.
  fake_.set_unix_secs(2'000'000'000);  // the local file is long settled
  std::optional<LocalStat> mine = local("a.txt", "mine");
  ASSERT_EQ(*download("a.txt", mine, e, "a (conflict).txt"), ActionOutcome::Done);
  EXPECT_EQ(text("a.txt"), "theirs");
  EXPECT_EQ(text("a (conflict).txt"), "mine");
  // The outcome is Done, yet a conflict is recorded so that the user can learn of the second copy.
  EXPECT_EQ(test::query_text(db(), "SELECT kind FROM problems"), "conflict");

  // A taken copy name: nothing replaced, nothing left.
  mine = local("b.txt", "mine");
  test::write_text(pass_.local_root / "b (conflict).txt", "earlier copy");
  const RemoteEntry b = on_server("b.txt", "theirs");
  // The move aside may not replace an existing file. When the name is taken the whole action is
  // given up, with the user's file still at its own path.
  EXPECT_EQ(*download("b.txt", mine, b, "b (conflict).txt"), ActionOutcome::Stale);
  EXPECT_EQ(text("b.txt"), "mine");
  EXPECT_EQ(text("b (conflict).txt"), "earlier copy");
  EXPECT_EQ(names_in(pass_.local_root),
            (std::set<std::string>{"a.txt", "a (conflict).txt", "b.txt", "b (conflict).txt"}));
}

TEST_F(TransferTest, ALinkOnTheWayIsStaleAndNothingOutsideIsWritten) {
  const RemoteEntry e = on_server("sub/a.txt", "hello");
  // If the link were followed, the download would create outside/a.txt.
  fs::create_symlink(dir_ / "outside", pass_.local_root / "sub");
  EXPECT_EQ(*download("sub/a.txt", std::nullopt, e), ActionOutcome::Stale);
  EXPECT_TRUE(outside_untouched());
  // A link standing at the copy's folder.
  fs::remove(pass_.local_root / "sub");
  // This time the destination itself is ordinary and the link lies on the way to the copy name, so
  // it is the move of the user's file that would end up outside.
  fs::create_symlink(dir_ / "outside", pass_.local_root / "copies");
  fake_.set_unix_secs(2'000'000'000);
  const std::optional<LocalStat> mine = local("c.txt", "mine");
  const RemoteEntry c = on_server("c.txt", "theirs");
  EXPECT_EQ(*download("c.txt", mine, c, "copies/c.txt"), ActionOutcome::Stale);
  EXPECT_EQ(text("c.txt"), "mine");
  EXPECT_TRUE(outside_untouched());
}

// Three kinds, three results: NotFound means the plan is out of date and gives Stale, InUse
// concerns this one file and gives Failed with a problem row, and Revoked comes back as an error
// of run_download itself instead of an outcome.
TEST_F(TransferTest, AFailedDownloadIsSortedByItsKind) {
  const RemoteEntry e = on_server("a.txt", "hello");
  remote_.fail_next(RemoteCall::DownloadFile, SyncErrorKind::NotFound);
  EXPECT_EQ(*download("a.txt", std::nullopt, e), ActionOutcome::Stale);
  remote_.fail_next(RemoteCall::DownloadFile, SyncErrorKind::InUse, "busy file");
  EXPECT_EQ(*download("a.txt", std::nullopt, e), ActionOutcome::Failed);
  EXPECT_EQ(test::query_text(db(), "SELECT kind FROM problems"), "in_use");
  remote_.fail_next(RemoteCall::DownloadFile, SyncErrorKind::Revoked);
  EXPECT_FALSE(download("a.txt", std::nullopt, e).ok());
  EXPECT_FALSE(fs::exists(pass_.local_root / "a.txt"));
}

TEST_F(TransferTest, AnUploadSendsTheCheckedFileAndRecordsIt) {
  const std::optional<LocalStat> planned = local("dir/up.txt", "payload");
  // Started by hand, since on_server, which does it for downloads, is not used here.
  pass_.guard = RemoteChangeGuard::start(fake_.now_ns(), remote_.head_seq());
  Result<ActionOutcome> got = run_upload(pass_, context_, "dir/up.txt", UploadCondition{}, *planned);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, ActionOutcome::Done);
  EXPECT_EQ(remote_.content("root-1", "docs/dir/up.txt"), "payload");
  EXPECT_EQ(test::query_text(db(), "SELECT blake3 FROM synced_files"), hex_blake3("payload"));
  EXPECT_EQ(test::query_text(db(), "SELECT action FROM activity"), "sent");
  EXPECT_EQ(pass_.files_sent, 1u);
}

// Three ways for the file to differ from the plan: the file itself became a link, a folder on its
// path is a link, and its size changed.
TEST_F(TransferTest, AnUploadOfAFileSwappedOrChangedSinceTheScanIsStale) {
  const std::optional<LocalStat> planned = local("up.txt", "payload");
  // The same content as the planned file, so comparing contents could not tell the two apart.
  test::write_text(dir_ / "outside" / "secret", "payload");
  fs::remove(pass_.local_root / "up.txt");
  fs::create_symlink(dir_ / "outside" / "secret", pass_.local_root / "up.txt");
  EXPECT_EQ(*run_upload(pass_, context_, "up.txt", UploadCondition{}, *planned), ActionOutcome::Stale);
  fs::remove(pass_.local_root / "up.txt");
  fs::create_directories(pass_.local_root / "real");
  test::write_text(pass_.local_root / "real" / "x", "payload");
  fs::create_symlink(pass_.local_root / "real", pass_.local_root / "via");
  // The stat passed in is that of the very file the link leads to, so it matches, and the link in
  // the path is the only reason left for Stale.
  EXPECT_EQ(*run_upload(pass_, context_, "via/x", UploadCondition{}, *local_file_stat(pass_.local_root / "real" / "x")),
            ActionOutcome::Stale);
  // The size goes from 7 bytes to 15, so the old stat no longer describes the file.
  local("up.txt", "payload, longer");
  EXPECT_EQ(*run_upload(pass_, context_, "up.txt", UploadCondition{}, *planned), ActionOutcome::Stale);
  // The refusals come before the remote is called, so no byte was sent in any of the three cases.
  EXPECT_EQ(remote_.calls(RemoteCall::UploadFile), 0u);
  EXPECT_EQ(count("activity") + count("synced_files"), 0u);
}

TEST_F(TransferTest, AFailingRenameOfThePlacingKeepsTheOldFileWhole) {
  const RemoteEntry e = on_server("a.txt", "theirs");
  fake_.set_unix_secs(2'000'000'000);
  for (const bool keep_both : {false, true}) {
    SCOPED_TRACE(keep_both ? "KeepBoth" : "Receive");
    std::optional<LocalStat> mine;
    std::optional<ActionOutcome> outcome;
    // The three functions prepare a run, perform it and check it after an injected fault. The
    // return value counts the faulted runs, and a final run goes through without a fault.
    const size_t runs = test::for_each_save_fault(
        [&] {
          // Each run starts from an empty folder and a fresh stat, because an earlier run may have
          // moved the file or left a temporary.
          fs::remove_all(pass_.local_root);
          mine = local("a.txt", "mine");
        },
        [&] {
          Result<ActionOutcome> got = download("a.txt", mine, e,
                                               keep_both ? std::optional<std::string>("a (copy).txt") : std::nullopt);
          ASSERT_TRUE(got.ok()) << got.error().text();
          outcome = *got;
        },
        [&](const SaveFault&) {
          EXPECT_EQ(outcome, ActionOutcome::Failed);
          const bool at_path = text("a.txt") == "mine";
          const bool at_copy = keep_both && text("a (copy).txt") == "mine";
          // With keep-both, a fault at the second rename comes after the file has been moved
          // aside, so it may stand at either name, but it must be whole at one of them.
          EXPECT_TRUE(at_path || at_copy);
          for (const std::string& n : names_in(pass_.local_root)) {
            // A leftover such as .a.txt.tarlume-new may remain after a failed rename; a name
            // without both marks would look like a user's file and fails the test.
            const bool disposable = n.starts_with(".") && n.find(".tarlume-") != std::string::npos;
            EXPECT_TRUE(n == "a.txt" || n == "a (copy).txt" || disposable) << n;
          }
        });
    // Keep-both has two renames, the old file aside and the new one into place; a plain receive
    // has just the second.
    EXPECT_EQ(runs, keep_both ? 2u : 1u);
    EXPECT_EQ(outcome, ActionOutcome::Done);  // the last run, past every rename
    EXPECT_EQ(text("a.txt"), "theirs");
  }
}

// The download waits at the gate; the clock's hook acts at `act_ns` of slept time and
// opens the gate at `open_ns`.
class HeldTransferTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    // Must follow the base SetUp, which points the pass at remote_ directly.
    pass_.remote = &held_;
  }
  // The hook gets the total time slept so far. The lambda keeps `acted` between calls, so act runs
  // once however many sleeps follow. When both times are reached in the same call, act still runs
  // before the gate opens.
  void script(uint64_t act_ns, std::function<void()> act, uint64_t open_ns) {
    fake_.on_sleep([this, act_ns, act = std::move(act), open_ns, acted = false](uint64_t slept) mutable {
      if (!acted && slept >= act_ns) {
        acted = true;
        act();
      }
      if (slept >= open_ns) held_.gate.open();
    });
  }
  // Wraps the base fixture's remote_, which is built before it and destroyed after it.
  HeldRemote held_{remote_};
};

TEST_F(HeldTransferTest, TheTargetWrittenDuringTheDownloadStopsItAtTheNextWatch) {
  const RemoteEntry e = on_server("a.txt", "hello");
  // The file appears at the first sleep, but the gate opens only at 2.1 s, just past the 2 s
  // watch, so the watch notices the file while the download is still held.
  script(0, [this] { test::write_text(pass_.local_root / "a.txt", "written meanwhile"); }, 2'100'000'000);
  const ActionOutcome got = *download("a.txt", std::nullopt, e);
  // A file written this recently may count as still being written or as no longer matching the
  // plan; both leave it in place.
  EXPECT_TRUE(got == ActionOutcome::Settling || got == ActionOutcome::Stale);
  EXPECT_GE(fake_.slept_ns(), 2'000'000'000u);  // not before the watch interval
  EXPECT_EQ(text("a.txt"), "written meanwhile");
  EXPECT_EQ(names_in(pass_.local_root), std::set<std::string>{"a.txt"});  // the leftovers removed
}

TEST_F(HeldTransferTest, AnotherDevicesChangeStopsItAtTheNextGuard) {
  const RemoteEntry e = on_server("a.txt", "hello");
  // The write raises the server's sequence above the guard's start. The gate opens at 30.1 s, so
  // the check at 30 s comes first.
  script(0, [this] { remote_.put_file("other", "root-1", "docs/a.txt", "newer"); }, 30'100'000'000);
  EXPECT_EQ(*download("a.txt", std::nullopt, e), ActionOutcome::Stale);
  EXPECT_GE(fake_.slept_ns(), 30'000'000'000u);
  EXPECT_TRUE(names_in(pass_.local_root).empty());
}

TEST_F(HeldTransferTest, AParentSwappedForALinkMidDownloadWritesNothingOutside) {
  const RemoteEntry e = on_server("sub/a.txt", "hello");
  fs::create_directories(pass_.local_root / "sub");
  // The gate opens after 20 ms, well before the 2 s watch, so the download completes with the
  // folder already swapped.
  script(0, [this] {
    fs::rename(pass_.local_root / "sub", pass_.local_root / "sub-old");
    fs::create_symlink(dir_ / "outside", pass_.local_root / "sub");
  }, 20'000'000);
  Result<ActionOutcome> got = download("sub/a.txt", std::nullopt, e);
  // The outcome itself is left open; what matters is that no error comes back and where the bytes
  // went.
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(outside_untouched());
  // The file went where the held folder handle points, inside the root.
  EXPECT_EQ(text("sub-old/a.txt"), "hello");
}

TEST_F(HeldTransferTest, ACancelKeepsThePartFilesButACancelDuringVerificationRemovesThem) {
  const RemoteEntry e = on_server("a.txt", "hello");
  script(0, [this] { pass_.cancel->store(true); }, 20'000'000);
  EXPECT_EQ(*download("a.txt", std::nullopt, e), ActionOutcome::Cancelled);
  // The temporary is .a.txt.tarlume-new, and the part name puts another dot before it and
  // .tarlume-part after it, hence the two dots. It stays so that a later pass can resume.
  EXPECT_EQ(names_in(pass_.local_root), std::set<std::string>{"..a.txt.tarlume-new.tarlume-part"});

  // The flag is shared with the pass and would stop the second download at once. The hook does not
  // set it again, because its `acted` is already true.
  pass_.cancel->store(false);
  fs::remove(pass_.local_root / "..a.txt.tarlume-new.tarlume-part");
  held_.cancel_as_done = pass_.cancel;
  EXPECT_EQ(*download("a.txt", std::nullopt, e), ActionOutcome::Cancelled);
  // After a complete download there is nothing to resume, so the temporary and the carrier's part
  // file both go.
  EXPECT_TRUE(names_in(pass_.local_root).empty());
  EXPECT_EQ(count("synced_files") + count("activity"), 0u);
}

}  // namespace
}  // namespace tarlume
