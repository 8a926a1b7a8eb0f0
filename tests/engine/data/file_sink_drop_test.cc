// A file sink dropped while its finish runs ends as one dropped before the finish: the
// writer writes what is queued, every thread of the sink has ended, and the part file
// with a record of what is on disk is kept for the next attempt (or removed with it).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/thread.h"
#include "engine/data/file_sink.h"
#include "engine/disk/resume_state.h"
#include "tests/support/sink_test_support.h"

namespace tarlume {
namespace {

using test::KiB;
using test::MiB;
using test::ScratchDir;
namespace fs = std::filesystem;

using test::kStamp;

// Where a thread of the sink waits for the drop.
enum class Hold {
  Nothing,
  Writer,  // before the writer writes its first run
  Rehash,  // the rehash of resumed bytes, which the writer waits for once it has drained
};

struct DropCase {
  const char* name;
  // The sink hashes runs as they land; otherwise the finish reads the file back.
  bool open_verify;
  Hold hold;
  bool fsync;
  bool stop_saving;
  // finish calls before the drop; a later one replaces the earlier one's answer.
  int finishes = 1;
};

const DropCase kCases[] = {
    {"at once", true, Hold::Nothing, false, false},
    {"at once, syncing", true, Hold::Nothing, true, false},
    {"before the writer wrote a run", true, Hold::Writer, false, false},
    {"while the writer waits for the rehash of resumed bytes", true, Hold::Rehash, false, false},
    {"at once, the finish reading the file back", false, Hold::Nothing, false, false},
    {"before the writer wrote a run, the finish to read the file back", false, Hold::Writer, false, false},
    {"before the writer wrote a run, after stop_saving", true, Hold::Writer, false, true},
    {"before the writer wrote a run, finished twice", true, Hold::Writer, false, false, 2},
};

// Drops a sink during its finish as `c` says, then checks what is left for the next
// attempt, and that it resumes from it.
void drop_during_finish(const DropCase& c) {
  const auto data = test::random_bytes(6 * MiB + 777, 31);
  const uint64_t half = 3 * MiB + 5;
  ScratchDir dir;
  const fs::path target = dir / "file.bin";
  const fs::path part = dir / ".file.bin.tarlume-part";
  const fs::path resume = dir / ".file.bin.tarlume-part.resume";
  const auto open = [&](bool verify, FileSinkOptions options) {
    Result<std::unique_ptr<FileSink>> sink = FileSink::open(target, data.size(), verify, kStamp, true, options);
    EXPECT_TRUE(sink.ok()) << sink.error().text();
    return sink.ok() ? std::move(sink).value() : nullptr;
  };

  std::vector<ByteRange> rest = {{0, data.size()}};
  if (c.hold == Hold::Rehash) {
    auto first = open(true, {});
    ASSERT_TRUE(first);
    test::pump(*first, data, {{0, half}});
    rest = {{half, data.size()}};
  }
  // Threads that earlier sinks of this program let go must not count below.
  (void)join_released_threads();
  test::Gate gate;
  FileSinkOptions options;
  if (c.hold == Hold::Writer) options.write_gate = test::until_stopped(gate);
  if (c.hold == Hold::Rehash) {
    options.job_gate = test::until_stopped(gate);
    options.parallelism = 1;
  }
  {
    auto sink = open(c.open_verify, options);
    ASSERT_TRUE(sink);
    if (c.hold == Hold::Writer) {
      // In order, so that a handful of write buffers take it all while the writer is held.
      for (uint64_t o = 0; o < data.size(); o += 64 * KiB) {
        ASSERT_TRUE(sink->write_at(o, std::span(data).subspan(o, std::min(64 * KiB, data.size() - o))).ok());
      }
    } else {
      test::pump(*sink, data, rest);
    }
    if (c.stop_saving) sink->stop_saving();
    for (int i = 0; i < c.finishes; ++i) ASSERT_TRUE(sink->finish(true, c.fsync).ok());
    if (c.hold != Hold::Nothing) {
      ASSERT_TRUE(gate.wait_arrived(1));
    }
  }
  EXPECT_EQ(released_thread_count(), 0u) << "no thread of the dropped sink runs on";
  if (c.stop_saving) {
    EXPECT_FALSE(test::exists(part));
    EXPECT_FALSE(test::exists(resume));
    return;
  }
  ASSERT_TRUE(test::exists(part));
  const std::optional<ResumeState> left =
      test::parsed_file(resume, [](const std::string& t) { return resume_state_parse(t); });
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size, data.size());
  // The writer wrote everything queued before the record was made.
  EXPECT_EQ(left->ranges, (std::vector<ByteRange>{{0, data.size()}}));
  const std::vector<uint8_t> on_disk = test::read_file(part);
  ASSERT_EQ(on_disk.size(), data.size());
  for (const auto& [start, end] : left->ranges) {
    EXPECT_TRUE(std::equal(data.begin() + start, data.begin() + end, on_disk.begin() + start))
        << "claimed [" << start << ", " << end << ") differs on disk";
  }

  auto again = open(true, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->have_ranges(), left->ranges) << "the next attempt resumes";
  std::vector<ByteRange> gaps;
  uint64_t at = 0;
  for (const auto& [start, end] : left->ranges) {
    if (at < start) gaps.emplace_back(at, start);
    at = end;
  }
  if (at < data.size()) gaps.emplace_back(at, data.size());
  test::pump(*again, data, gaps);
  EXPECT_EQ(test::finish_hash(*again), test::b3_hex(data));
}

TEST(FileSinkDrop, ADropDuringTheFinishKeepsThePartAndARecordOfWhatIsOnDisk) {
  for (const DropCase& c : kCases) {
    SCOPED_TRACE(c.name);
    drop_during_finish(c);
  }
}

}  // namespace
}  // namespace tarlume
