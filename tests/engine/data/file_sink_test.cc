/*
 * Takes file sinks through their life in a scratch folder: a part file is opened beside the
 * target, lanes queue blocks into it, a finish yields the hash, and a commit renames the file into
 * place or a drop ends it early. What an open can reuse is laid down beforehand, as a record of
 * held ranges or as a plan of runs to take from an older file. Gates passed in the options hold
 * the background jobs, so that the states in between can be checked. A sink locks its part file,
 * so a test ends one sink before it opens the next on the same target. The last tests call the
 * rename, folder and job-cutting helpers directly.
 */
#include "engine/data/file_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/dir_handle.h"
#include "base/file_io.h"
#include "base/unique_fd.h"
#include "engine/data/file_sink_workers.h"
#include "engine/disk/part_file.h"
#include "engine/disk/resume_state.h"
#include "engine/treehash/treehash.h"
#include "tests/support/save_fault_loop.h"
#include "tests/support/sink_test_support.h"

namespace tarlume {
namespace {

using test::KiB;
using test::MiB;
using test::ScratchDir;
namespace fs = std::filesystem;

using test::kStamp;
using test::record_at;

using test::Gate;
using test::finish_hash;
using test::pump;

// Options whose `threads` rehash threads pass `gate` before each job.
FileSinkOptions gated(std::function<void(const std::atomic<bool>&)> gate, uint32_t threads) {
  FileSinkOptions options;
  options.job_gate = std::move(gate);
  options.parallelism = threads;
  return options;
}

// Stores beside `part` the plan of a new file of `size` bytes that takes `runs` from the
// file at `basis` as it is now.
void write_plan(const fs::path& part, const fs::path& basis, uint64_t size, std::vector<Reuse> runs) {
  // The plan stores the basis's size and time as they are at this moment, so tests must finish
  // writing the basis before they call this.
  struct statx sx {};
  // A failed ASSERT leaves only this helper; the test that called it goes on, with the failure
  // recorded.
  ASSERT_EQ(::statx(AT_FDCWD, basis.c_str(), 0, STATX_MTIME | STATX_SIZE, &sx), 0);
  // kStamp is also the default stamp of the fixture's open, so the plan and the offer agree unless
  // a test passes another.
  const Plan plan{1, size, kStamp, basis.string(), sx.stx_size, *mtime_to_stamp(sx.stx_mtime), std::move(runs)};
  ASSERT_TRUE(save_file(seed_path_for(part), *plan_encode(plan)).ok());
}

// Cloning as ext4 answers it: never.
Status refuse_clone(int, int, uint64_t, uint64_t, uint64_t) { return Error::os(EOPNOTSUPP); }

// Gives every test a fresh folder and one target in it. The names of the part, record and plan
// files are spelled out here rather than asked from the code under test, so a change of naming
// shows up.
class FileSinkTest : public ::testing::Test {
 protected:
  std::unique_ptr<FileSink> open(std::optional<uint64_t> size, bool verify = true,
                                 std::optional<int64_t> stamp = kStamp, bool resume = true,
                                 FileSinkOptions options = {}) {
    Result<std::unique_ptr<FileSink>> sink = FileSink::open(target_, size, verify, stamp, resume, std::move(options));
    EXPECT_TRUE(sink.ok()) << sink.error().text();
    // Null after a failed open, which has already been recorded as a test failure.
    return sink.ok() ? std::move(sink).value() : nullptr;
  }
  std::optional<ResumeState> record() const { return record_at(resume_); }

  // Has to stay the first member, since the paths below are built from it in order of declaration.
  // It is also destroyed last.
  ScratchDir dir_;
  const fs::path target_ = dir_ / "file.bin";
  const fs::path part_ = dir_ / ".file.bin.tarlume-part";
  const fs::path resume_ = dir_ / ".file.bin.tarlume-part.resume";
  const fs::path seed_ = dir_ / ".file.bin.tarlume-part.seed";
};

TEST_F(FileSinkTest, ReceivesShuffledBlocksAndCommitsWithTheOfferedMode) {
  // The odd 123 bytes make the file end inside a block, so the short tail is written and hashed
  // too.
  const auto data = test::random_bytes(5 * MiB + 123, 1);
  auto sink = open(data.size());
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->path_text(), target_.string());
  EXPECT_EQ(sink->part_path(), part_);
  EXPECT_TRUE(sink->have_ranges().empty());
  EXPECT_EQ(fs::file_size(part_), data.size()) << "preallocated to the size";
  EXPECT_EQ(test::mode_of(part_), 0600u);
  pump(*sink, data, {{0, data.size()}});
  EXPECT_EQ(finish_hash(*sink, true, true), test::b3_hex(data));
  EXPECT_EQ(sink->held_total(), data.size());
  // Without a hole the contiguous prefix and the total are the same number.
  EXPECT_EQ(sink->held_prefix(), data.size());
  EXPECT_EQ(sink->held_bytes(), data.size());
  EXPECT_EQ(sink->held_counter()->load(), data.size());
  EXPECT_EQ(sink->check_progress(), data.size());

