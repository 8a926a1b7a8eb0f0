/*
 * Runs the ticket download against a loopback TLS peer and checks both ends: the files, part files
 * and resume records on the local disk, and the requests the peer logged. The first tests call the
 * sizing, retry and pause helpers directly. The rest serve seeded random files, list them as
 * items, set a fault, a hold or a limit where one is wanted, and compare the result with the
 * source bytes. The peer's log and the local folder last for a whole test, so looped cases take a
 * new target name or reset the old one, and request counts start from a mark taken before the
 * download. Tests that lower limits, change user or get killed do that in a child process.
 */
#include "receive/download/ticket_download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/file_io.h"
#include "base/save_faults.h"
#include "base/thread.h"
#include "tests/receive/download/ticket_download_support.h"
#include "tests/support/save_fault_loop.h"
#include "tests/support/self_spawn.h"

namespace tarlume {
namespace {

using test::MiB;
using testpeer::ContentFault;
namespace fs = std::filesystem;

// Leaves `times` at the switch's own default. A test that wants the fault to strike once sets
// `times` on the returned value, as the broken-off test does.
testpeer::ContentSwitch fault(ContentFault f, uint64_t after_bytes = 0) {
  testpeer::ContentSwitch s;
  s.fault = f;
  s.after_bytes = after_bytes;
  return s;
}

// The default for `times` is the largest count there is, so the peer goes on refusing for as long
// as a test can ask. An empty `retry_after` is the case of a server that names no wait.
testpeer::ContentSwitch status_fault(ContentFault f, int status, std::string retry_after = "",
                                     size_t times = std::numeric_limits<size_t>::max()) {
  testpeer::ContentSwitch s = fault(f);
  s.status = status;
  s.retry_after = std::move(retry_after);
  s.times = times;
  return s;
}

// Ranges are half-open, so {0, 716800} counts 716800 bytes. Overlapping ranges would be counted
// twice: the sum equals the bytes held only while the ranges are disjoint. No ranges give 0.
uint64_t held_total(const std::vector<ByteRange>& held) {
  uint64_t n = 0;
  for (const auto& [s, e] : held) n += e - s;
  return n;
}

// The expected sizes fit total / (8 * threads), kept between 1 and 8 MiB: 10 MiB on 8 threads
// would be 0.16 and is raised to 1, 4 GiB on 4 would be 128 and is cut to 8, 256 MiB on 4 is
// exactly 8, and 64 MiB on 4 is 2. Other tests here count requests by these figures, so a change
// of the rule changes their numbers too.
TEST(TicketDownloadSizing, PiecesGrowWithTheDownloadAndJobsKeepToTheirWindows) {
  EXPECT_EQ(download_piece_bytes(10 * MiB, 8), 1 * MiB);
  EXPECT_EQ(download_piece_bytes(uint64_t{4} << 30, 4), 8 * MiB);
  EXPECT_EQ(download_piece_bytes(256 * MiB, 4), 8 * MiB);
  EXPECT_EQ(download_piece_bytes(64 * MiB, 4), 2 * MiB);
  // Zero threads must still give a size. 8 MiB is what the same figures give for one thread: 64 /
  // 8.
  EXPECT_EQ(download_piece_bytes(64 * MiB, 0), 8 * MiB);

  // `held` and `jobs` are half-open byte ranges. With both empty, the loop below works out the
  // expected windows itself.
  struct Case {
    const char* name;
    uint64_t size;
    std::vector<ByteRange> held;
    std::vector<ByteRange> jobs;
  };
  const uint64_t half = MiB / 2;
  // Windows lie on a fixed grid of 1 MiB from the start of the file, and a held range cuts pieces
  // out of them without shifting the grid. Holding 1.5 to 2.5 MiB of a 3 MiB file leaves 0 to 1,
  // then 1 to 1.5 from the second window and 2.5 to 3 from the third. Two neighbouring gaps in
  // different windows stay two jobs.
  const std::vector<Case> cases = {
      {"ten 1 MiB jobs", 10 * MiB, {}, {}},
      {"a held prefix leaves the windows after it",
       10 * MiB,
       {{0, 3 * MiB}},
       {{3 * MiB, 4 * MiB}, {4 * MiB, 5 * MiB}, {5 * MiB, 6 * MiB}, {6 * MiB, 7 * MiB}, {7 * MiB, 8 * MiB},
        {8 * MiB, 9 * MiB}, {9 * MiB, 10 * MiB}}},
      {"a held range across a border splits both windows",
       3 * MiB,
       {{MiB + half, 2 * MiB + half}},
       {{0, MiB}, {MiB, MiB + half}, {2 * MiB + half, 3 * MiB}}},
      {"a short last window", 2 * MiB + 5, {{0, 2 * MiB}}, {{2 * MiB, 2 * MiB + 5}}},
      {"everything held gives no job", 3 * MiB, {{0, 3 * MiB}}, {}},
      {"holes inside one window", MiB, {{10, 20}, {30, 40}}, {{0, 10}, {20, 30}, {40, MiB}}},
  };
  for (const Case& c : cases) {
    // A new vector for each case, so jobs of an earlier case cannot mix with this one's.
    std::vector<RangeJob> jobs;
    download_jobs_for(3, c.size, c.held, MiB, jobs);
    std::vector<ByteRange> got;
    for (const RangeJob& j : jobs) {
      EXPECT_EQ(j.file, 3u) << c.name;
      got.emplace_back(j.start, j.end);
    }
    std::vector<ByteRange> want = c.jobs;
    // Looking at `jobs` alone would not do: the fully held file also expects an empty list, and
    // means it. The loop ends each window at `at + MiB`, so a case that relies on it needs a size
    // that is a whole number of MiB.
    if (want.empty() && c.held.empty()) {
      for (uint64_t at = 0; at < c.size; at += MiB) want.emplace_back(at, at + MiB);
    }
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(TicketDownloadSizing, RetryAfterDecidesTheWaitUpToTwoMinutes) {
  struct Case {
    uint16_t status;
    std::optional<std::string> header;
    uint64_t seconds;
  };
  // Without a usable header the wait is 5 s for 409 and 10 s for 503. "12a", "-3" and the empty
  // string count as unusable, while blanks and a plus sign around a number are accepted. Usable
  // values are held between 1 and 120, so "0" gives 1 and "600" gives 120. A number too large for
  // 64 bits is still a number: it gives the upper bound, not the default.
  const std::vector<Case> cases = {
      {409, "30", 30}, {409, "600", 120}, {409, "0", 1},       {409, std::nullopt, 5}, {503, std::nullopt, 10},
      {503, " +7 ", 7}, {409, "12a", 5},  {503, "", 10},       {409, "-3", 5},         {409, "99999999999999999999999", 120},
  };
  for (const Case& c : cases) {
    // A null pointer means the reply had no such header, which is a different input from an empty
    // one. The pointer refers to the string inside the case, which outlives the call.
    const std::string* h = c.header ? &*c.header : nullptr;
    EXPECT_EQ(retry_wait_seconds(c.status, h), c.seconds) << c.status << " " << c.header.value_or("(none)");
  }
}

TEST(TicketDownloadSizing, APauseWithTheStopSetEndsAtOnceAndStillTellsTheWait) {
  test::FakeClock fake;
  std::vector<bool> told;
  // The callback records what it is told in order, so the test can see both the start and the end
  // of a wait.
  auto on_wait = std::make_shared<const std::function<void(bool)>>([&](bool w) { told.push_back(w); });
  std::atomic<bool> stop{true};
  EXPECT_FALSE(ticket_pause_unless_stopped(on_wait, 30, &stop, fake.clock()));
  EXPECT_EQ(fake.slept_ns(), 0u);
  // Both calls are expected even though no time was slept. A caller that shows a waiting state on
  // true relies on the false to clear it, whichever way the pause ends.
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
  stop = false;
  // With the stop cleared the same pause runs its full length, 30 s or 30,000,000,000 ns on the
  // injected clock, and returns true to say the caller may go on.
  EXPECT_TRUE(ticket_pause_unless_stopped(on_wait, 30, &stop, fake.clock()));
  EXPECT_EQ(fake.slept_ns(), uint64_t{30} * 1'000'000'000);
}

using TicketDownloadTest = test::ContentPeerTest;

TEST_F(TicketDownloadTest, OneFileArrivesOnEightThreadsInExactRangesOverAtMostNineConnections) {
  const fs::path source = serve("", 10 * MiB, 1);
  const fs::path target = local_dir_ / "sub" / "one.bin";
  // Progress may be reported from several download threads at once, so the highest value is kept
  // in an atomic.
  std::atomic<uint64_t> last{0};
  DownloadOptions o;
  o.threads = 8;
  o.progress = [&](uint64_t n) {
    uint64_t seen = last.load();
    // Reports can arrive out of order, and a plain store could let a smaller total overwrite a
    // larger one. A failed exchange reloads `seen`, so the loop ends once this value is stored or
    // a higher one is already there.
    while (n > seen && !last.compare_exchange_weak(seen, n)) {
    }
  };
  const Result<DownloadResult> r = download({item("", 10 * MiB, target)}, o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, (DownloadResult{10 * MiB, true}));
  EXPECT_EQ(test::b3sum_file(target), test::b3sum_file(source));
  EXPECT_EQ(last.load(), 10 * MiB);
  std::vector<std::string> asked = ranges_asked();
  // Threads send their requests in no fixed order, so both lists are sorted and compared as text.
  // The order of requests is not part of what is checked.
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> want;
  // The end in a Range header is inclusive, unlike the half-open ranges of the jobs, hence the
  // minus one: the first window is bytes=0-1048575.
  for (uint64_t k = 0; k < 10; ++k) want.push_back("bytes=" + std::to_string(k * MiB) + "-" + std::to_string((k + 1) * MiB - 1));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(asked, want);
  EXPECT_EQ(state_.entries_for("/done").size(), 1u);
  // Eight threads that keep their connections need eight for ten ranges, and the bound leaves one
  // more. A new connection for each request would go past it.
  EXPECT_LE(peer_->connections(), 9u);
  EXPECT_FALSE(test::exists(part_and_resume_paths(target)->part));
  EXPECT_FALSE(test::exists(part_and_resume_paths(target)->resume));
}

TEST_F(TicketDownloadTest, AFolderOfTwoHundredFilesArrivesByteEqual) {
  std::vector<DownloadItem> items;
  std::vector<std::pair<fs::path, fs::path>> pairs;
  uint64_t total = 0;
  for (int i = 0; i < 200; ++i) {
    // Every tenth file is empty; the others up to 300 KiB, some past a piece.
    const uint64_t size = i % 10 == 0 ? 0 : (static_cast<uint64_t>(i) * 7919) % (300 * 1024) + 1;
    // Seven folders are shared among the 200 files, and the names contain a space, so the path
    // must survive being put into a request and read back.
    const std::string path = "set/d" + std::to_string(i % 7) + "/file " + std::to_string(i) + ".dat";
    // The seed differs from file to file, so content that landed under the wrong name shows up as
    // a difference.
    const fs::path source = serve(path, size, 100 + static_cast<uint64_t>(i));
    const fs::path target = local_dir_ / path;
    items.push_back(item(path, size, target));
    pairs.emplace_back(source, target);
    total += size;
  }
  DownloadOptions o;
  o.threads = 8;
  const Result<DownloadResult> r = download(items, o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, (DownloadResult{total, true}));
  for (const auto& [source, target] : pairs) {
    // Stops at the first file that differs, so one fault does not print up to 200 whole files.
    ASSERT_EQ(test::read_file(target), test::read_file(source)) << target;
  }
  EXPECT_LE(peer_->connections(), 9u);
}

TEST_F(TicketDownloadTest, WhatAPartFileHoldsCountsOnlyWhenItsRecordIsTrusted) {
  const uint64_t size = 3 * MiB;
  const int64_t listed = 1'700'000'000'000'000'000;
  const fs::path source = serve("", size, 11, listed);
  const std::vector<uint8_t> want = test::read_file(source);
  // Only the first MiB matches the source; the rest is noise from another seed. A download that
  // skipped bytes the record does not list would leave noise in the target and fail the comparison
  // at the end of the loop.
  std::vector<uint8_t> first_mib_right = test::random_bytes(size, 12);
  std::copy_n(want.begin(), MiB, first_mib_right.begin());
  const auto record = [](std::optional<int64_t> mtime, uint64_t sz, std::vector<ByteRange> ranges) {
    return resume_state_encode(ResumeState{1, sz, mtime, std::move(ranges)});
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> part;
    std::string record;
    std::optional<int64_t> modified;
    bool record_as_link;
    // Bytes expected from the server: 2 MiB when the record is believed, the full 3 MiB when it is
    // thrown away, and 0 when it covers the whole file.
    uint64_t fetched;
  };
  const std::vector<Case> cases = {
      {"a matching record resumes", first_mib_right, record(listed, size, {{0, MiB}}), listed, false, 2 * MiB},
      {"a null stamp resumes an item listed without one", first_mib_right, record(std::nullopt, size, {{0, MiB}}),
       std::nullopt, false, 2 * MiB},
      {"a null stamp for an item listed with one", first_mib_right, record(std::nullopt, size, {{0, MiB}}), listed,
       false, size},
      {"another stamp", first_mib_right, record(listed + 1, size, {{0, MiB}}), listed, false, size},
      {"another size", first_mib_right, record(listed, size + 1, {{0, MiB}}), listed, false, size},
      {"a part shorter than the file", std::vector<uint8_t>(want.begin(), want.begin() + 2 * MiB),
       record(listed, size, {{0, MiB}}), listed, false, size},
      {"ranges that overlap", first_mib_right, record(listed, size, {{0, MiB}, {10, 20}}), listed, false, size},
      {"a record that is a link", first_mib_right, record(listed, size, {{0, MiB}}), listed, true, size},
      {"everything held moves into place unasked", want, record(listed, size, {{0, size}}), listed, false, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path target = local_dir_ / ("held" + std::to_string(n++));
    const PartPaths paths = *part_and_resume_paths(target);
    test::write_file(paths.part, c.part);
    // The text behind the link is a record that would be accepted as a plain file, so being a link
    // is the one reason left to refuse it.
    if (c.record_as_link) {
      const fs::path elsewhere = local_dir_ / ("record" + std::to_string(n));
      test::write_text(elsewhere, c.record);
      fs::create_symlink(elsewhere, paths.resume);
    } else {
      test::write_text(paths.resume, c.record);
    }
    // The log grows over all cases, so only requests after this count belong to the present one.
    const size_t before = state_.entries_for("/content").size();
    DownloadOptions o;
    o.threads = 1;
    const Result<DownloadResult> r = download({item("", size, target, c.modified)}, o);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, (DownloadResult{c.fetched, true})) << c.name;
    // With one thread a 3 MiB file is cut into pieces of 1 MiB, so the bytes fetched divided by 1
    // MiB is the number of requests: 2 after a resume, 3 from the start, none when all is held.
    EXPECT_EQ(state_.entries_for("/content").size() - before, c.fetched / MiB) << c.name;
    EXPECT_EQ(test::read_file(target), want) << c.name;
    EXPECT_FALSE(test::exists(paths.part)) << c.name;
    EXPECT_FALSE(test::exists(paths.resume)) << c.name;
  }
}

TEST_F(TicketDownloadTest, EmptyFilesAreMadeAndTheDownloadReportedDone) {
  const fs::path old_file = local_dir_ / "old.txt";
  test::write_text(old_file, "old content");
  // Neither parent folder exists yet, so making an empty file also has to make its folders. The
  // other target exists with content, which must be gone afterwards.
  const fs::path fresh = local_dir_ / "deep" / "er" / "new.txt";
  const Result<DownloadResult> r = download({item("old.txt", 0, old_file), item("deep/er/new.txt", 0, fresh)});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, (DownloadResult{0, true}));
  EXPECT_EQ(test::read_text(old_file), "");
  EXPECT_EQ(test::read_text(fresh), "");
  // An ordinary new file's mode: a mask of 022 gives 0644. A file left with the tighter mode of a
  // temporary one would fail here.
  EXPECT_EQ(test::mode_of(fresh), 0666u & ~file_creation_mask());
  EXPECT_TRUE(state_.entries_for("/content").empty());
  // No content request is made for an empty file, yet the server must still be told that the
  // download is over.
  EXPECT_EQ(state_.entries_for("/done").size(), 1u);
}

TEST_F(TicketDownloadTest, MoreFilesThanTheSoftDescriptorLimitStillArrive) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the download's threads start in a forked child of a threaded process, which this sanitizer "
                  "does not support";
#endif
  std::vector<DownloadItem> items;
  // Sizes run from 1 to 300 bytes. None is empty, so each file has content to fetch, and the size
  // identifies the file when the targets are checked.
  for (int i = 0; i < 300; ++i) {
    const std::string path = "many/" + std::to_string(i);
    serve(path, 1 + static_cast<uint64_t>(i), 200 + static_cast<uint64_t>(i));
    items.push_back(item(path, 1 + static_cast<uint64_t>(i), local_dir_ / path));
  }
  const std::string origin = peer_->origin();
  // A soft limit alone, and a hard one too, which no raising gets past: a bounded set
  // of part files is open at a time, whatever the number of files. The hard limit
  // leaves 48 descriptors beside those the child inherits, for 8 threads.
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard limit of 48 more" : "soft limit of 128");
    // Clears the targets of the first pass. Otherwise the second pass could succeed on files that
    // were already there.
    for (const DownloadItem& i : items) fs::remove(i.target);
    // The limits are lowered in a child because they hold for a whole process, and a lowered hard
    // limit cannot be raised again without privilege. The child reports through its text: empty
    // means success, anything else names the step that failed.
    const std::string report = test::run_in_child(
        [&]() -> std::string {
          struct rlimit low {};
          if (::getrlimit(RLIMIT_NOFILE, &low) != 0) return "getrlimit failed";
          // Only the soft limit drops here, and the hard one keeps its value, so the download may
          // raise the soft limit again.
          low.rlim_cur = 128;
          if (hard) {
            // The child inherits open descriptors from the test process, and their number varies.
            // Counting them first keeps the room left for the download the same from run to run.
            const auto open = static_cast<rlim_t>(
                std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
            low.rlim_cur = low.rlim_max = open + 48;
          }
          if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return "setrlimit failed";
          // The client is made after the limit is set, so its sockets have to fit under it as
          // well.
          Result<ServerClient> client = ServerClient::make(origin, user_agent_text());
          if (!client.ok()) return client.error().text();
          DownloadOptions o;
          o.threads = 8;
          const Result<DownloadResult> r = ticket_https_download(*client, test::kTicketSecret, items, o);
          if (!r.ok()) return r.error().text();
          return r->complete ? "" : "incomplete";
        },
        false);
    EXPECT_EQ(report, "");
    for (const DownloadItem& i : items) ASSERT_EQ(fs::file_size(i.target), i.bytes) << i.path;
  }
}

// A listing whose sizes pass what the disk holds fails with the disk's sentence before
// any part file takes room or any range is asked for, however large it claims to be.
TEST_F(TicketDownloadTest, ListedSizesBeyondTheFreeSpaceFailBeforeAnyPartIsSized) {
  std::vector<DownloadItem> items;
  for (int i = 0; i < 512; ++i) {
    const std::string path = "huge/" + std::to_string(i);
    // 2 TiB each for 512 items makes the 1024 TiB in the expected message. Nothing is served under
    // these names, as the download must fail before it asks for content.
    items.push_back(item(path, uint64_t{2} << 40, local_dir_ / path));
  }
  DownloadOptions o;
  o.threads = 8;
  const Result<DownloadResult> r = download(items, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code(), ENOSPC) << r.error().text();
  // `rfind` with position 0 tests for a prefix. The text after it depends on the machine's disk,
  // so it is left unchecked.
  EXPECT_EQ(r.error().text().rfind("there is not enough space on this computer: 1024.00 TiB needed, ", 0), 0u)
      << r.error().text();
  EXPECT_TRUE(state_.entries_for("/content").empty());
  for (const DownloadItem& i : items) {
    const Result<PartPaths> p = part_and_resume_paths(i.target);
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE(test::exists(p->part)) << p->part;
  }
}

// Folders below the root are the server's names: a link planted for one of them, or
// for the ticket's own folder, fails the download and nothing lands where it points.
TEST_F(TicketDownloadTest, ALinkPlantedForAFolderFailsTheDownloadAndWritesNothingOutside) {
  serve("docs/a.txt", MiB, 31);
  const fs::path root = local_dir_ / "dl";
  const fs::path elsewhere = local_dir_ / "elsewhere";
  const struct {
    const char* name;
    fs::path link;  // made as a link to `elsewhere`
  } cases[] = {
      {"a listed folder", root / "Share" / "docs"},
      {"the ticket's own folder", root / "Share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::remove_all(elsewhere);
    // The folder behind the link already has a `docs`, so a download that followed the `Share`
    // link would find its whole path in place and write there. Without it, the second case could
    // fail merely because a folder was absent.
    fs::create_directories(elsewhere / "docs");
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(elsewhere, c.link);
    DownloadOptions o;
    // The root divides the path: folders up to it are the user's own choice, and links are refused
    // in the part below.
    o.root = root;
    const Result<DownloadResult> r = download({item("docs/a.txt", MiB, root / "Share" / "docs" / "a.txt")}, o);
    ASSERT_FALSE(r.ok());
    // Opening a link as a folder without following it can report either code, depending on the
    // flags used.
    EXPECT_TRUE(r.error().os_code() == ELOOP || r.error().os_code() == ENOTDIR) << r.error().text();
    // The same prefix covers both cases, since the path of the listed folder begins with that of
    // `Share`.
    EXPECT_EQ(r.error().text().rfind("cannot create " + (root / "Share").string(), 0), 0u) << r.error().text();
    size_t outside = 0;
    // Only regular files are counted, because the `docs` folder was put there by the test itself.
    for (const auto& e : fs::recursive_directory_iterator(elsewhere)) outside += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(outside, 0u);
    EXPECT_TRUE(state_.entries_for("/content").empty());
  }
}

TEST_F(TicketDownloadTest, EachBadReplyFailsWithItsText) {
  const fs::path source = serve("", 4 * MiB, 2);
  const std::string a = client_.address;
  struct Case {
    testpeer::ContentSwitch sw;
    std::string text;  // the whole failure text, or its start when it ends with ": "
  };
  // A reply that ends early gives a fixed sentence, while a dropped connection adds a cause from
  // the network layer. That cause can vary, so the expected text stops at ": " and is compared as
  // a prefix.
  const std::vector<Case> cases = {
      {fault(ContentFault::OtherRange), a + " did not send the range asked for"},
      {fault(ContentFault::WholeFile), a + " sent the whole file when part of it was asked for"},
      {fault(ContentFault::Overlong), a + " sent more than was asked for"},
      {fault(ContentFault::Endless), a + " sent more than was asked for"},
      {fault(ContentFault::Short, 700 * 1024), "the download from " + a + " broke off"},
      {fault(ContentFault::CloseMidBody, 300 * 1024), "the download from " + a + " broke off: "},
      {status_fault(ContentFault::Status, 500), a + " refused: 500 Internal Server Error"},
      {status_fault(ContentFault::Status, 404), "This link no longer works: it may have expired, been used, or been switched off. "
                                    "Ask the person who sent it for a new one."},
  };
  int n = 0;
  for (const Case& c : cases) {
    content_.set_fault(c.sw);
    DownloadOptions o;
    o.threads = 1;
    // A new target for each case: a part file left by the case before could be resumed and change
    // which range is asked for.
    const fs::path target = local_dir_ / ("bad" + std::to_string(n++));
    const Result<DownloadResult> r = download({item("", 4 * MiB, target)}, o);
    ASSERT_FALSE(r.ok()) << c.text;
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.text);
    }
    EXPECT_FALSE(test::exists(target)) << c.text;
  }
  // Looked at once for the whole loop: not one of the failed downloads may have been reported as
  // done.
  EXPECT_TRUE(state_.entries_for("/done").empty());
}

TEST_F(TicketDownloadTest, ConflictAndBusyRepliesAreRetriedAfterTheWaitTheServerAsks) {
  const fs::path source = serve("", 2 * MiB, 3);
  struct Case {
    int status;
    std::string retry_after;
    // How many requests are refused before the peer serves normally.
    size_t times;
    uint64_t slept_s;  // on the injected clock
    std::string failure;
  };
  // Waits add up on the fake clock. Two 503 replies without a header cost 10 + 10 = 20 s. A 409
  // asking for 30 s is tried again at 30, 60, 90 and 120 s and then given up, though 100 refusals
  // were ready. A 503 is borne longer: 90 waits of 10 s, 900 in all. The 600 s header is cut to
  // 120, and the try after that wait is still allowed to succeed.
  const std::vector<Case> cases = {
      {409, "30", 1, 30, ""},
      {409, "600", 1, 120, ""},
      {409, "0", 1, 1, ""},
      {409, "", 1, 5, ""},
      {503, "", 2, 20, ""},
      // Still refused 120 s after the first try: the server's sentence.
      {409, "30", 100, 120, client_.address + " refused: 409 Conflict"},
      {503, "", 1000, 900, client_.address + " is busy. Try again in a few minutes."},
  };
  int n = 0;
  for (const Case& c : cases) {
    content_.set_fault(status_fault(ContentFault::Status, c.status, c.retry_after, c.times));
    test::FakeClock fake;
    DownloadOptions o;
    o.threads = 1;
    // Without the injected clock the last case alone would really wait for a quarter of an hour.
    o.clock = fake.clock();
    const fs::path target = local_dir_ / ("retry" + std::to_string(n++));
    const Result<DownloadResult> r = download({item("", 2 * MiB, target)}, o);
    EXPECT_EQ(fake.slept_ns() / 1'000'000'000, c.slept_s) << c.status << " " << c.retry_after;
    if (c.failure.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(test::read_file(target), test::read_file(source));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.failure);
    }
  }
}

TEST_F(TicketDownloadTest, ABrokenOffReplyIsResumedFromWhatArrived) {
  const fs::path source = serve("", 3 * MiB, 4);
  const fs::path target = local_dir_ / "broken.bin";
  testpeer::ContentSwitch once = fault(ContentFault::Short, 700 * 1024);
  // The fault must be spent by the first download, or the resumed one would break off as well.
  once.times = 1;
  content_.set_fault(once);
  DownloadOptions o;
  o.threads = 1;
  const Result<DownloadResult> first = download({item("", 3 * MiB, target)}, o);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "the download from " + client_.address + " broke off");
  const std::optional<ResumeState> record = record_of(target);
  ASSERT_TRUE(record);
  // The record reaches to the last byte that arrived, 716800, and not just to the last finished
  // piece. The part of a window received before the break is not fetched again.
  EXPECT_EQ(record->ranges, (std::vector<ByteRange>{{0, 700 * 1024}}));

