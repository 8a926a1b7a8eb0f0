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

using test::bytes_of;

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
  }
  ASSERT_GE(blocks.size(), 3u);
  EXPECT_EQ(blocks[1], (std::pair<uint64_t, uint64_t>{736, 736}));
  EXPECT_EQ(blocks[2].first, 1472u) << "chunk 2 starts at payload byte 1,472,000";
  EXPECT_EQ(finish_text(src), test::b3_hex(t.payload));
}

// A tree whose last file is cut to a third after the tree was built: where the cut
// falls in the payload, and the chunk whose read fails there.
struct CutTree : SampleTree {
  CutTree() : SampleTree(40, {400'000, 300'000}) {
    if (!tree) return;
    // large1 comes last in the index.
    const PackedFile& last = tree->files.back();
    EXPECT_EQ(last.path, "tree/large1");
    cut_at = tree->index_len() + last.offset + 100'000;
    EXPECT_EQ(::truncate((tree->roots[0].path / last.path).c_str(), 100'000), 0);
  }
  uint64_t cut_at = 0;
};

// The texts by which the tree source's failures differ from the file source's; how
// each failure comes about is the pipeline's, walked in its own tests.
TEST(TreeSource, SaysWhatWentWrongInItsOwnWords) {
  const uint64_t block = 128;
  const uint64_t c = chunk_size_for(block);
  const std::string not_started = "tree source not started";
  const auto said_by = [](const SampleTree& t, const std::function<test::Said(TreeSource&)>& say) {
    if (!t.tree) return test::Said{"no tree"};
    TreeSource src(t.tree);
    return say(src);
  };
  const auto started = [b = block](TreeSource& src) { return src.start(b).ok(); };
  const std::vector<test::TextCase> cases = {
      {"read_at before start",
       [&] { return said_by(SampleTree(20, {}), [](TreeSource& src) { return test::Said{test::read_at_text(src, 0, 10)}; }); },
       not_started},
      {"chunk_stream before start",
       [&] { return said_by(SampleTree(20, {}), [](TreeSource& src) { return test::Said{test::chunk_stream_text(src)}; }); },
       not_started},
      {"read_at after finish",
       [&] {
         return said_by(SampleTree(20, {}), [&](TreeSource& src) {
           if (!started(src)) return test::Said{"not started"};
           static_cast<void>(src.finish());
           return test::Said{test::read_at_text(src, 0, 10)};
         });
       },
       not_started},
      {"chunk_stream after finish",
       [&] {
         return said_by(SampleTree(20, {}), [&](TreeSource& src) {
           if (!started(src)) return test::Said{"not started"};
           static_cast<void>(src.finish());
           return test::Said{test::chunk_stream_text(src)};
         });
       },
       not_started},
      {"read_at at the payload's end",
       [&] {
         return said_by(SampleTree(20, {}), [&](TreeSource& src) {
           if (!started(src)) return test::Said{"not started"};
           return test::Said{test::read_at_text(src, *src.size(), 1)};
         });
       },
       "tree stream ended early"},
      {"read_in_hand outside the chunk in hand",
       [&] {
         return said_by(SampleTree(10, {3 * c}), [&](TreeSource& src) {
           if (!started(src)) return test::Said{"not started"};
           auto lane = stream_of(src);
           if (!lane || test::next_chunk_polling(*lane).kind != NextChunk::Kind::Chunk) return test::Said{"no chunk"};
           std::vector<uint8_t> out(11);
           return test::Said{lane->read_in_hand(c - 10, out).error().text(), c - 10};
         });
       },
       "byte @ is outside the chunk in hand"},
      {"a chunk across the cut in a file that shrank",
       [&] {
         const CutTree t;
         return said_by(t, [&](TreeSource& src) {
           if (!started(src)) return test::Said{"not started"};
           auto lane = stream_of(src);
           const test::Drained seen =
               test::drain(*lane, block, *src.size(), {}, std::chrono::steady_clock::now() + 30s);
           return test::Said{seen.failure ? seen.failure->text() : "no failure", t.cut_at / c * c};
         });
       },
       "read failed at packed byte @: failed to fill whole buffer"},
      {"read_from_disk across the cut in a file that shrank",
       [&] {
         const CutTree t;
         return said_by(t, [&](TreeSource& src) {
           if (!started(src)) return test::Said{"not started"};
           auto lane = stream_of(src);
           std::vector<uint8_t> out(5000);
           return test::Said{lane->read_from_disk(t.cut_at - 10, out).error().text(), t.cut_at - 10};
         });
       },
       "read failed at packed byte @: failed to fill whole buffer"},
      {"read_from_disk past the payload's end",
       [&] {
         return said_by(SampleTree(20, {}), [&](TreeSource& src) {
           if (!started(src)) return test::Said{"not started"};
           auto lane = stream_of(src);
           std::vector<uint8_t> out(1);
           return test::Said{lane->read_from_disk(*src.size(), out).error().text(), *src.size()};
         });
       },
       "read failed at packed byte @: past packed end"},
      {"finish while chunks are still on their way",
       [&] {
         return said_by(SampleTree(20, {2'000'000}), [&](TreeSource& src) {
           if (!src.start(16).ok()) return test::Said{"not started"};
           auto lane = stream_of(src);
           if (!lane || test::next_chunk_polling(*lane).kind != NextChunk::Kind::Chunk) return test::Said{"no chunk"};
           return test::Said{finish_text(src)};
         });
       },
       "error: the tree was not read to its end before the hash was asked for"},
  };
  test::expect_texts(cases);
}

// Retransmissions read the files again, across file boundaries, up to a cut.
TEST(TreeSource, ReadFromDiskReadsTheFilesAgainAcrossTheirBoundaries) {
  Watchdog dog(60s);
  const CutTree t;
  ASSERT_TRUE(t.tree);
  TreeSource src(t.tree);
  ASSERT_TRUE(src.start(128).ok());
  auto lane = stream_of(src);
  ASSERT_TRUE(lane);
  struct Case {
    const char* what;
    uint64_t offset;
    uint64_t n;
  };
  const std::vector<Case> cases = {
      {"the end of the index and the first files", t.tree->index_len() - 10, 5000},
      {"up to the cut", t.cut_at - 5000, 5000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<uint8_t> out(k.n);
    ASSERT_TRUE(lane->read_from_disk(k.offset, out).ok());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), t.payload.begin() + static_cast<std::ptrdiff_t>(k.offset)));
  }
}