  // The mode as stat reports it: 0100000 marks a regular file, 04000 is set-user-id, and 0755 is
  // the part that may reach the target.
  ASSERT_TRUE(sink->commit(0104755).ok());
  EXPECT_EQ(test::mode_of(target_), 0755u) << "set-id and sticky bits never reach the file";
  EXPECT_EQ(test::read_file(target_), data);
  EXPECT_FALSE(test::exists(part_));
  EXPECT_FALSE(test::exists(resume_));
  EXPECT_TRUE(sink->commit(0600).ok()) << "a second commit does nothing";
  EXPECT_EQ(test::mode_of(target_), 0755u);
  // The drop after a commit has no part file left to tidy, and must not touch the target.
  sink.reset();
  EXPECT_EQ(test::read_file(target_), data);
}

TEST_F(FileSinkTest, CommitWithoutAModeKeepsThePartFilesModeAndReplacesTheTarget) {
  test::write_text(target_, "older copy");
  const auto data = test::random_bytes(3000, 2);
  auto sink = open(data.size());
  ASSERT_TRUE(sink->write_at(0, data).ok());
  EXPECT_EQ(finish_hash(*sink), test::b3_hex(data));
  ASSERT_TRUE(sink->commit(std::nullopt).ok());
  // The part file was created with 0600, and the rename brings its mode along; the older copy's
  // mode is not taken over.
  EXPECT_EQ(test::mode_of(target_), 0600u);
  EXPECT_EQ(test::read_file(target_), data);
}

TEST_F(FileSinkTest, FinishEndsWritingAndIsPolledWithoutWaiting) {
  const auto data = test::random_bytes(10000, 3);
  auto sink = open(data.size());
  EXPECT_FALSE(sink->poll_finish()) << "nothing before finish";
  ASSERT_TRUE(sink->write_at(0, std::span(data).first(5000)).ok());
  ASSERT_TRUE(sink->write_at(5000, std::span(data).subspan(5000)).ok());
  ASSERT_TRUE(sink->finish(true, false).ok());
  // Refused in the call itself, because bytes taken after the finish began might miss the hash.
  const Status late = sink->write_at(0, data);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), part_.string() + ": written after the finish began");
  std::optional<FinishResult> r = test::wait_finish(*sink);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(**r, test::b3_hex(data));
  EXPECT_FALSE(sink->poll_finish()) << "the result is handed over once";
}

TEST_F(FileSinkTest, ASinkOpenedWithoutVerifyReadsTheFileBackWhenAskedToCheck) {
  const auto data = test::random_bytes(2 * MiB + 7, 4);
  auto sink = open(data.size(), false);
  // Nothing is hashed while writing, so there is no progress to report. That differs from a
  // progress of zero.
  EXPECT_EQ(sink->check_progress(), std::nullopt);
  pump(*sink, data, {{0, data.size()}});
  // The finish asks for a hash that nobody kept, so it has to come from reading the part file.
  EXPECT_EQ(finish_hash(*sink, true), test::b3_hex(data));
  // One sink at a time holds the part file.
  sink->stop_saving();
  sink.reset();

  auto plain = open(data.size(), false);
  pump(*plain, data, {{0, data.size()}});
  EXPECT_EQ(finish_hash(*plain, false), "no hash");
}

TEST_F(FileSinkTest, HashesOnlyTheContiguousPrefixOfAnIncompleteFile) {
  const auto data = test::random_bytes(10000, 5);
  auto sink = open(data.size());
  ASSERT_TRUE(sink->write_at(0, std::span(data).first(4000)).ok());
  // Leaves [4000, 6000) missing. The finish still succeeds and answers for the first 4000 bytes,
  // so its success alone does not show that the file is complete.
  ASSERT_TRUE(sink->write_at(6000, std::span(data).subspan(6000)).ok());
  EXPECT_EQ(finish_hash(*sink), test::b3_hex(std::span(data).first(4000)));
}