  const size_t before = state_.entries_for("/content").size();
  const Result<DownloadResult> second = download({item("", 3 * MiB, target)}, o);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, (DownloadResult{3 * MiB - 700 * 1024, true}));
  // The resumed window keeps its old border: the first request covers only 716800 to 1048575, and
  // the later ones lie on the usual 1 MiB grid. Together they come to 3145728 - 716800 = 2428928
  // bytes.
  EXPECT_EQ(ranges_asked(before), (std::vector<std::string>{"bytes=716800-1048575", "bytes=1048576-2097151",
                                                             "bytes=2097152-3145727"}));
  EXPECT_EQ(test::read_file(target), test::read_file(source));
}

// A download that resumes a part: its one record save (after the second mebibyte) and
// the placement of the finished part, each step failed in turn.
TEST_F(TicketDownloadTest, EachFailedStepOfARecordSaveKeepsTheLastRecordAndFailsTheDownload) {
  const uint64_t size = 3 * MiB;
  const fs::path source = serve("", size, 13);
  const std::vector<uint8_t> want = test::read_file(source);
  const fs::path target = local_dir_ / "faulted.bin";
  const PartPaths paths = *part_and_resume_paths(target);
  // Encodes the record the download itself would write for a held prefix, with the same default
  // stamp as the item. It serves both to plant a record and to compare the saved text exactly.
  const auto record = [&](uint64_t held) {
    return resume_state_encode(ResumeState{1, size, item("", size, target).modified, {{0, held}}});
  };
  std::vector<uint8_t> first_mib_right = test::random_bytes(size, 14);
  std::copy_n(want.begin(), MiB, first_mib_right.begin());
  DownloadOptions o;
  o.threads = 1;
  // Starts as an error, so the result can be assigned in the run step and read in the check step.
  Result<DownloadResult> r = Error::msg("not run");
  const size_t runs = test::for_each_save_fault(
      [&] {
        fs::remove(target);  // a run that no fault reached completed the download
        // Part and record are put back before each run, because the run before may have written
        // more of the part or saved a newer record.
        test::write_file(paths.part, first_mib_right);
        test::write_text(paths.resume, record(MiB));
      },
      [&] { r = download({item("", size, target)}, o); },
      [&](const SaveFault& fault) {
        // The second rename places the finished part: the record saved before it stands.
        const bool placing = fault.step == SaveStep::kRename && fault.nth == 2;
        ASSERT_FALSE(r.ok());
        const std::string text = r.error().text();
        EXPECT_EQ(r.error().os_code(), fault.error) << text;
        // A failed save must name the record's file, and a failed placement must say that the part
        // could not be moved into place, so the user can tell which of the two went wrong.
        EXPECT_NE(text.find(placing ? std::string("into place") : paths.resume.filename().string()), std::string::npos)
            << text;
        EXPECT_NE(text.find(std::strerror(fault.error)), std::string::npos) << text;
        // A failed save leaves the old record of 1 MiB untouched. When the placement fails, the
        // save before it has already succeeded, so 2 MiB are on record. In both cases the next
        // download can resume.
        EXPECT_EQ(test::read_text(paths.resume), record(placing ? 2 * MiB : MiB));
        EXPECT_TRUE(test::temporaries_in(local_dir_.path()).empty());
        EXPECT_FALSE(test::exists(target));
      });
  EXPECT_EQ(runs, 5u);  // the record's open, write, fsync and rename (no folder flush), then the placement
  // Starts once more from the same part and record with no fault set, to show that this setup
  // completes by itself and that the failures came from the faults.
  test::write_file(paths.part, first_mib_right);
  test::write_text(paths.resume, record(MiB));
  const Result<DownloadResult> whole = download({item("", size, target)}, o);
  ASSERT_TRUE(whole.ok()) << whole.error().text();
  EXPECT_EQ(test::read_file(target), want);
}

