// The failure paths of receiving a tree that only a real fault reaches: a sync the file
// system refuses, and resume records saved while the lanes' bytes are still on their
// way to the disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/dir_handle.h"
#include "engine/tree/packed_tree.h"
#include "engine/tree/tree_commit.h"
#include "engine/tree/tree_index.h"
#include "engine/tree/tree_sink.h"
#include "engine/tree/tree_source.h"
#include "tests/support/save_fault_loop.h"
#include "tests/support/sink_test_support.h"
#include "tests/support/tree_test_support.h"

namespace tarlume {
namespace {

using test::KiB;
using test::MiB;
using test::covered;
namespace fs = std::filesystem;

// A folder "t" of three files, in index order, and the payload made of them.
const std::vector<IndexEnt> kEntries = {
    {"t", 0, 0755, 0, true},
    {"t/a", 3 * MiB + 5, 0644, 0, false},
    {"t/b", 100 * KiB, 0600, 0, false},
    {"t/c", 2 * MiB, 0640, 0, false},
};

struct UnhashedPayload {
  std::vector<uint8_t> bytes;
  uint64_t index_len = 0;
  int64_t stamp = 0;
  uint64_t size() const { return bytes.size(); }
};

UnhashedPayload payload() {
  UnhashedPayload p;
  p.bytes = tree_index_bytes("t", kEntries);
  p.index_len = p.bytes.size();
  uint64_t seed = 70;
  for (const IndexEnt& e : kEntries) {
    if (e.d) continue;
    const std::vector<uint8_t> data = test::random_bytes(e.s, seed++);
    p.bytes.insert(p.bytes.end(), data.begin(), data.end());
  }
  p.stamp = tree_stamp(std::span(p.bytes).first(p.index_len));
  return p;
}

// The payload as the part folder holds it now: the saved index, then each file's bytes
// in index order; bytes that are not there read as a value no random payload keeps
// for long (the check compares only claimed ranges).
std::vector<uint8_t> on_disk(const fs::path& part, const UnhashedPayload& p) {
  std::vector<uint8_t> out = test::read_file(part / std::string(TREE_INDEX_FILE));
  out.resize(p.index_len, 0);
  for (const IndexEnt& e : kEntries) {
    if (e.d) continue;
    std::vector<uint8_t> file = test::read_file(part / e.p);
    file.resize(e.s, 0);
    out.insert(out.end(), file.begin(), file.end());
  }
  return out;
}

// "" when every byte `record` claims is on disk as the payload has it, else the first
// range that is not.
std::string claims_only_what_is_on_disk(const TreeResume& record, const fs::path& part, const UnhashedPayload& p) {
  const std::vector<uint8_t> disk = on_disk(part, p);
  for (const auto& [start, end] : record.ranges) {
    if (end > p.bytes.size() ||
        !std::equal(p.bytes.begin() + static_cast<std::ptrdiff_t>(start),
                    p.bytes.begin() + static_cast<std::ptrdiff_t>(end),
                    disk.begin() + static_cast<std::ptrdiff_t>(start))) {
      return "claims [" + std::to_string(start) + ", " + std::to_string(end) + ") before it is on disk";
    }
  }
  return "";
}


class TreeErrorTest : public ::testing::Test {
 protected:
  Result<std::unique_ptr<TreeSink>> open(const UnhashedPayload& p) {
    return TreeSink::open(dir_ / "out", part_, p.size(), p.index_len, true, p.stamp, true);
  }
  fs::path resume() const { return part_.string() + ".resume"; }

