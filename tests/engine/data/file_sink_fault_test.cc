// The file sink under faults and at full size: a receiver killed mid-transfer, a disk
// that refuses writes or fills up, an unprivileged user, and a 1 GiB pump from eight
// lanes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/file_io.h"
#include "engine/data/file_sink.h"
#include "engine/delta/delta_plan.h"
#include "engine/disk/part_file.h"
#include "engine/disk/resume_state.h"
#include "tests/support/sink_test_support.h"

namespace tarlume {
namespace {

using test::KiB;
using test::MiB;
namespace fs = std::filesystem;

// The stamp given to every open in this file, so a later open with the same size can match the
// record an earlier one left. The record written out as JSON in the other-user test holds the same
// number, and the two have to change together.
constexpr int64_t kFaultStamp = 1'690'000'000;

// Writes [start, end) of `data` in order in blocks of `block` bytes through `sink`.
std::string write_range(DataSink& sink, std::span<const uint8_t> data, uint64_t start, uint64_t end,
                        uint64_t block = 64 * KiB) {
  // An empty range writes nothing and answers "". A range that is no multiple of the block ends in
  // a shorter write: [0, 100 KiB) goes out as 64 KiB and then 36 KiB.
  for (uint64_t o = start; o < end; o += block) {
    const uint64_t n = std::min(block, end - o);
    // Success here means the sink took the bytes, not that they are on disk. A write the disk
    // refuses may show up in a later call or in the finish.
    if (const Status s = sink.write_at(o, data.subspan(o, n)); !s.ok()) return s.error().text();
  }
  return "";
}

// Writes every byte of `data` outside the ascending ranges `have`, as write_range does;
// answers "" or the first failure.
std::string write_gaps(DataSink& sink, std::span<const uint8_t> data, const std::vector<ByteRange>& have) {
  // End of the last range already held, so [at, start) is the next hole. With 8 MiB of data and
  // {0, 3 MiB}, {5 MiB, 6 MiB} held, the calls cover [0, 0), [3 MiB, 5 MiB) and [6 MiB, 8 MiB).
  uint64_t at = 0;
  for (const auto& [start, end] : have) {
    if (std::string failed = write_range(sink, data, at, start); !failed.empty()) return failed;
    at = end;
  }
  // The hole after the last range, which is the whole of the data when `have` is empty.
  return write_range(sink, data, at, data.size());
}

// A child process receives the file and is killed while it writes, so no destructor gets to tidy
// up. The parent then checks the record it left against the part file, and completes the transfer
// from that record.
TEST(FileSinkCrash, AReceiverKilledMidTransferLeavesWhatItsRecordClaims) {
  test::ScratchDir dir;
  const fs::path target = dir / "big.bin";
  const auto data = test::random_bytes(64 * MiB, 40);
  const std::string killed = test::kill_when_ready([&](const std::function<void()>& ready) {
    FileSinkOptions options;
    // One millisecond, so that many saves fall into a 64 MiB transfer and the kill can land close
    // to any of them.
    options.resume_save_interval_ns = 1'000'000;
    Result<std::unique_ptr<FileSink>> opened = FileSink::open(target, data.size(), true, kFaultStamp, true, options);
    // _exit leaves the child without running destructors or exit handlers, which belong to the
    // parent's test run. The differing codes tell a failed open from a failed write.
    if (!opened.ok()) ::_exit(2);
    FileSink& sink = **opened;
    bool told = false;
    for (uint64_t o = 0; o < data.size(); o += 64 * KiB) {
      if (!sink.write_at(o, std::span(data).subspan(o, 64 * KiB)).ok()) ::_exit(3);
      sink.maybe_save_resume(clock_now_ns());
      // The record's existence shows that a save went through, and the 16 MiB mark, reached at the
      // 257th block, leaves 48 MiB still to come. `told` keeps the signal from being given twice.
      if (!told && o >= 16 * MiB && test::exists(sink.resume_path())) {
        // Saved at least once with data on disk: killed from here on, most likely
        // while the rest is still being written.
        ready();
        told = true;
      }
    }
  });
  ASSERT_EQ(killed, "");

  const fs::path part = *part_path_for(target);
  ASSERT_TRUE(test::exists(part));
  const std::optional<std::string> text = test::read_text(resume_path_for(part));
  ASSERT_TRUE(text);
  const Result<ResumeState> record = resume_state_parse(*text);
  ASSERT_TRUE(record.ok()) << *text;
  // Without a claimed range the loop below would compare nothing and pass.
  ASSERT_FALSE(record->ranges.empty());
  const auto on_disk = test::read_file(part);
  // The check runs one way: bytes may be on disk without being claimed, but a claimed byte that is
  // missing would be skipped by the next attempt and spoil the file.
  for (const auto& [start, end] : record->ranges) {
    EXPECT_TRUE(std::equal(data.begin() + static_cast<ptrdiff_t>(start), data.begin() + static_cast<ptrdiff_t>(end),
                           on_disk.begin() + static_cast<ptrdiff_t>(start)))
        << "claimed bytes [" << start << ", " << end << ") are not on disk";
  }

  // This also needs the dead child's hold on the part file to be gone, since a part file in use
  // makes the open fail.
  Result<std::unique_ptr<FileSink>> again = FileSink::open(target, data.size(), true, kFaultStamp, true);
  ASSERT_TRUE(again.ok()) << again.error().text();
  const std::vector<ByteRange> have = (*again)->have_ranges();
  // The reopened sink has to offer exactly what the record says, because the sender leaves those
  // ranges out.
  EXPECT_EQ(have, record->ranges);
  EXPECT_EQ(write_gaps(**again, data, have), "");
  // The hash spans resumed and newly sent bytes alike, so a wrong byte from before the kill would
  // change it.
  EXPECT_EQ(test::finish_hash(**again), test::b3_hex(data));
}

// Killed right after it reopened a part file, before its first save: the record of the
// attempts before is still there, and the next attempt resumes from it.
TEST(FileSinkCrash, AReceiverKilledRightAfterAResumedOpenKeepsTheEarlierProgress) {
  test::ScratchDir dir;
  const fs::path target = dir / "f.bin";
  const fs::path resume = resume_path_for(*part_path_for(target));
  const auto data = test::random_bytes(8 * MiB, 41);
  // Two pieces with a hole between them, so the resume has to carry a list of ranges and not just
  // a length. Of the 8 MiB, 4 MiB are left to send.
  const std::vector<ByteRange> first = {{0, 3 * MiB}, {5 * MiB, 6 * MiB}};
  // The earlier attempt in a child too: a fork of a process whose sink threads or
  // buffer stash live on could not start threads of its own.
  const std::string earlier = test::run_in_child(
      [&]() -> std::string {
        Result<std::unique_ptr<FileSink>> opened = FileSink::open(target, data.size(), true, kFaultStamp, true);
        if (!opened.ok()) return opened.error().text();
        for (const auto& [start, end] : first) {
          if (std::string failed = write_range(**opened, data, start, end); !failed.empty()) return failed;
        }
        // Returning drops the sink without a finish, and the drop writes the record that the rest
        // of the test depends on.
        return "";
      },
      false);
  ASSERT_EQ(earlier, "");
  const std::optional<ResumeState> left = test::record_at(resume);
  ASSERT_TRUE(left);
  // Pins the starting point: if the first attempt had left something else, the comparisons after
  // the kill would say nothing.
  ASSERT_EQ(left->ranges, first);

  const std::string killed = test::kill_when_ready([&](const std::function<void()>& ready) {
    Result<std::unique_ptr<FileSink>> opened = FileSink::open(target, data.size(), true, kFaultStamp, true);
    if (!opened.ok() || (*opened)->have_ranges() != first) ::_exit(2);
    // Nothing was written or saved since the open, so the record that survives the kill can only
    // be the earlier attempt's.
    ready();
  });
  ASSERT_EQ(killed, "");
  // Compares the whole record, with its size and stamp, and not just the ranges.
  EXPECT_EQ(test::record_at(resume), left);

  Result<std::unique_ptr<FileSink>> again = FileSink::open(target, data.size(), true, kFaultStamp, true);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ((*again)->have_ranges(), first);
  EXPECT_EQ(write_gaps(**again, data, first), "");
  EXPECT_EQ(test::finish_hash(**again), test::b3_hex(data));
}

// The write fails on the sink's writer after the lane has handed it over, so the error has to come
// back through later calls. Both a later write and the finish must report the offset that failed,
// not their own.
TEST(FileSinkFaults, AWriteTheDiskRefusesStopsTheSinkWithItsOffset) {
  test::ScratchDir dir;
  const fs::path target = dir / "f.bin";
  const std::string part = part_path_for(target)->string();
  const std::string report = test::run_in_child(
      [&]() -> std::string {
        // Files may not grow past 8 KiB: the write at 8192 fails with EFBIG.
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit holds for the whole process, and a lowered hard limit cannot be raised again
        // without privilege, hence the child.
        const struct rlimit limit {8192, 8192};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
        // Opened without a size, so nothing is sized in advance that could run into the limit
        // before the writes do.
        Result<std::unique_ptr<FileSink>> opened = FileSink::open(target, std::nullopt, true, kFaultStamp, true);
        if (!opened.ok()) return "open: " + opened.error().text();
        FileSink& sink = **opened;
        std::unique_ptr<SinkWriter> lane = sink.writer();
        const std::vector<uint8_t> block(8192, 1);
        // Fills the file exactly up to the limit, bytes 0 to 8191, which is still allowed.
        if (!lane->sink_queue_write(0, block).ok() || !lane->flush().ok()) return "first write failed";
        // Queueing and flushing are expected to succeed here: they hand the bytes on, and the
        // refusal happens afterwards.
        if (!lane->sink_queue_write(8192, std::span(block).first(4096)).ok() || !lane->flush().ok()) {
          return "second write failed before the writer saw it";
        }
        const std::string want = part + ": write failed at byte 8192: File too large";
        Status later;
        const bool failed = test::wait_until([&] {
          // Probes far from the failed write, at 1 MiB, so an error naming the probe's own offset
          // could not be mistaken for the one at 8192. It is repeated because the writer needs
          // some time to meet the failure.
          later = lane->sink_queue_write(1 * MiB, std::span(block).first(1));
          if (later.ok()) later = lane->flush();
          return !later.ok();
        });
        if (!failed) return "writes kept succeeding";
        if (later.error().text() != want) return "later write: " + later.error().text();
        lane.reset();
        const std::string finished = test::finish_hash(sink);
        // The finish gives the same text as the later write, behind the "failed: " that
        // finish_hash puts before an error.
        if (finished != "failed: " + want) return "finish: " + finished;
        return "";
      },
      false);
  EXPECT_EQ(report, "");
}

// A disk that fills mid-transfer: the failures the lanes and the finish see still have
// the system's ENOSPC at their root. Preallocation does not catch it first: without
// room for fallocate the part file is only given its length.
TEST(FileSinkOnAFullDisk, FailuresKeepTheirNoSpaceFault) {
  // 1 MiB of room for 4 MiB of data, so the writes run out of space whatever the timing.
  test::SmallTmpfs disk("1m");
  if (!disk.ok()) GTEST_SKIP() << "no small tmpfs for this test: " << disk.error();
  const fs::path target = disk.path() / "big.bin";
  const std::string part = part_path_for(target)->string();
  const auto data = test::random_bytes(4 * MiB, 60);
  // With a size the part file gets its full length at the open; without one it grows as bytes
  // land. Running out of space has to look the same to the caller both ways.
  for (const std::optional<uint64_t> size : {std::optional<uint64_t>(data.size()), std::optional<uint64_t>()}) {
    SCOPED_TRACE(size ? "known size" : "unknown size");
    Result<std::unique_ptr<FileSink>> opened = FileSink::open(target, size, true, kFaultStamp, false);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    FileSink& sink = **opened;
    // Makes the drop at the end of each round remove the part file, which gives the second round
    // its space back.
    sink.stop_saving();
    // What the caller sees: a lane's write, the finish's flush, or the finish result.
    std::vector<Error> seen;
    // Stops at the first refusal. The loop may also run to its end without one, as the sink can
    // accept blocks before the writer has met the full disk.
    for (uint64_t o = 0; o < data.size() && seen.empty(); o += 64 * KiB) {
      if (Status s = sink.write_at(o, std::span(data).subspan(o, 64 * KiB)); !s.ok()) seen.push_back(s.error());
    }
    // A failure can come from starting the finish or from its result. Both branches record an
    // error, so `seen` is not empty when it is checked below.
    if (Status started = sink.finish(true, false); !started.ok()) {
      seen.push_back(started.error());
    } else {
      const std::optional<FinishResult> r = test::wait_finish(sink);
      ASSERT_TRUE(r.has_value());
      ASSERT_FALSE(r->ok());
      seen.push_back(r->error());
    }
    for (const Error& e : seen) {
      // Checks the start of the text only, since the block that first finds no room depends on the
      // file system and on how the writes were grouped.
      EXPECT_EQ(e.text().rfind(part + ": write failed at byte ", 0), 0u) << e.text();
      // Looks for the system fault inside the error rather than in its text, so callers can still
      // recognise a full disk after the sink has put its own message around it.
      const OsFault* fault = e.find<OsFault>();
      ASSERT_NE(fault, nullptr) << e.debug();
      EXPECT_EQ(fault->code(), ENOSPC);
    }
  }
}

// A drop whose record cannot be written on a full disk keeps the part file and the last
// record saved, which claims only bytes that were on disk, and leaves no temporary: the
// next attempt resumes from them.
TEST(FileSinkOnAFullDisk, ADropThatCannotSaveKeepsThePartFileAndTheLastRecord) {
  test::SmallTmpfs disk("4m");
  if (!disk.ok()) GTEST_SKIP() << "no small tmpfs for this test: " << disk.error();
  const fs::path target = disk.path() / "f.bin";
  const fs::path part = *part_path_for(target);
  const fs::path resume = resume_path_for(part);
  const auto data = test::random_bytes(3 * MiB + 512 * KiB, 61);
  const std::vector<ByteRange> saved = {{0, 2 * MiB}};
  {
    Result<std::unique_ptr<FileSink>> opened = FileSink::open(target, data.size(), true, kFaultStamp, true);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    FileSink& sink = **opened;
    std::unique_ptr<SinkWriter> lane = sink.writer();
    ASSERT_TRUE(lane->sink_queue_write(0, std::span(data).first(2 * MiB)).ok());
    ASSERT_TRUE(lane->flush().ok());
    // The flush hands the bytes over but does not wait for the disk. Saving before the held map
    // has them would record less than 2 MiB.
    ASSERT_TRUE(test::wait_until([&] { return sink.held_total() == 2 * MiB; }));
    ASSERT_TRUE(sink.save_resume().ok());
    // Takes the room that the drop's new record would need, so that its save must fail.
    ASSERT_TRUE(disk.fill_up());
    // Queued when the disk is full: it cannot reach the part file, and the drop's save
    // fails.
    ASSERT_TRUE(lane->sink_queue_write(2 * MiB, std::span(data).subspan(2 * MiB, 64 * KiB)).ok());
  }
  EXPECT_TRUE(test::exists(part));
  const std::optional<std::string> text = test::read_text(resume);
  ASSERT_TRUE(text) << "the last record went";
  const Result<ResumeState> record = resume_state_parse(*text);
  ASSERT_TRUE(record.ok()) << *text;
  // The 64 KiB queued after the save are not claimed, so the next attempt has them sent again.
  EXPECT_EQ(record->ranges, saved);
  EXPECT_FALSE(test::exists(resume.string() + ".tmp"));

  // Frees the space again, for the remaining 1.5 MiB and for new records.
  fs::remove(disk.fill_path());
  Result<std::unique_ptr<FileSink>> again = FileSink::open(target, data.size(), true, kFaultStamp, true);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ((*again)->have_ranges(), saved);
  EXPECT_EQ(write_range(**again, data, 2 * MiB, data.size()), "");
  EXPECT_EQ(test::finish_hash(**again), test::b3_hex(data));
}

// Folders and files owned by the unprivileged user, prepared as root.
fs::path nobody_dir(const test::ScratchDir& dir, const std::string& name) {
  const fs::path p = dir / name;
  fs::create_directory(p);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot be used
  // in a function that returns one.
  EXPECT_EQ(::chown(p.c_str(), test::kNobody, test::kNobody), 0);
  return p;
}

// Runs the sink as an unprivileged user in folders that root prepared. The tests hand a function
// to run_as_nobody and compare the text it returns with "", so a mismatch shows what went wrong.
class FileSinkAsNobody : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to prepare files of two users";
    // Others may pass through the folder and read it, but not write in it. The unprivileged user
    // can therefore reach the folders made for it, while creating a file at this level fails.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }
  test::ScratchDir dir_;
};

TEST_F(FileSinkAsNobody, CannotCreateAPartFileInAFolderItMayNotWrite) {
  const fs::path target = dir_ / "f.bin";
  const std::string part = part_path_for(target)->string();
  EXPECT_EQ(test::run_as_nobody([&]() -> std::string {
              const Result<std::unique_ptr<FileSink>> s = FileSink::open(target, 10, true, kFaultStamp, true);
              if (s.ok()) return "opened a part file in root's folder";
              const std::string want = "cannot create " + part + ": Permission denied";
              // Answers the actual text on a mismatch, so the failed comparison prints it.
              return s.error().text() == want ? "" : s.error().text();
            }),
            "");
}

// Renaming needs write permission on the folder, not on the file, so mode 0555 makes the commit
// fail with the part file complete and hashed. The user owns the folder and can restore the mode
// itself.
TEST_F(FileSinkAsNobody, ACommitThatCannotRenameLeavesThePartFileForALaterCommit) {
  const fs::path folder = nobody_dir(dir_, "in");
  const fs::path target = folder / "f.bin";
  EXPECT_EQ(test::run_as_nobody([&]() -> std::string {
              const auto data = test::random_bytes(5000, 41);
              Result<std::unique_ptr<FileSink>> s = FileSink::open(target, data.size(), true, kFaultStamp, true);
              if (!s.ok()) return "open: " + s.error().text();
              if (!(*s)->write_at(0, data).ok()) return "write failed";
              if (test::finish_hash(**s) != test::b3_hex(data)) return "wrong hash";
              ::chmod(folder.c_str(), 0555);
              const Status refused = (*s)->commit(0640);
              ::chmod(folder.c_str(), 0755);
              const std::string want = "cannot rename " + (*s)->part_path().string() + " to " + target.string() +
                                       ": Permission denied";
              if (refused.ok()) return "renamed in a read-only folder";
              if (refused.error().text() != want) return "commit: " + refused.error().text();
              if (!test::exists((*s)->part_path())) return "the part file went away";
              // A refused commit must not count as done: were the sink marked committed after the
              // first try, this call would do nothing and the target would be missing.
              if (!(*s)->commit(0640).ok()) return "second commit failed";
              if (test::read_file(target) != data || test::mode_of(target) != 0640) return "wrong file in place";
              return "";
            }),
            "");
}

TEST_F(FileSinkAsNobody, FilesOfAnotherUserAreNeverResumedOrTakenAsBasis) {
  const fs::path folder = nobody_dir(dir_, "in");
  const fs::path target = folder / "f.bin";
  const fs::path part = *part_path_for(target);
  const auto data = test::random_bytes(20000, 42);
  // Root's part file and record beside the target, and root's private basis.
  test::write_file(part, data);
  // Size and stamp match the open below and the whole file is claimed, so the files' owner is what
  // remains to speak against resuming.
  test::write_text(resume_path_for(part), R"({"v":1,"size":20000,"mtime":1690000000,"ranges":[[0,20000]]})");
  const fs::path basis = dir_ / "secret.bin";
  test::write_file(basis, data);
  // Only root can read the basis now. The plan below describes it correctly, so the missing
  // permission is what makes it unusable.
  ASSERT_EQ(::chmod(basis.c_str(), 0600), 0);
  struct statx sx {};
  ASSERT_EQ(::statx(AT_FDCWD, basis.c_str(), 0, STATX_MTIME, &sx), 0);
  // One run that takes the entire new file from the basis. A run is the offset in the new file,
  // the offset in the basis and the length.
  const Plan plan{1, data.size(), kFaultStamp, basis.string(), data.size(), *mtime_to_stamp(sx.stx_mtime),
                  {{0, 0, data.size()}}};
  const std::string seed = *plan_encode(plan);

  EXPECT_EQ(test::run_as_nobody([&]() -> std::string {
              {
                Result<std::unique_ptr<FileSink>> s = FileSink::open(target, data.size(), true, kFaultStamp, true);
                if (!s.ok()) return "open: " + s.error().text();
                if (!(*s)->have_ranges().empty()) return "trusted root's record";
                struct stat st {};
                // The part file's owner shows that it was replaced with a new one and not just
                // emptied. The folder belongs to the user, which is what lets it remove root's
                // file.
                if (::stat(part.c_str(), &st) != 0 || st.st_uid != test::kNobody) return "kept root's part file";
                (*s)->stop_saving();
              }
              // Our own seed naming a basis we may not read: the plan is dropped.
              if (!save_file(seed_path_for(part), seed).ok()) return "cannot write the seed";
              // The first sink ended with the block above, as two sinks cannot hold one part file
              // together.
              Result<std::unique_ptr<FileSink>> s = FileSink::open(target, data.size(), true, kFaultStamp, true);
              if (!s.ok()) return "open: " + s.error().text();
              if (!(*s)->have_ranges().empty()) return "took root's file as basis";
              if (test::exists(seed_path_for(part))) return "kept a seed it could not use";
              return "";
            }),
            "");
}

// Bytes of the pump's file: 8-byte words of a mix of their index, so any block can be
// made anywhere without keeping 1 GiB in memory.
void fill(uint64_t offset, std::span<uint8_t> out) {
  // The offset must be a multiple of 8, or the words would shift against those of another call.
  // The pump's offsets are multiples of 1424, which is 178 words, and the check's are multiples of
  // 4 MiB.
  for (size_t i = 0; i < out.size(); i += 8) {
    uint64_t z = (offset + i) / 8 + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, std::min<size_t>(8, out.size() - i));
  }
}