TEST_F(TicketDownloadTest, AStopLeavesRecordsOfEveryByteWrittenAndSendsNoDone) {
  const fs::path source = serve("", 16 * MiB, 5);
  const fs::path target = local_dir_ / "stopped.bin";
  std::atomic<bool> stop{false};
  DownloadOptions o;
  o.threads = 4;
  o.stop = &stop;
  o.progress = [&](uint64_t n) {
    // Raised from inside the download, at a point where some of the 16 MiB has arrived and some
    // has not. Threads busy with a piece may still add bytes after this, so the test checks bounds
    // and not an exact count.
    if (n >= 5 * MiB) stop = true;
  };
  const Result<DownloadResult> r = download({item("", 16 * MiB, target)}, o);
  // Being stopped is not an error: the result is ok and `complete` is false.
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->complete);
  EXPECT_GE(r->fetched, 5 * MiB);
  EXPECT_LT(r->fetched, 16 * MiB);
  EXPECT_TRUE(state_.entries_for("/done").empty());
  EXPECT_FALSE(test::exists(target));
  const std::optional<ResumeState> record = record_of(target);
  ASSERT_TRUE(record);
  // The download began with nothing held, so what the record lists must equal what was fetched. A
  // smaller sum would mean that bytes already written get fetched again next time.
  EXPECT_EQ(held_total(record->ranges), r->fetched);
  const std::vector<uint8_t> part = test::read_file(part_and_resume_paths(target)->part);
  const std::vector<uint8_t> want = test::read_file(source);
  // The part has the full length of the file from early on, so its length says nothing about how
  // much arrived. Only the record does.
  ASSERT_EQ(part.size(), want.size());
  // Only recorded ranges are compared, as bytes outside them may not have been written.
  for (const auto& [s, e] : record->ranges) {
    EXPECT_TRUE(std::equal(part.begin() + static_cast<std::ptrdiff_t>(s), part.begin() + static_cast<std::ptrdiff_t>(e),
                           want.begin() + static_cast<std::ptrdiff_t>(s)))
        << s << ".." << e;
  }

  // The next download fetches the rest only and ends byte-equal.
  o.stop = nullptr;
  o.progress = nullptr;
  const Result<DownloadResult> rest = download({item("", 16 * MiB, target)}, o);
  ASSERT_TRUE(rest.ok()) << rest.error().text();
  // The two downloads add up to the file exactly: if the first fetched 6 MiB, this one must fetch
  // 10.
  EXPECT_EQ(*rest, (DownloadResult{16 * MiB - r->fetched, true}));
  EXPECT_EQ(test::read_file(target), want);
}