  test::ScratchDir dir_;
  const fs::path part_ = dir_ / ".out.tarlume-part";
};

TEST_F(TreeErrorTest, ASyncTheFileSystemRefusesFailsWithFsyncFailed) {
  if (const auto why = test::without_root("to make a device node")) GTEST_SKIP() << *why;
  const UnhashedPayload p = payload();
  ASSERT_EQ(::mkdir(part_.c_str(), 0700), 0);
  Result<PackedTree> tree = PackedTree::open(std::span(p.bytes).first(p.index_len), part_);
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  {
    OpenFileCache cache;
    ASSERT_TRUE(packed_write_files(*tree, cache, std::span(p.bytes).subspan(p.index_len), 0).ok());
  }
  // A file of the tree that became a character device: it opens, and its fsync fails
  // as a broken disk's would, with the system's error.
  const fs::path b = part_ / "t/b";
  ASSERT_TRUE(test::exists(b));
  ASSERT_TRUE(fs::remove(b));
  ASSERT_EQ(::mknod(b.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  const Status synced = tree_sync(*tree, UniqueFd());
  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.error().text(), "fsync failed: Invalid argument");
  EXPECT_EQ(synced.error().os_code(), EINVAL);
}

// A record saved while lanes still write claims only bytes already on disk: never a
// run a writer still gathers, nor blocks queued to the writer thread.
TEST_F(TreeErrorTest, ARecordSavedWhileWritesAreInFlightClaimsOnlyWhatIsOnDisk) {
  const UnhashedPayload p = payload();
  Result<std::unique_ptr<TreeSink>> opened = open(p);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  TreeSink& sink = **opened;

  // The index, then the start of t/a gathered in a writer's run and not yet handed on.
  const std::unique_ptr<SinkWriter> w = sink.writer();
  ASSERT_TRUE(w->sink_queue_write(0, std::span(p.bytes).first(p.index_len)).ok());
  ASSERT_TRUE(w->flush().ok());
  ASSERT_TRUE(test::wait_until([&] { return sink.held_bytes() == p.index_len; }));
  ASSERT_TRUE(w->sink_queue_write(p.index_len, std::span(p.bytes).subspan(p.index_len, 100 * KiB)).ok());
  ASSERT_TRUE(sink.save_resume().ok());
  std::optional<TreeResume> saved = test::tree_record_at(resume());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ranges, (std::vector<ByteRange>{{0, p.index_len}})) << "the gathered run is not written yet";
  ASSERT_TRUE(w->flush().ok());

  // Lanes deliver the rest while records are saved and checked, until the last byte
  // is held (or a bounded number of rounds).
  std::atomic<bool> delivered = false;
  std::thread lanes([&] {
    test::pump(sink, p.bytes, {{p.index_len + 100 * KiB, p.size()}}, {}, 3, 5);
    delivered = true;
  });
  int partial = 0;
  for (int round = 0; round < 100'000 && sink.held_bytes() < p.size(); ++round) {
    ASSERT_TRUE(sink.save_resume().ok());
    saved = test::tree_record_at(resume());
    ASSERT_TRUE(saved);
    ASSERT_EQ(claims_only_what_is_on_disk(*saved, part_, p), "") << "round " << round;
    partial += covered(saved->ranges) < p.size() ? 1 : 0;
  }
  lanes.join();
  EXPECT_TRUE(delivered);
  EXPECT_GT(partial, 0) << "no record was saved while bytes were on their way";
  ASSERT_TRUE(test::wait_until([&] { return sink.held_bytes() == p.size(); }));
  ASSERT_TRUE(sink.save_resume().ok());
  saved = test::tree_record_at(resume());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ranges, (std::vector<ByteRange>{{0, p.size()}}));
  EXPECT_EQ(claims_only_what_is_on_disk(*saved, part_, p), "");
  EXPECT_EQ(test::finish_hash(sink), test::b3_hex(p.bytes));
}

// Each step of a record's save failing in turn: the save fails with the system's error,
// the last record stays whole, and no temporary is left beside it.
TEST_F(TreeErrorTest, EachFailedStepOfARecordSaveKeepsTheLastRecord) {
  const UnhashedPayload p = payload();
  Result<std::unique_ptr<TreeSink>> opened = open(p);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  TreeSink& sink = **opened;
  const std::unique_ptr<SinkWriter> w = sink.writer();
  ASSERT_TRUE(w->sink_queue_write(0, std::span(p.bytes).first(p.index_len)).ok());
  ASSERT_TRUE(w->flush().ok());
  ASSERT_TRUE(test::wait_until([&] { return sink.held_bytes() == p.index_len; }));
  ASSERT_TRUE(sink.save_resume().ok());
  ASSERT_TRUE(w->sink_queue_write(p.index_len, std::span(p.bytes).subspan(p.index_len, 100 * KiB)).ok());
  ASSERT_TRUE(w->flush().ok());
  ASSERT_TRUE(test::wait_until([&] { return sink.held_bytes() == p.index_len + 100 * KiB; }));
  std::optional<std::string> before;
  Status saved;
  const size_t runs = test::for_each_save_fault(
      [&] { before = test::read_text(resume()); }, [&] { saved = sink.save_resume(); },
      [&](const SaveFault& fault) {
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().os_code(), fault.error) << saved.error().text();
        EXPECT_EQ(test::read_text(resume()), before);
        EXPECT_TRUE(test::temporaries_in(resume().parent_path()).empty());
      });
  EXPECT_EQ(runs, 4u);  // rewritten often: no folder flush
  const std::optional<TreeResume> last = test::tree_record_at(resume());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->ranges, (std::vector<ByteRange>{{0, p.index_len + 100 * KiB}}));
}

}  // namespace
}  // namespace tarlume
