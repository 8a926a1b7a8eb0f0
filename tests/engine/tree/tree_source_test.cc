#include "engine/tree/tree_source.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/tree/tree_list.h"
#include "tests/support/files.h"
#include "tests/support/source_test_support.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScratchDir;
using test::Watchdog;

std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> payload_from_disk(const PackedTree& tree) {
  std::vector<uint8_t> out = tree.index;
  for (const PackedFile& f : tree.files) {
    const std::vector<uint8_t> bytes = test::read_file(tree.roots[f.root].path / f.path);
    EXPECT_EQ(bytes.size(), f.size) << f.path;
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// A folder "tree" of `small_files` small files (some empty) in a few subfolders and
// the larger files of `large` sizes, in a scratch folder of its own, with its tree
// and the payload it must make, assembled from the files themselves. `tree` is null
// after a test failure.
struct SampleTree {
  SampleTree(int small_files, const std::vector<uint64_t>& large) {
    std::mt19937_64 rng(17);
    for (int i = 0; i < small_files; ++i) {
      const fs::path p = dir / "tree" / ("d" + std::to_string(i % 6)) / ("f" + std::to_string(i));
      fs::create_directories(p.parent_path());
      test::write_file(p, test::random_bytes(i % 10 == 0 ? 0 : rng() % 3000, rng()));
    }
    for (size_t i = 0; i < large.size(); ++i) {
      test::write_file(dir / ("tree/large" + std::to_string(i)), test::random_bytes(large[i], 1000 + i));
    }
    const std::vector<fs::path> chosen = {dir / "tree"};
    Result<PackedTree> built = tree_build(chosen, tree_root_name(chosen), {});
    if (!built.ok()) {
      ADD_FAILURE() << built.error().text();
      return;
    }
    tree = std::make_shared<const PackedTree>(std::move(built).value());
    payload = payload_from_disk(*tree);
  }

  ScratchDir dir{"/tmp"};
  std::shared_ptr<const PackedTree> tree;
  std::vector<uint8_t> payload;
};

// test::deliver, with the bytes the lanes read put where they belong.
struct Delivery : test::Delivery {
  std::vector<uint8_t> assembled;
};

Delivery deliver(TreeSource& src, int lanes, uint64_t block, std::chrono::seconds limit) {
  const uint64_t size = *src.size();
  Delivery out;
  out.assembled.assign(size, 0);
  // Chunks never overlap, so the lanes write disjoint bytes.
  const auto keep = [&out](std::span<const uint8_t> bytes, uint64_t at) {
    std::copy(bytes.begin(), bytes.end(), out.assembled.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  };
  static_cast<test::Delivery&>(out) = test::deliver(src, lanes, block, size, keep, limit);
  return out;
}

using test::finish_text;
using test::read_at_polling;
using test::stream_of;

TEST(TreeStamp, IsTheHeadOfTheIndexHashWithoutItsTopBit) {
  EXPECT_EQ(tree_stamp(bytes_of("abc")), 3697813978277427044);
  EXPECT_EQ(tree_stamp({}), 2783780878462555055);
  EXPECT_NE(tree_stamp(bytes_of("abd")), tree_stamp(bytes_of("abc")));
}

TEST(TreeSource, DescribesItsPayloadBeforeStart) {
  const SampleTree t(20, {});
  ASSERT_TRUE(t.tree);
  TreeSource src(t.tree);
  EXPECT_EQ(src.size(), t.payload.size());
  EXPECT_EQ(src.name(), "tree");
  EXPECT_EQ(src.mode(), 493u);
  EXPECT_EQ(src.mtime(), tree_stamp(t.tree->index));
  EXPECT_EQ(src.index_len(), t.tree->index.size());
  EXPECT_TRUE(src.is_tree());
  EXPECT_FALSE(src.synthetic());
  EXPECT_EQ(src.end_blocks(), 0u);
  std::vector<uint8_t> out(10);
  EXPECT_EQ(src.read_at(0, out).error().text(), "tree source not started");
  EXPECT_EQ(src.chunk_stream().error().text(), "tree source not started");
  EXPECT_EQ(finish_text(src), "none");
}

// The test of record: lanes on their own threads take every chunk once; the bytes are
// the index followed by the files in index order, and the hash is the payload's.
TEST(TreeSource, LanesTakeThePayloadIndexFirstAndTheHashIsOfAllOfIt) {
  Watchdog dog(120s);
  const SampleTree t(300, {1'500'000, 2'300'000});
  ASSERT_TRUE(t.tree);
  const uint64_t block = 1000;
  const uint64_t c = chunk_size_for(block);
  ASSERT_EQ(c, 736'000u);
  const uint64_t n = chunk_count(t.payload.size(), c);
  ASSERT_GE(n, 5u);

  TreeSource src(t.tree);
  ASSERT_TRUE(src.start(block).ok());
  const Delivery d = deliver(src, 3, block, 60s);
  EXPECT_TRUE(d.all_finished);
  EXPECT_TRUE(d.failures.empty());
  ASSERT_EQ(d.taken.size(), n);
  for (uint64_t k = 0; k < n; ++k) EXPECT_EQ(d.taken.count(k * c), 1u) << "chunk " << k;
  EXPECT_EQ(d.assembled, t.payload);
  EXPECT_EQ(finish_text(src), test::b3_hex(t.payload));

  // The bytes right after the index are the first file that has any.
  const auto first = std::find_if(t.tree->files.begin(), t.tree->files.end(), [](const PackedFile& f) { return f.size > 0; });
  ASSERT_NE(first, t.tree->files.end());
  const std::vector<uint8_t> head = test::read_file(t.tree->roots[0].path / first->path);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), d.assembled.begin() + static_cast<std::ptrdiff_t>(src.index_len())));
}

TEST(TreeSource, ReadAtServesThePayloadInOrder) {
  Watchdog dog(60s);
  const SampleTree t(100, {900'000});
  ASSERT_TRUE(t.tree);
  const uint64_t block = 512;
  const uint64_t c = chunk_size_for(block);
  const uint64_t size = t.payload.size();
  TreeSource src(t.tree);
  ASSERT_TRUE(src.start(block).ok());
  std::vector<uint8_t> got(size);
  for (uint64_t at = 0; at < size; at += c) {
    const auto part = std::span<uint8_t>(got).subspan(at, std::min(c, size - at));
    Result<ReadAtStatus> r = read_at_polling(src, at, part);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(*r, ReadAtStatus::Served) << at;
  }
  EXPECT_EQ(got, t.payload);
  std::vector<uint8_t> more(1);
  Result<ReadAtStatus> past = read_at_polling(src, size, more);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().text(), "tree stream ended early");
  EXPECT_EQ(finish_text(src), test::b3_hex(t.payload));
  EXPECT_EQ(src.chunk_stream().error().text(), "tree source not started");
  EXPECT_EQ(finish_text(src), "none") << "a second finish";
}

TEST(TreeSource, HeldChunksAreReadForTheHashButNeverSent) {
  Watchdog dog(60s);
  const SampleTree t(50, {1'000'000});
  ASSERT_TRUE(t.tree);
  const uint64_t block = 256;
  const uint64_t c = chunk_size_for(block);
  const uint64_t size = t.payload.size();
  const uint64_t n = chunk_count(size, c);
  ASSERT_GE(n, 6u);
  TreeSource src(t.tree);
  src.skip_ranges(std::vector<ByteRange>{{0, 2 * c}, {4 * c, 5 * c + 1}});
  ASSERT_TRUE(src.start(block).ok());
  const Delivery d = deliver(src, 2, block, 60s);
  EXPECT_TRUE(d.all_finished && d.failures.empty());
  std::vector<uint64_t> sent;
  for (const auto& [offset, times] : d.taken) {
    sent.push_back(offset / c);
    EXPECT_EQ(times, 1);
  }
  std::vector<uint64_t> want;
  for (uint64_t k = 2; k < n; ++k) {
    if (k != 4) want.push_back(k);
  }
  EXPECT_EQ(sent, want);
  EXPECT_EQ(finish_text(src), test::b3_hex(t.payload)) << "index bytes and held chunks are hashed too";
}

TEST(TreeSource, AFileThatShrankFailsAfterTheEarlierChunks) {
  Watchdog dog(60s);
  const SampleTree t(40, {400'000, 300'000});
  ASSERT_TRUE(t.tree);
  const uint64_t block = 128;
  const uint64_t c = chunk_size_for(block);
  // large1 comes last in the index; cut it to a third.
  const PackedFile& last = t.tree->files.back();
  ASSERT_EQ(last.path, "tree/large1");
  const uint64_t cut_at = t.tree->index_len() + last.offset + 100'000;
  ASSERT_EQ(::truncate((t.tree->roots[0].path / last.path).c_str(), 100'000), 0);
  const uint64_t failing = cut_at / c * c;

  TreeSource src(t.tree);
  ASSERT_TRUE(src.start(block).ok());
  auto retry = stream_of(src);  // takes no chunk; kept for retransmissions
  const Delivery d = deliver(src, 2, block, 30s);
  EXPECT_TRUE(d.all_finished);
  EXPECT_EQ(d.failures,
            std::vector<std::string>{"read failed at packed byte " + std::to_string(failing) +
                                     ": failed to fill whole buffer"});
  ASSERT_FALSE(d.taken.empty());
  EXPECT_EQ(d.taken.size(), failing / c);
  EXPECT_EQ(d.taken.rbegin()->first, failing - c);
  EXPECT_TRUE(std::equal(t.payload.begin(), t.payload.begin() + static_cast<std::ptrdiff_t>(failing),
                         d.assembled.begin()));
  EXPECT_EQ(finish_text(src), "none");

  // Retransmissions read the files again, across file boundaries, and find the cut.
  ASSERT_TRUE(retry);
  const uint64_t span_at = t.tree->index_len() - 10;
  std::vector<uint8_t> out(5000);
  ASSERT_TRUE(retry->read_from_disk(span_at, out).ok());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), t.payload.begin() + static_cast<std::ptrdiff_t>(span_at)));
  Status past = retry->read_from_disk(cut_at - 10, out);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().text(),
            "read failed at packed byte " + std::to_string(cut_at - 10) + ": failed to fill whole buffer");
  EXPECT_EQ(retry->read_from_disk(t.payload.size(), std::span(out).first(1)).error().text(),
            "read failed at packed byte " + std::to_string(t.payload.size()) + ": past packed end");
}