// Bytes that something beside the lanes wrote straight into the part file: the
// finish joins the subtrees handed over with them and reads back only what none
// covers. The middle of the side's range is spoiled on disk after it was hashed, so
// only a finish that took the subtrees still answers the payload's hash; also when a
// run lands later on the first bytes of the side's node [2 MiB, 4 MiB), whose own
// smaller piece at that offset must not push the node out.
TEST_F(FileSinkTest, JoinsTheSubtreesOfBytesWrittenBesideInsteadOfReadingThemBack) {
  const auto data = test::random_bytes(4 * MiB + 7, 6);
  const uint64_t side = MiB + 77;  // [side, end) is written beside, from inside a chunk
  // The bytes put on disk, with [2 MiB, 3 MiB) zeroed. The hash of `data` and that of `spoiled`
  // tell whether the finish used the subtrees or read the disk.
  std::vector<uint8_t> spoiled = data;
  std::fill(spoiled.begin() + 2 * MiB, spoiled.begin() + 3 * MiB, uint8_t{0});
  const struct {
    const char* name;
    bool hand_over;
    bool run_after;
    std::string hash;
  } cases[] = {
      {"subtrees handed over", true, false, test::b3_hex(data)},
      {"a run lands at a node's start after", true, true, test::b3_hex(data)},
      {"ranges only", false, false, test::b3_hex(spoiled)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = open(data.size());
    ASSERT_TRUE(sink->write_at(0, std::span(data).first(side)).ok());
    {
      // A descriptor of the test's own, so the sink learns nothing of these bytes until mark_held.
      const UniqueFd fd(::open(part_.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(fd);
      ASSERT_TRUE(pwrite_all(fd.get(), std::span(spoiled).subspan(side), side).ok());
    }
    sink->mark_held(side, data.size());
    // Hashed from the true data and not from what is on disk, which is what makes the two sources
    // differ.
    if (c.hand_over) sink->add_hashed(treehash_add(side, std::span(data).subspan(side), data.size()));
    if (c.run_after) {
      // Puts 8 KiB of true bytes at the node's start. The rest of the zeroed mebibyte stays wrong
      // on disk, so reading the node back would still give the wrong hash.
      ASSERT_TRUE(sink->write_at(2 * MiB, std::span(data).subspan(2 * MiB, 8 * KiB)).ok());
    }
    EXPECT_EQ(finish_hash(*sink), c.hash);
    // Lets the drop remove the part file, so the next case starts from nothing.
    sink->stop_saving();
  }
}

TEST_F(FileSinkTest, HandlesEmptyFilesAndFilesOfUnknownSize) {
  auto empty = open(0);
  EXPECT_EQ(fs::file_size(part_), 0u);
  // An empty file finishes with the hash of no input, without a single write.
  EXPECT_EQ(finish_hash(*empty), test::b3_hex({}));
  ASSERT_TRUE(empty->commit(0644).ok());
  EXPECT_EQ(fs::file_size(target_), 0u);
  // Ends the first sink before the second one opens the same target.
  empty.reset();

  const auto data = test::random_bytes(3000, 6);
  auto unknown = open(std::nullopt);
  ASSERT_TRUE(unknown->write_at(0, data).ok());
  EXPECT_EQ(finish_hash(*unknown), test::b3_hex(data));
  // Without a size the length comes from the writes alone.
  EXPECT_EQ(fs::file_size(part_), data.size()) << "nothing preallocated";
  // 100 seconds is far past the save interval, so the missing size is the one thing that stops the
  // save.
  unknown->maybe_save_resume(100'000'000'000);
  EXPECT_FALSE(test::exists(resume_)) << "no size, no record";
}

TEST_F(FileSinkTest, ResumesFromTheRecordThatADropLeftBehind) {
  const auto data = test::random_bytes(40 * MiB + 5, 7);
  FileSinkOptions two;
  two.parallelism = 2;
  {
    auto sink = open(data.size());
    // 25 MiB in two pieces, so the record has to describe a hole and an unwritten tail.
    pump(*sink, data, {{0, 20 * MiB}, {30 * MiB, 35 * MiB}});
    // Dropped without finish: the writer drains the queue and the record covers it.
  }
  ASSERT_TRUE(test::exists(part_));
  const std::optional<ResumeState> left = record();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->ranges, (std::vector<ByteRange>{{0, 20 * MiB}, {30 * MiB, 35 * MiB}}));
  EXPECT_EQ(left->size, data.size());
  EXPECT_EQ(left->mtime, kStamp);

  auto sink = open(data.size(), true, kStamp, true, two);
  // If the open emptied the record, a crash before the first save would lose the 25 MiB.
  EXPECT_EQ(record(), left) << "a reused part keeps its record until the first save replaces it";
  EXPECT_EQ(sink->have_ranges(), left->ranges);
  // Resumed bytes count as progress from the start: 20 MiB and 5 MiB.
  EXPECT_EQ(sink->held_bytes(), 25 * MiB);
  // Just the hole of 10 MiB and the tail of 5 MiB and 5 bytes; the rest is already on disk.
  pump(*sink, data, {{20 * MiB, 30 * MiB}, {35 * MiB, data.size()}});
  EXPECT_EQ(finish_hash(*sink), test::b3_hex(data)) << "resumed bytes are hashed by the rehash threads";
  EXPECT_EQ(sink->held_total(), data.size());
  EXPECT_EQ(sink->check_progress(), data.size()) << "every byte hashed once";
}

// Each step of a resume record's save failing in turn: the save fails with the system's
// error, the last record stays whole, and no temporary is left beside it.
TEST_F(FileSinkTest, EachFailedStepOfARecordSaveKeepsTheLastRecord) {
  const auto data = test::random_bytes(2 * MiB, 14);
  auto sink = open(data.size());
  ASSERT_NE(sink, nullptr);
  pump(*sink, data, {{1 * MiB, data.size()}});
  ASSERT_TRUE(test::wait_until([&] { return sink->held_total() == 1 * MiB; }));
  // Saves while half of the file is held. The later saves would claim all of it, so a record that
  // was replaced by mistake or written in part differs from `before`.
  ASSERT_TRUE(sink->save_resume().ok());
  pump(*sink, data, {{0, 1 * MiB}});
  ASSERT_TRUE(test::wait_until([&] { return sink->held_total() == data.size(); }));
  std::optional<std::string> before;
  Status saved;
  // The first function notes the record before a save, the second saves, and the third checks a
  // save in which one step was made to fail.
  const size_t runs = test::for_each_save_fault(
      [&] { before = test::read_text(resume_); }, [&] { saved = sink->save_resume(); },
      [&](const SaveFault& fault) {
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().os_code(), fault.error) << saved.error().text();
        EXPECT_EQ(test::read_text(resume_), before);
        EXPECT_TRUE(test::temporaries_in(dir_.path()).empty());
      });
  EXPECT_EQ(runs, 4u);  // rewritten often: no folder flush
  // The complete record is in place at the end, so the failed attempts did not keep a later save
  // from working.
  EXPECT_EQ(record()->ranges, (std::vector<ByteRange>{{0, data.size()}}));
}

// Two transfers on one target: the part file is locked while the first holds it, so
// the second fails at once, resuming or not, and the first one's files stay as they
// were; once the first is gone the target is free again.
TEST_F(FileSinkTest, ASecondTransferOnTheSameTargetFailsAndLeavesTheFirstOnesFilesAlone) {
  const auto data = test::random_bytes(3 * MiB + 7, 12);
  {
    auto first = open(data.size());
    ASSERT_NE(first, nullptr);
    pump(*first, data, {{0, 1 * MiB}});
    ASSERT_TRUE(test::wait_until([&] { return first->held_total() == 1 * MiB; }));
    // Gives the second transfer both a part file and a record that it could damage.
    ASSERT_TRUE(first->save_resume().ok());
    const std::vector<uint8_t> part_before = test::read_file(part_);
    const std::optional<std::string> record_before = test::read_text(resume_);
    ASSERT_TRUE(record_before);
    // An open that does not resume throws leftovers away, so it has to notice the lock before it
    // removes anything.
    for (const bool resume : {true, false}) {
      SCOPED_TRACE(resume ? "resuming" : "not resuming");
      Result<std::unique_ptr<FileSink>> second = FileSink::open(target_, data.size(), true, kStamp, resume);
      ASSERT_FALSE(second.ok());
      EXPECT_EQ(second.error().text(), target_.string() + " is being received by another transfer");
      // Callers can recognise the case by its type and need not compare the text.
      EXPECT_TRUE(second.error().holds<PartInUse>());
      EXPECT_EQ(test::read_file(part_), part_before);
      EXPECT_EQ(test::read_text(resume_), record_before);
    }
    // The first transfer goes on to its commit, so the refused opens did not disturb its
    // descriptor or its lock either.
    pump(*first, data, {{1 * MiB, data.size()}});
    EXPECT_EQ(finish_hash(*first), test::b3_hex(data));
    ASSERT_TRUE(first->commit(std::nullopt).ok());
  }
  EXPECT_EQ(test::read_file(target_), data);
  auto again = open(data.size());
  ASSERT_NE(again, nullptr) << "the first transfer's lock went with it";
  again->stop_saving();
}

TEST_F(FileSinkTest, StartsOverWhenResumingIsOffOrTheRecordHoldsNothing) {
  const auto data = test::random_bytes(100 * KiB, 8);
  // Leaves what an earlier attempt would: a full part file, a record whose size, 102400, and stamp
  // match the offer, and a plan that cannot be read.
  const auto write_leftovers = [&](const std::string& ranges) {
    test::write_file(part_, data);
    ::chmod(part_.c_str(), 0600);
    test::write_text(resume_, R"({"v":1,"size":102400,"mtime":1700000000,"ranges":)" + ranges + "}");
    test::write_text(seed_, "stale plan");
  };
  write_leftovers("[[0,50000]]");
  {
    // The record would be good for resuming, so it is the caller's choice alone that discards it.
    auto sink = open(data.size(), true, kStamp, false);
    EXPECT_TRUE(sink->have_ranges().empty());
    EXPECT_FALSE(test::exists(resume_));
    EXPECT_FALSE(test::exists(seed_));
    // Zeros where the old bytes were show that the part file was not taken over.
    EXPECT_EQ(test::read_file(part_), std::vector<uint8_t>(data.size(), 0)) << "a fresh part file";
    sink->stop_saving();
  }
  write_leftovers("[]");
  {
    // Resuming is on and the record matches, but with no claimed range there is nothing to take
    // over.
    auto sink = open(data.size());
    EXPECT_TRUE(sink->have_ranges().empty());
    EXPECT_EQ(test::read_file(part_), std::vector<uint8_t>(data.size(), 0));
  }
  EXPECT_FALSE(test::exists(part_)) << "nothing held: the drop removes it";
}

TEST_F(FileSinkTest, SavesTheResumeRecordAtMostEverySaveInterval) {
  const auto data = test::random_bytes(64 * KiB, 9);
  auto sink = open(data.size());
  ASSERT_TRUE(sink->write_at(0, std::span(data).first(10000)).ok());
  // Asks for no hash; the finish is used here to get the queued bytes to the disk.
  ASSERT_TRUE(sink->finish(false, false).ok()) << "flushes, so the held map has the bytes";
  ASSERT_TRUE(test::wait_finish(*sink));
  ASSERT_TRUE(test::wait_until([&] { return sink->held_total() == 10000; }));
  struct Step {
    uint64_t now_ns;
    bool saves;
  };
  // A save needs two seconds since the last one that was made: 2 s saves, 3 s is one second later
  // and does not, 4 s saves again. The refused calls in between do not move the time of the last
  // save.
  const std::vector<Step> steps = {
      {1'999'999'999, false},  // the last save counts as time 0
      {2'000'000'000, true},  {3'000'000'000, false},
      {1'000'000'000, false},  // a clock below the last save never saves
      {4'000'000'000, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.now_ns);
    // Removed before each step, so that a record found afterwards was written by that step.
    std::filesystem::remove(resume_);
    sink->maybe_save_resume(s.now_ns);
    EXPECT_EQ(test::exists(resume_), s.saves);
  }
  EXPECT_EQ(record()->ranges, (std::vector<ByteRange>{{0, 10000}}));
  sink->stop_saving();
  std::filesystem::remove(resume_);
  // The clock is long past the interval, so it is stop_saving that prevents the record.
  sink->maybe_save_resume(100'000'000'000);
  EXPECT_FALSE(test::exists(resume_));
}

TEST_F(FileSinkTest, AnOfferWithoutAStampNeverGetsARecord) {
  const auto data = test::random_bytes(10000, 10);
  {
    // Without a stamp a later attempt could not tell whether the source is still the same file, so
    // the bytes are not kept for resuming.
    auto sink = open(data.size(), true, std::nullopt);
    ASSERT_TRUE(sink->write_at(0, data).ok());
    sink->maybe_save_resume(100'000'000'000);
    EXPECT_FALSE(test::exists(resume_));
  }
  EXPECT_FALSE(test::exists(part_)) << "without saving the drop keeps nothing";
}

TEST_F(FileSinkTest, DropKeepsWhatIsHeldAndRemovesEverythingAfterStopSaving) {
  const auto data = test::random_bytes(300 * KiB, 11);
  {
    auto sink = open(data.size());
    // Declared after the sink and so destroyed before it, while the sink can still take the lane's
    // open runs.
    auto lane = sink->writer();
    // Left in the lane's open runs: the drops flush them before the record is written.
    ASSERT_TRUE(lane->sink_queue_write(0, std::span(data).first(100 * KiB)).ok());
    ASSERT_TRUE(lane->sink_queue_write(200 * KiB, std::span(data).subspan(200 * KiB)).ok());
  }
  EXPECT_EQ(record()->ranges, (std::vector<ByteRange>{{0, 100 * KiB}, {200 * KiB, 300 * KiB}}));
  EXPECT_TRUE(test::exists(part_));

  {
    auto sink = open(data.size());
    EXPECT_EQ(sink->have_ranges(), (std::vector<ByteRange>{{0, 100 * KiB}, {200 * KiB, 300 * KiB}}));
    // Written after the open, so its removal is the work of the drop and not of the open.
    test::write_text(seed_, "plan");
    // Fills the hole, which makes the file complete. After stop_saving even a complete part file
    // goes, unless it was committed.
    ASSERT_TRUE(sink->write_at(100 * KiB, std::span(data).subspan(100 * KiB, 100 * KiB)).ok());
    sink->stop_saving();
  }
  EXPECT_FALSE(test::exists(part_));
  EXPECT_FALSE(test::exists(resume_));
  EXPECT_FALSE(test::exists(seed_));

  { auto nothing = open(data.size()); }
  // Saving was still allowed here, but a part file without held bytes gives the next attempt
  // nothing.
  EXPECT_FALSE(test::exists(part_)) << "nothing held, nothing kept";
  EXPECT_FALSE(test::exists(resume_));
}

// After a commit the names of the part file and the record may belong to somebody else, so the
// sink must not remove files by those names any more, even when told to discard.
TEST_F(FileSinkTest, ADiscardAfterTheCommitNeverRemovesTheCommittedFile) {
  const auto data = test::random_bytes(50000, 12);
  auto sink = open(data.size());
  ASSERT_TRUE(sink->write_at(0, data).ok());
  ASSERT_EQ(finish_hash(*sink), test::b3_hex(data));
  ASSERT_TRUE(sink->commit(0644).ok());
  sink->stop_saving();
  // The next attempt at the same target already has a part file of its own.
  test::write_text(part_, "next attempt");
  test::write_text(resume_, "next record");
  sink.reset();
  EXPECT_EQ(test::read_file(target_), data);
  EXPECT_EQ(test::read_text(part_), "next attempt");
  EXPECT_EQ(test::read_text(resume_), "next record");
}

TEST_F(FileSinkTest, APartFileNeverKeepsSetIdOrStickyBits) {
  const auto data = test::random_bytes(20000, 13);
  test::write_file(part_, data);
  // Set by hand, as a part file the sink creates has mode 0600. The resumed file keeps 0755 and
  // loses the three upper bits.
  ASSERT_EQ(::chmod(part_.c_str(), 07755), 0);
  test::write_text(resume_, R"({"v":1,"size":20000,"mtime":1700000000,"ranges":[[0,20000]]})");
  auto sink = open(data.size());
  EXPECT_EQ(sink->have_ranges(), (std::vector<ByteRange>{{0, 20000}})) << "resumed";
  EXPECT_EQ(test::mode_of(part_), 0755u);
  EXPECT_EQ(finish_hash(*sink), test::b3_hex(data));
}

TEST_F(FileSinkTest, AWriterThatFailedEndsWithoutWaitingForTheRehashThreads) {
  const auto data = test::random_bytes(64 * KiB, 14);
  test::write_file(part_, data);
  ::chmod(part_.c_str(), 0600);
  // Claims the first 32 KiB of 64, so that the open has something to rehash and its job can be
  // held.
  test::write_text(resume_, R"({"v":1,"size":65536,"mtime":1700000000,"ranges":[[0,32768]]})");
  Gate gate;
  // One thread, whose job stops at the gate, so nothing can finish the rehash while the writer
  // fails.
  auto sink = open(data.size(), true, kStamp, true, gated(test::held_at(gate), 1));
  ASSERT_EQ(sink->have_ranges(), (std::vector<ByteRange>{{0, 32768}}));
  ASSERT_TRUE(gate.wait_arrived(1)) << "the rehash job is held";
  // An offset no file can have: the writer's pwrite fails.
  const uint64_t beyond = uint64_t{1} << 63;
  // Taken without an error, because the offset is first tried when the writer gets to it.
  ASSERT_TRUE(sink->write_at(beyond, std::span(data).first(1)).ok());
  ASSERT_TRUE(sink->finish(true, false).ok());
  const std::optional<FinishResult> r = test::wait_finish(*sink);
  // Still zero with the result in hand, so the failed finish did not wait for the held job.
  EXPECT_EQ(gate.passed(), 0u) << "the finish answered only once the rehash job went on";
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().text(), part_.string() + ": write failed at byte " + std::to_string(beyond) + ": " +
                                   std::strerror(EINVAL));
  // Has to come before the reset, which joins the thread waiting at the gate and would otherwise
  // hang.
  gate.open();
  // The sink joins the rehash thread, which stops at its next step.
  sink.reset();
  EXPECT_EQ(gate.passed(), 1u);
  // The failure takes nothing away from the range that was resumed, so the next attempt can use it
  // again.
  EXPECT_EQ(record()->ranges, (std::vector<ByteRange>{{0, 32768}}));
}

TEST_F(FileSinkTest, FailsToOpenWithTheTextsOfEachStep) {
  // A path that ends in ".." has no file name from which a part file's name could be made.
  const Result<std::unique_ptr<FileSink>> bad = FileSink::open(dir_ / "..", 10, true, kStamp, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "bad file name " + (dir_ / "..").string());

  fs::create_directory(part_);
  // A folder with something inside cannot be removed like a stale part file, so the name stays
  // taken.
  fs::create_directory(part_ / "inside");
  const Result<std::unique_ptr<FileSink>> blocked = FileSink::open(target_, 10, true, kStamp, true);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().text(), "cannot create " + part_.string() + ": File exists");
  fs::remove_all(part_);

  // One more than the largest signed file offset, so giving the part file its length fails.
  const Result<std::unique_ptr<FileSink>> huge = FileSink::open(target_, uint64_t{1} << 63, true, kStamp, true);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().text(), "cannot size " + part_.string() + ": File too large");
}

// A new file of 24 MiB: basis [0, 10 MiB) at 0, 2 MiB of new bytes, then basis
// [12 MiB + 4 KiB, 24 MiB + 4 KiB) at 12 MiB. Clonable by alignment, copied on tmpfs.
class FileSinkPlan : public FileSinkTest {
 protected:
  void SetUp() override {
    basis_data_ = test::random_bytes(24 * MiB + 4 * KiB, 20);
    test::write_file(basis_, basis_data_);
    data_ = test::random_bytes(24 * MiB, 21);
    std::copy_n(basis_data_.begin(), 10 * MiB, data_.begin());
    // The same content lies 4 KiB further on in the basis than in the new file, so a copy that
    // confused the two offsets would give the wrong hash.
    std::copy_n(basis_data_.begin() + 12 * MiB + 4 * KiB, 12 * MiB, data_.begin() + 12 * MiB);
    write_plan(part_, basis_, data_.size(), {{0, 0, 10 * MiB}, {12 * MiB, 12 * MiB + 4 * KiB, 12 * MiB}});
  }

  const fs::path basis_ = dir_ / "old.bin";
  std::vector<uint8_t> basis_data_;
  std::vector<uint8_t> data_;
};

TEST_F(FileSinkPlan, CopyJobsFillThePlannedRangesAndTheRecordNeverClaimsThemEarly) {
  Gate gate;
  // Two threads, both stopped at the gate, so no copy can run until the test allows it.
  FileSinkOptions options = gated(test::held_at(gate), 2);
  int clone_calls = 0;
  options.clone_range = [&clone_calls](int part, int basis, uint64_t from, uint64_t len, uint64_t at) {
    ++clone_calls;
    return clone_range_ioctl(part, basis, from, len, at);  // tmpfs: fails, so everything is copied
  };
  auto sink = open(data_.size(), true, kStamp, true, options);
  // The plan has two runs; a refusal of the first means the second would be refused as well, so it
  // is not tried.
  EXPECT_EQ(clone_calls, 1) << "the first failure ends cloning";
  // The promised ranges are offered as held, which keeps the sender from sending them while the
  // copies are still to come.
  EXPECT_EQ(sink->have_ranges(), (std::vector<ByteRange>{{0, 10 * MiB}, {12 * MiB, 24 * MiB}}));
  EXPECT_EQ(sink->held_total(), 0u) << "promised bytes are not on disk yet";
  EXPECT_EQ(sink->held_bytes(), 22 * MiB) << "but progress counts them";
  EXPECT_TRUE(test::exists(seed_)) << "the sink keeps the plan while it works";

  pump(*sink, data_, {{10 * MiB, 12 * MiB}});
  ASSERT_TRUE(gate.wait_arrived(1));
  ASSERT_TRUE(test::wait_until([&] { return sink->held_total() == 2 * MiB; }));
  // Saved while the copies are held. A record that claimed the promised 22 MiB here would, after a
  // crash, pass off unwritten bytes as good ones.
  ASSERT_TRUE(sink->save_resume().ok());
  EXPECT_EQ(record()->ranges, (std::vector<ByteRange>{{10 * MiB, 12 * MiB}})) << "only what is on disk";

  gate.open();
  ASSERT_TRUE(test::wait_until([&] { return sink->held_total() == data_.size(); }));
  // The 22 MiB were counted at the open and are not added again when the copies land: 22 and 2
  // make 24.
  EXPECT_EQ(sink->held_bytes(), data_.size());
  ASSERT_TRUE(sink->save_resume().ok());
  EXPECT_EQ(record()->ranges, (std::vector<ByteRange>{{0, data_.size()}}));
  EXPECT_EQ(finish_hash(*sink), test::b3_hex(data_));
  ASSERT_TRUE(sink->commit(0644).ok());
  EXPECT_EQ(test::read_file(target_), data_);
  EXPECT_FALSE(test::exists(seed_));
}

TEST_F(FileSinkPlan, ClonedRangesCountAsHeldAtOnce) {
  // A clone seam that succeeds by copying, as a reflink file system would share.
  std::vector<ByteRange> cloned;
  FileSinkOptions options;
  options.clone_range = [&](int part, int basis, uint64_t from, uint64_t len, uint64_t at) -> Status {
    // Real bytes have to reach the part file, since the finish hashes the cloned ranges from
    // there.
    std::vector<uint8_t> bytes(len);
    TL_TRY(pread_exact(basis, bytes, from));
    TL_TRY(pwrite_all(part, bytes, at));
    cloned.emplace_back(at, at + len);
    return {};
  };
  auto sink = open(data_.size(), true, kStamp, true, options);
  EXPECT_EQ(cloned, (std::vector<ByteRange>{{0, 10 * MiB}, {12 * MiB, 24 * MiB}}));
  // Checked right after the open with nothing awaited, so the cloning took place within the open
  // itself.
  EXPECT_EQ(sink->held_total(), 22 * MiB);
  pump(*sink, data_, {{10 * MiB, 12 * MiB}});
  EXPECT_EQ(finish_hash(*sink), test::b3_hex(data_)) << "cloned ranges are rehashed from the part file";
}

TEST_F(FileSinkPlan, ADropDuringTheCopyLeavesTheUncopiedRangesUnclaimed) {
  Gate gate;
  {
    // The drop sets stop, then waits for the writer, which waits for the rehash thread
    // held at the gate until it sees stop: its copy job then copies nothing.
    auto sink = open(data_.size(), true, kStamp, true, gated(test::until_stopped(gate), 1));
    pump(*sink, data_, {{10 * MiB, 12 * MiB}});
    ASSERT_TRUE(gate.wait_arrived(1));
  }
  const std::optional<ResumeState> left = record();
  ASSERT_TRUE(left);
  // The 2 MiB from the lanes are on disk and recorded. The planned 22 MiB are not, though the sink
  // had offered them as held.
  EXPECT_EQ(left->ranges, (std::vector<ByteRange>{{10 * MiB, 12 * MiB}}));
  EXPECT_TRUE(test::exists(seed_)) << "kept for the next attempt";

  // The next attempt copies the rest.
  auto again = open(data_.size());
  // The recorded 2 MiB and the plan's two runs touch each other and come out as one range.
  EXPECT_EQ(again->have_ranges(), (std::vector<ByteRange>{{0, 24 * MiB}}));
  EXPECT_EQ(finish_hash(*again), test::b3_hex(data_));
}

// No lane writes here, so nothing at all is on disk when the sink is dropped. A drop that holds
// nothing removes its part file, but a plan whose copies are still outstanding has to outlive it.
TEST_F(FileSinkTest, ADropBeforeTheCopiesRanKeepsThePlanForTheNextAttempt) {
  const fs::path basis = dir_ / "old.bin";
  const auto basis_data = test::random_bytes(8 * MiB, 22);
  test::write_file(basis, basis_data);
  auto data = basis_data;
  const auto tail = test::random_bytes(64 * KiB, 23);
  data.insert(data.end(), tail.begin(), tail.end());
  write_plan(part_, basis, data.size(), {{0, 0, 8 * MiB}});
  const std::vector<ByteRange> promised = {{0, 8 * MiB}};
  Gate gate;
  {
    // The copy waits at the gate until the drop stops it: nothing is copied.
    FileSinkOptions options = gated(test::until_stopped(gate), 1);
    options.clone_range = refuse_clone;
    auto sink = open(data.size(), true, kStamp, true, options);
    EXPECT_EQ(sink->have_ranges(), promised);
    EXPECT_EQ(sink->held_bytes(), 8 * MiB) << "progress counts the promised copy";
    // The gap between 0 here and the 8 MiB of progress is the work that the drop cuts off.
    EXPECT_EQ(sink->held_total(), 0u);
  }
  EXPECT_TRUE(test::exists(part_));
  EXPECT_TRUE(test::exists(seed_)) << "the plan stays for the next attempt";
  EXPECT_FALSE(test::exists(resume_)) << "nothing is on disk to claim";

  FileSinkOptions options;
  options.clone_range = refuse_clone;
  auto again = open(data.size(), true, kStamp, true, options);
  EXPECT_EQ(again->have_ranges(), promised) << "the plan was found again";
  EXPECT_EQ(again->held_bytes(), 8 * MiB);
  // The lanes send just the 64 KiB that the plan does not cover.
  pump(*again, data, {{8 * MiB, data.size()}});
  EXPECT_EQ(finish_hash(*again), test::b3_hex(data));
  EXPECT_EQ(again->held_bytes(), data.size());
  ASSERT_TRUE(again->commit(0644).ok());
  EXPECT_EQ(test::read_file(target_), data);
}

TEST_F(FileSinkPlan, ABasisThatShrankFailsTheFinishAndDropsThePlan) {
  Gate gate;
  auto sink = open(data_.size(), true, kStamp, true, gated(test::held_at(gate), 1));
  // By now the open has accepted the plan and a copy job is waiting, so the basis changes behind a
  // check that it has already passed.
  ASSERT_TRUE(gate.wait_arrived(1));
  pump(*sink, data_, {{10 * MiB, 12 * MiB}});
  // Empties the same file rather than replacing it, so the waiting copy reaches the end at once.
  ASSERT_EQ(::truncate(basis_.c_str(), 0), 0);
  gate.open();
  ASSERT_TRUE(sink->finish(true, false).ok());
  std::optional<FinishResult> r = test::wait_finish(*sink);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().text(), part_.string() + ": cannot take bytes from the old file: failed to fill whole buffer");
  // The plan no longer fits its basis. If it stayed, the next attempt could run into the same
  // failure.
  EXPECT_FALSE(test::exists(seed_));
}

TEST_F(FileSinkPlan, WithoutVerifyTheCopiesStillRun) {
  auto sink = open(data_.size(), false);
  EXPECT_EQ(sink->check_progress(), std::nullopt);
  pump(*sink, data_, {{10 * MiB, 12 * MiB}});
  EXPECT_EQ(finish_hash(*sink, false), "no hash");
  // The finish had no hash to compute, yet it must not answer before the copies are done, or the
  // commit could put a file with holes in place.
  EXPECT_EQ(sink->held_total(), data_.size()) << "the writer waited for the copies";
  ASSERT_TRUE(sink->commit(std::nullopt).ok());
  EXPECT_EQ(test::read_file(target_), data_);
}

TEST_F(FileSinkPlan, OpenWithoutResumeOrStampIgnoresAndRemovesThePlan) {
  // The offer has no stamp, so nothing shows that the plan was made for this version of the file.
  auto sink = open(data_.size(), true, std::nullopt);
  EXPECT_TRUE(sink->have_ranges().empty());
  EXPECT_FALSE(test::exists(seed_));
}

TEST(FileSinkOnXfs, ClonesThePlannedRunsOnAReflinkFileSystem) {
  test::ReflinkImage image;
  if (!image.ok()) GTEST_SKIP() << "no reflink file system for this test: " << image.error();
  const auto basis_data = test::random_bytes(8 * MiB, 30);
  auto data = test::random_bytes(8 * MiB + 100, 31);
  const fs::path basis = image.path() / "old.bin";
  const fs::path target = image.path() / "new.bin";
  test::write_file(basis, basis_data);
  struct statx sx {};
  ASSERT_EQ(::statx(AT_FDCWD, basis.c_str(), 0, STATX_MTIME, &sx), 0);
  const fs::path part = *part_path_for(target);
  const Plan plan{1, data.size(), kStamp, basis.string(), basis_data.size(), *mtime_to_stamp(sx.stx_mtime),
                  {{8192 - 100, 4096 - 100, 6 * MiB + 200}}};
  // Has to be in place before the open, which is when plans are read and clones are made.
  ASSERT_TRUE(save_file(seed_path_for(part), *plan_encode(plan)).ok());
  // A clone works on whole blocks. Both offsets lie 100 bytes before a 4 KiB boundary, so 100
  // bytes at either end are copied, and the 6 MiB between, from 8192 in the new file and 4096 in
  // the basis, can be shared.
  std::copy_n(basis_data.begin() + 4096 - 100, 6 * MiB + 200, data.begin() + 8192 - 100);

  std::vector<Status> clones;
  Gate gate;
  FileSinkOptions options;
  // Holds the copies of the two 100-byte ends, so that held_total below shows the cloned part
  // alone.
  options.job_gate = test::held_at(gate);
  options.clone_range = [&clones](int p, int b, uint64_t from, uint64_t len, uint64_t at) {
    clones.push_back(clone_range_ioctl(p, b, from, len, at));
    return clones.back();
  };
  Result<std::unique_ptr<FileSink>> sink = FileSink::open(target, data.size(), true, kStamp, true, options);
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  ASSERT_EQ(clones.size(), 1u);
  ASSERT_TRUE(clones[0].ok()) << clones[0].error().text();
  EXPECT_EQ((*sink)->held_total(), 6 * MiB) << "the cloned middle, on disk at once";
  gate.open();
  // The lanes fill what lies around the run, which covers 8092 up to 6 MiB + 8292.
  pump(**sink, data, {{0, 8192 - 100}, {8192 + 6 * MiB + 100, data.size()}});
  EXPECT_EQ(finish_hash(**sink), test::b3_hex(data));
  ASSERT_TRUE((*sink)->commit(0644).ok());
  EXPECT_EQ(test::read_file(target), data);
}

TEST(RenameIntoPlace, RefusesPathsWithoutANameAndRenamesAcrossFolders) {
  ScratchDir dir;
  struct Case {
    std::string from, to, error;
  };
  const std::vector<Case> cases = {
      {(dir / "a").string(), (dir / "..").string(), "rename destination has no name"},
      {(dir / "a").string(), "/", "rename destination has no name"},
      {(dir / "..").string(), (dir / "b").string(), "rename source has no name"},
      {(dir / "a").string(), (dir / std::string("b\0c", 3)).string(), "path contains NUL"},
      {(dir / "missing").string(), (dir / "b").string(), "No such file or directory"},
      {(dir / "a").string(), (dir / "nowhere/b").string(), "No such file or directory"},
  };
  // The source exists, so the cases that start from it fail because of their destination.
  test::write_text(dir / "a", "a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    const Status s = rename_into_place(c.from, c.to);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.error);
  }
  fs::create_directory(dir / "other");
  // Both folders lie in the same scratch folder, hence on one file system, which rename requires.
  ASSERT_TRUE(rename_into_place(dir / "a", dir / "other/b").ok());
  EXPECT_EQ(test::read_text(dir / "other/b"), "a");
  fs::create_directory_symlink(dir / "other", dir / "link");
  // The file exists and could be reached through the link. It is the folder's last component that
  // must not be a link, so that the rename stays in the folder that was named.
  const Status through_link = rename_into_place(dir / "link/b", dir / "c");
  ASSERT_FALSE(through_link.ok()) << "a link as the folder's last component is not followed";
  EXPECT_EQ(through_link.error().os_code(), ENOTDIR);
}

TEST(OpenDirHandle, OpensFoldersOnly) {
  ScratchDir dir;
  const Result<TreeRoot> root = open_dir_handle(dir.path());
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->path, dir.path());
  EXPECT_TRUE(root->handle.valid());
  test::write_text(dir / "file", "x");
  fs::create_directory_symlink(dir.path(), dir / "link");
  // The path exists and may be read; that it is no folder is what makes the open fail.
  EXPECT_EQ(open_dir_handle(dir / "file").error().os_code(), ENOTDIR);
  // O_NOFOLLOW with O_DIRECTORY: Linux answers a final link with ENOTDIR.
  EXPECT_EQ(open_dir_handle(dir / "link").error().os_code(), ENOTDIR);
  // The length is given so that the string keeps its NUL. Cut there, as a C string would be, the
  // path would read "/tmp" and the open would reach a folder nobody asked for.
  const Result<TreeRoot> nul = open_dir_handle(std::string("/tmp\0/x", 7));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().text(), "path contains NUL");
  EXPECT_EQ(nul.error().os_code(), EINVAL);
}

TEST(FileJobs, CutAtSixteenMebibyteBoundaries) {
  std::vector<FileJob> jobs;
  // Two full pieces and the rest: 40 MiB end in a job of 8 MiB.
  file_jobs_cut(FileJob::Kind::Rehash, 0, 40 * MiB, 0, jobs);
  EXPECT_EQ(jobs, (std::vector<FileJob>{{FileJob::Kind::Rehash, 0, 0, 16 * MiB},
                                        {FileJob::Kind::Rehash, 0, 16 * MiB, 32 * MiB},
                                        {FileJob::Kind::Rehash, 0, 32 * MiB, 40 * MiB}}));
  jobs.clear();
  // The cut follows offsets in the new file, not the length: a range starting at 10 MiB is cut at
  // 16 MiB, after 6 MiB. The basis offset moves on by the same amount, from 3 MiB + 5 to 9 MiB +
  // 5.
  file_jobs_cut(FileJob::Kind::Copy, 10 * MiB, 20 * MiB, 3 * MiB + 5, jobs);
  EXPECT_EQ(jobs, (std::vector<FileJob>{{FileJob::Kind::Copy, 3 * MiB + 5, 10 * MiB, 16 * MiB},
                                        {FileJob::Kind::Copy, 9 * MiB + 5, 16 * MiB, 20 * MiB}}));
}

}  // namespace
}  // namespace tarlume
