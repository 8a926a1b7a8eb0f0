// The tree sink's commit seen from the receiver: what a failed commit leaves for the
// next attempt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/tree/sink_open.h"
#include "engine/tree/tree_index.h"
#include "engine/tree/tree_sink.h"
#include "engine/tree/tree_source.h"
#include "tests/support/sink_test_support.h"

namespace tarlume {
namespace {

using test::read_text;
using test::ScratchDir;
namespace fs = std::filesystem;

// The tree holds 3000 + 2000 = 5000 data bytes, sent after the index. The first commit is made to
// fail, the obstacle is removed, and a second sink must then commit without any pump call.
TEST(TreeCommitSinkTest, AFailedMergeLeavesTheNextAttemptResumingWithoutReceivingAgain) {
  const ScratchDir dir(fs::temp_directory_path());
  const std::vector<IndexEnt> entries = {
      {"docs", 0, 0755, 0, true}, {"docs/a", 3000, 0644, 0, false}, {"docs/b", 2000, 0644, 0, false}};
  std::vector<uint8_t> bytes = tree_index_bytes("t", entries);
  // Taken before the data is appended, because the index length and the stamp below cover the
  // index bytes alone.
  const uint64_t index_len = bytes.size();
  const std::vector<uint8_t> data = test::random_bytes(5000, 21);
  bytes.insert(bytes.end(), data.begin(), data.end());
  const int64_t stamp = tree_stamp(std::span(bytes).first(index_len));
  const std::string hash = test::b3_hex(bytes);

  // A folder where the tree has the file docs/b: the merge cannot take it.
  fs::create_directories(dir / "dl/out/docs/b");
  const ReceiveDest dest{ReceiveDest::Named{(dir / "dl").string(), "out"}};
  fs::path index_path;
  {
    // The enclosing block destroys this sink before the second sink_open works on the same part
    // folder.
    Result<std::unique_ptr<DataSink>> sink = sink_open(dest, bytes.size(), stamp, true, true, index_len, true);
    ASSERT_TRUE(sink.ok()) << sink.error().text();
    // An unchecked cast: it relies on sink_open having made a TreeSink for this destination.
    index_path = static_cast<TreeSink&>(**sink).index_path();
    test::pump(**sink, bytes, {{0, bytes.size()}});
    EXPECT_EQ(test::finish_hash(**sink), hash);
    const Status failed = (*sink)->commit(std::nullopt);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "cannot move " + (dir / "dl/.out.tarlume-part/docs/b").string() + " to " +
                                         (dir / "dl/out/docs/b").string() + ": " + std::strerror(EISDIR));
    EXPECT_TRUE(test::exists(index_path));
  }
  EXPECT_FALSE(test::exists(dir / "dl/out/docs/a"));
  // rmdir takes an empty folder only, so its success also shows that the failed merge put nothing
  // into docs/b.
  ASSERT_EQ(::rmdir((dir / "dl/out/docs/b").c_str()), 0);

  Result<std::unique_ptr<DataSink>> again = sink_open(dest, bytes.size(), stamp, true, true, index_len, true);
  ASSERT_TRUE(again.ok()) << again.error().text();
  // One range from 0 to the end covers index and data, so the new sink has nothing left to ask
  // for, and the hash must come from what the part folder kept.
  EXPECT_EQ((*again)->have_ranges(), (std::vector<ByteRange>{{0, bytes.size()}}));
  EXPECT_EQ(test::finish_hash(**again), hash);
  ASSERT_TRUE((*again)->commit(std::nullopt).ok());
  // docs/a is the first 3000 data bytes and docs/b the 2000 after them, in index order.
  EXPECT_EQ(test::read_file(dir / "dl/out/docs/a"), std::vector<uint8_t>(data.begin(), data.begin() + 3000));
  EXPECT_EQ(test::read_file(dir / "dl/out/docs/b"), std::vector<uint8_t>(data.begin() + 3000, data.end()));
  EXPECT_FALSE(test::exists(dir / "dl/.out.tarlume-part"));
  EXPECT_FALSE(test::exists(dir / "dl/.out.tarlume-part.resume"));
  EXPECT_FALSE(test::exists(dir / "dl/out/.tarlume-index"));
}

}  // namespace
}  // namespace tarlume