TEST(TreeSource, ASmallTreeIsOneChunkOfExactlyItsSize) {
  Watchdog dog(30s);
  ScratchDir dir("/tmp");
  test::write_text(dir / "one.txt", "tiny");
  const std::vector<fs::path> chosen = {dir / "one.txt"};
  Result<PackedTree> built = tree_build(chosen, tree_root_name(chosen), {});
  ASSERT_TRUE(built.ok());
  const auto tree = std::make_shared<const PackedTree>(std::move(built).value());
  const std::vector<uint8_t> payload = payload_from_disk(*tree);
  TreeSource src(tree);
  EXPECT_EQ(src.name(), "one.txt");
  ASSERT_TRUE(src.start(1000).ok());
  auto lane = stream_of(src);
  ASSERT_TRUE(lane);
  std::vector<uint8_t> in_hand(3);
  EXPECT_EQ(lane->read_in_hand(5, in_hand).error().text(), "no chunk in hand for byte 5");
  test::Drained seen = test::drain(*lane, 1000, payload.size(), {}, std::chrono::steady_clock::now() + 20s);
  EXPECT_TRUE(seen.finished);
  using Blocks = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(seen.blocks, (Blocks{{0, (payload.size() + 999) / 1000}}));
  EXPECT_EQ(finish_text(src), test::b3_hex(payload));
}