// The child half of the kill test: downloads until the parent kills it.
TEST_F(TicketDownloadTest, DISABLED_DownloadUntilKilled) {
  // The name's prefix keeps this test out of ordinary runs; the parent starts it by its full name
  // and passes the peer, certificate and target through the environment. Run without them, it
  // fails here.
  const char* origin = std::getenv("TARLUME_TEST_ORIGIN");
  const char* ca = std::getenv("TARLUME_TEST_CA");
  const char* target = std::getenv("TARLUME_TEST_TARGET");
  ASSERT_TRUE(origin && ca && target);
  const std::vector<uint8_t> der = test::read_file(ca);
  // The child has to trust the root certificate of the parent's peer, since it connects to that
  // one and not to the peer its own fixture started.
  set_trusted_certificates({der});
  const ServerClient client = client_of(origin);
  DownloadOptions o;
  // One thread takes the pieces in order, so what is held at the kill is a single range from the
  // start of the file.
  o.threads = 1;
  const DownloadItem one = item("", 8 * MiB, target);
  (void)ticket_https_download(client, test::kTicketSecret, std::span(&one, 1), o);
  ADD_FAILURE() << "the download ended before it was killed";
}

TEST_F(TicketDownloadTest, ADownloadKilledMidwayAsksOnlyForTheMissingRangesNextTime) {
  const fs::path source = serve("", 8 * MiB, 6);
  const fs::path target = local_dir_ / "killed.bin";
  const fs::path ca = local_dir_ / "ca.der";
  test::write_file(ca, pki_->root.der());
  // Three content replies go through and the fourth is held at the gate, which stops the child at
  // a known place.
  content_.hold_after(3);
  const pid_t child = test::spawn_self({.test = "TicketDownloadTest.DISABLED_DownloadUntilKilled",
                                        .env = {"TARLUME_TEST_ORIGIN=" + peer_->origin(), "TARLUME_TEST_CA=" + ca.string(),
                                                "TARLUME_TEST_TARGET=" + target.string()}});
  ASSERT_GT(child, 0);
  // A fourth request waiting at the gate shows that the single thread has finished its first three
  // pieces. Killing earlier would leave the record's content to chance.
  ASSERT_TRUE(content_.gate().wait_for_waiting(1, 120'000));
  // SIGKILL cannot be caught, so the child gets no chance to save anything on the way out. The
  // record found below was on disk before the kill.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  EXPECT_EQ(test::wait_exit_code(child), -1);
  // Opened before the second download, whose requests would otherwise be held at the same gate.
  content_.gate().open();

  const std::optional<ResumeState> record = record_of(target);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ranges, (std::vector<ByteRange>{{0, 3 * MiB}}));
  const size_t before = state_.entries_for("/content").size();
  DownloadOptions o;
  o.threads = 2;
  const Result<DownloadResult> r = download({item("", 8 * MiB, target)}, o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, (DownloadResult{5 * MiB, true}));
  std::vector<std::string> asked = ranges_asked(before);
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> want;
  // Pieces 0 to 2 are on record, so only 3 to 7 may be asked for: 5 MiB in five requests.
  for (uint64_t k = 3; k < 8; ++k) want.push_back("bytes=" + std::to_string(k * MiB) + "-" + std::to_string((k + 1) * MiB - 1));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(asked, want);
  EXPECT_EQ(test::b3sum_file(target), test::b3sum_file(source));
}

TEST_F(TicketDownloadTest, PlantedLinksLeaveTheirTargetsUntouched) {
  const fs::path a_source = serve("a", 3 * MiB, 7);
  const fs::path b_source = serve("b", 3 * MiB, 8);
  serve("e", 0, 9);
  const fs::path home = local_dir_ / "home";
  fs::create_directory(home);
  // The download below runs as another user, who must be able to create files in `home` and reach
  // it through the folder above.
  ASSERT_TRUE(test::hand_to_nobody(local_dir_.path()));
  ASSERT_TRUE(test::hand_to_nobody(home));
  // The sources are read before the change of user, so the child compares with bytes in memory and
  // needs no access to the server's folder.
  const std::vector<uint8_t> want_a = test::read_file(a_source);
  const std::vector<uint8_t> want_b = test::read_file(b_source);
  const std::string origin = peer_->origin();
  const std::string report = test::run_as_nobody([&]() -> std::string {
    const std::string precious = "precious";
    for (const char* v : {"victim-part", "victim-tmp", "victim-empty"}) test::write_text(home / v, precious);
    // One link for each name the download would write to: the part file of `a`, the temporary file
    // of the record of `b`, and the final name of the empty `e`. Writing through any of them would
    // change its victim.
    fs::create_symlink(home / "victim-part", home / ".a.tarlume-part");
    fs::create_symlink(home / "victim-tmp", home / ".b.tarlume-part.resume.tmp");
    fs::create_symlink(home / "victim-empty", home / "e");
    Result<ServerClient> client = ServerClient::make(origin, user_agent_text());
    if (!client.ok()) return client.error().text();
    DownloadOptions o;
    o.threads = 1;
    const std::vector<DownloadItem> items = {item("a", 3 * MiB, home / "a"), item("b", 3 * MiB, home / "b"),
                                             item("e", 0, home / "e")};
    const Result<DownloadResult> r = ticket_https_download(*client, test::kTicketSecret, items, o);
    if (!r.ok()) return "download: " + r.error().text();
    for (const char* v : {"victim-part", "victim-tmp", "victim-empty"}) {
      if (test::read_text(home / v) != precious) return std::string(v) + " was changed";
    }
    if (test::read_file(home / "a") != want_a) return "a differs";
    if (test::read_file(home / "b") != want_b) return "b differs";
    struct stat st {};
    // `lstat` looks at the name itself. With `stat`, a link still in place would be followed and
    // could pass for a regular file.
    if (::lstat((home / "e").c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return "e is no empty file";
    return "";
  });
  EXPECT_EQ(report, "");
}

using BigTicketDownloadTest = test::ContentPeerTest;

TEST_F(BigTicketDownloadTest, AGibibyteArrivesOnEightThreadsByteEqual) {
  const uint64_t size = uint64_t{1} << 30;
  const fs::path source = serve("", size, 10);
  const fs::path target = local_dir_ / "big.bin";
  DownloadOptions o;
  o.threads = 8;
  const Result<DownloadResult> r = download({item("", size, target)}, o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, (DownloadResult{size, true}));
  const std::optional<std::string> want = test::b3sum_file(source);
  // Two failed checksums would compare as equal, so the source's must be known to exist before the
  // target's is compared with it.
  ASSERT_TRUE(want);
  EXPECT_EQ(test::b3sum_file(target), want);
  EXPECT_LE(peer_->connections(), 9u);
  // 1 GiB over 8 * 8 would be 16 MiB a piece, which the upper bound cuts to 8 MiB: 2^30 / 2^23 =
  // 128 requests, with none repeated.
  EXPECT_EQ(ranges_asked().size(), 128u);
}

}  // namespace
}  // namespace tarlume