// Answers "" when the program cannot be run or prints nothing, so on a machine without b3sum the
// comparison fails rather than passes.
std::string b3sum_of(const fs::path& file) {
  std::FILE* p = ::popen(("b3sum --no-names '" + file.string() + "' 2>/dev/null").c_str(), "r");
  if (p == nullptr) return "";
  // Room for the 64 hex digits of a 32-byte hash and the line end.
  char line[128] = {};
  std::string out = std::fgets(line, sizeof line, p) != nullptr ? std::string(line) : "";
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(FileSinkPump, EightLanesWriteAGibibyteInShuffledBlocksWithDuplicates) {
  constexpr uint64_t kPumpSize = 1024 * MiB;
  constexpr uint64_t kPumpBlock = 1424;
  // 1,048,064 bytes, 512 short of 1 MiB, so chunk borders drift across the power-of-two borders of
  // the file.
  constexpr uint64_t kPumpChunk = 736 * kPumpBlock;
  constexpr unsigned kLanes = 8;
  test::ScratchDir dir;
  const fs::path target = dir / "gib.bin";
  Result<std::unique_ptr<FileSink>> opened = FileSink::open(target, kPumpSize, true, kFaultStamp, true);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  FileSink& sink = **opened;

  // Rounds up: 1024 full chunks leave 524,288 bytes, which make a 1025th chunk of 368 full blocks
  // and one of 256 bytes.
  const uint64_t chunks = (kPumpSize + kPumpChunk - 1) / kPumpChunk;
  std::vector<uint64_t> order(chunks);
  for (uint64_t i = 0; i < chunks; ++i) order[i] = i;
  // A fixed seed gives the same chunk order in every run; how the lanes interleave still varies.
  std::mt19937_64 rng(50);
  std::shuffle(order.begin(), order.end(), rng);
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> duplicates{0};
  // One slot for each lane, written by that lane's thread alone and read after the threads are
  // joined, so no lock is needed.
  std::vector<std::string> failures(kLanes);
  {
    std::vector<std::unique_ptr<SinkWriter>> lanes;
    for (unsigned t = 0; t < kLanes; ++t) lanes.push_back(sink.writer());
    // Declared after `lanes` and therefore destroyed first: the threads are joined while the
    // writers they use still exist.
    std::vector<std::jthread> threads;
    for (unsigned t = 0; t < kLanes; ++t) {
      threads.emplace_back([&, t] {
        SinkWriter& lane = *lanes[t];
        std::mt19937_64 lane_rng(t);
        std::array<uint8_t, kPumpBlock> block{};
        std::vector<uint64_t> blocks;
        const auto put = [&](uint64_t offset) {
          const uint64_t n = std::min(kPumpBlock, kPumpSize - offset);
          fill(offset, std::span(block).first(n));
          const Status s = lane.sink_queue_write(offset, std::span(block).first(n));
          if (!s.ok() && failures[t].empty()) failures[t] = s.error().text();
        };
        // fetch_add gives each index to one lane. A lane stops when its number reaches `chunks`,
        // so the counter ends a little above it.
        for (uint64_t i; (i = next.fetch_add(1)) < chunks;) {
          const uint64_t c = order[i];
          blocks.clear();
          for (uint64_t o = c * kPumpChunk; o < std::min(kPumpSize, (c + 1) * kPumpChunk); o += kPumpBlock) blocks.push_back(o);
          // Half the chunks arrive in order, half scattered, as retransmissions do.
          if (c % 2 == 1) std::shuffle(blocks.begin(), blocks.end(), lane_rng);
          for (uint64_t o : blocks) put(o);
          // Duplicates: a few blocks of this chunk again, and one of an earlier chunk.
          for (size_t k = 0; k < blocks.size(); k += 97) {
            put(blocks[k]);
            duplicates.fetch_add(1);
          }
          // The first block of the chunk handed out just before, which another lane may still be
          // writing, so equal bytes can arrive from two lanes at once.
          if (i > 0) put(order[i - 1] * kPumpChunk);
        }
        // Hands over what the lane still gathers, and catches an error that no later write would
        // report.
        if (const Status s = lane.flush(); !s.ok() && failures[t].empty()) failures[t] = s.error().text();
      });
    }
  }
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_GT(duplicates.load(), 0u);

  ASSERT_TRUE(sink.finish(true, false).ok());
  std::optional<FinishResult> result = test::wait_finish(sink, std::chrono::minutes(5));
  ASSERT_TRUE(result && result->ok()) << (result ? result->error().text() : "no result in time");
  // held_total counts distinct bytes of the file and stays at its size, while held_bytes grows
  // with repeated blocks too.
  EXPECT_EQ(sink.held_total(), kPumpSize);
  EXPECT_GT(sink.held_bytes(), kPumpSize) << "duplicates count twice";

  blake3_hasher h;
  blake3_hasher_init(&h);
  std::vector<uint8_t> piece(4 * MiB);
  // Makes the expected content again piece by piece. 1 GiB is exactly 256 pieces of 4 MiB, so the
  // last one needs no cut.
  for (uint64_t o = 0; o < kPumpSize; o += piece.size()) {
    fill(o, piece);
    blake3_hasher_update(&h, piece.data(), piece.size());
  }
  std::array<uint8_t, 32> want{};
  blake3_hasher_finalize(&h, want.data(), want.size());
  EXPECT_EQ(**result, hex_encode(want));

  ASSERT_TRUE(sink.commit(0644).ok());
  // Reads the committed file back with a separate program, so the check does not rest on the
  // sink's own hashing.
  EXPECT_EQ(b3sum_of(target), **result);
}

}  // namespace
}  // namespace tarlume