TEST(TreeSource, ChunksIgnoreFileBoundariesAndNameTheirBlocks) {
  Watchdog dog(60s);
  const SampleTree t(10, {3 * 736'000});
  ASSERT_TRUE(t.tree);
  TreeSource src(t.tree);
  ASSERT_TRUE(src.start(1000).ok());
  auto lane = stream_of(src);
  ASSERT_TRUE(lane);
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<uint8_t> piece(4096);
  while (std::chrono::steady_clock::now() < deadline) {
    NextChunk next = lane->next_chunk();
    if (next.kind == NextChunk::Kind::NotReady) {
      std::this_thread::yield();
      continue;
    }
    if (next.kind != NextChunk::Kind::Chunk) break;
    blocks.emplace_back(next.first_block, next.block_count);
    const uint64_t at = next.first_block * 1000;
    const uint64_t end = std::min<uint64_t>(at + next.block_count * 1000, t.payload.size());
    ASSERT_TRUE(lane->read_in_hand(end - 10, std::span(piece).first(10)).ok());
    EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + 10, t.payload.begin() + static_cast<std::ptrdiff_t>(end - 10)));
    EXPECT_EQ(lane->read_in_hand(end - 10, std::span(piece).first(11)).error().text(),
              "byte " + std::to_string(end - 10) + " is outside the chunk in hand");
  }
  ASSERT_GE(blocks.size(), 3u);
  EXPECT_EQ(blocks[1], (std::pair<uint64_t, uint64_t>{736, 736}));
  EXPECT_EQ(blocks[2].first, 1472u) << "chunk 2 starts at payload byte 1,472,000";
  EXPECT_EQ(finish_text(src), test::b3_hex(t.payload));
}

TEST(TreeSource, RunsItsOwnReadersAndMergeThreadAndRefusesAHashBeforeTheEnd) {
  Watchdog dog(60s);
  const SampleTree t(20, {2'000'000});
  ASSERT_TRUE(t.tree);
  TreeSource src(t.tree);
  // Small chunks and nobody taking them: the pipeline fills up and stays up.
  ASSERT_TRUE(src.start(16).ok());
  ASSERT_TRUE(test::wait_until([] {
    const auto names = test::thread_names();
    return names.count("tarlume-tread") == SOURCE_READERS && names.count("tarlume-tmerge") == 1;
  }));
  EXPECT_EQ(finish_text(src), "error: the tree was not read to its end before the hash was asked for");
}

}  // namespace
}  // namespace tarlume