// The source runs the pipeline on its own named threads, and skip_ranges reaches its
// held list: held chunks are read for the hash (index bytes too) but never sent.
TEST(TreeSource, RunsThePipelineOnItsOwnThreadsWithItsHeldList) {
  Watchdog dog(60s);
  const SampleTree t(50, {2'000'000});
  ASSERT_TRUE(t.tree);
  const uint64_t block = 16;
  const uint64_t c = chunk_size_for(block);
  const uint64_t n = chunk_count(t.payload.size(), c);
  ASSERT_GE(n, 100u);
  // The earlier tests' pipelines end on their own; counting by name needs them gone.
  ASSERT_TRUE(test::no_threads_named({"tarlume-tread", "tarlume-tmerge"}));
  TreeSource src(t.tree);
  src.skip_ranges(std::vector<ByteRange>{{0, 2 * c}, {4 * c, 5 * c + 1}});
  ASSERT_TRUE(src.start(block).ok());
  // Nobody takes a chunk yet, so the pipeline fills; but while one reader is slow to
  // hand its chunk over the others may read the rest and end, so every reader is
  // counted once it has been seen, not only while all are there at once.
  const auto [readers, mergers] = test::pipeline_threads_seen("tarlume-tread", "tarlume-tmerge", SOURCE_READERS);
  EXPECT_EQ(readers, SOURCE_READERS);
  EXPECT_EQ(mergers, 1u);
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

}  // namespace
}  // namespace tarlume
