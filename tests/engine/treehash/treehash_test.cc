#include "engine/treehash/treehash.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/treehash/blake3_subtree.h"
#include "proto/hex.h"
#include "tests/support/files.h"

namespace tarlume {
namespace {

constexpr uint64_t KiB = 1024;
using test::MiB;

using Extent = std::pair<uint64_t, uint64_t>;  // (offset, length)

using test::random_bytes;

// The reference is test::b3_hex: BLAKE3 straight from the C hasher, independent of the
// glue under test.
std::string hex(std::span<const uint8_t> bytes) { return hex_encode(bytes); }

// Serves reads from a byte string the way a part file would, and logs them.
struct FileReader {
  std::span<const uint8_t> file;
  std::vector<Extent> reads;

  TreeHashReader reader() {
    return [this](uint64_t offset, std::span<uint8_t> out) -> Status {
      reads.emplace_back(offset, out.size());
      if (offset + out.size() > file.size()) return Error::msg("unexpected end of file");
      std::copy_n(file.begin() + static_cast<ptrdiff_t>(offset), out.size(), out.begin());
      return {};
    };
  }
  uint64_t bytes_read() const {
    uint64_t sum = 0;
    for (const auto& r : reads) sum += r.second;
    return sum;
  }
};

std::vector<Extent> extents(const std::vector<TreeHashSpan>& spans) {
  std::vector<Extent> out;
  for (const auto& s : spans) out.emplace_back(s.offset, s.length);
  return out;
}

std::vector<Extent> extents(const TreeHash& th) {
  std::vector<Extent> out;
  for (const auto& [offset, node] : th.pieces) out.emplace_back(offset, node.length);
  return out;
}

// ---------------------------------------------------------------------------------
// The subtree glue against the C library's own one-shot hasher.

TEST(Blake3SubtreeTest, RootOfTheTwoChildrenIsTheWholeHash) {
  const std::vector<uint8_t> data = random_bytes(4 * MiB + 3 * KiB + 17, 1);
  const std::vector<uint64_t> sizes = {1025,       1536,        2047,        2048,    2049,
                                       3000,       4095,        4096,        4097,    7168,
                                       10000,      16 * KiB - 1, 16 * KiB,   16 * KiB + 1,
                                       17 * KiB,   33 * KiB + 5, 64 * KiB,   100000,  MiB - 1,
                                       MiB,        MiB + 1,     3 * MiB + 7, data.size()};
  for (const uint64_t n : sizes) {
    SCOPED_TRACE(n);
    const std::span<const uint8_t> all(data.data(), n);
    const uint64_t f = std::bit_floor(n - 1);
    const Blake3Hash root = blake3_root_hash(blake3_subtree_cv(0, all.first(f)),
                                             blake3_subtree_cv(f, all.subspan(f)));
    EXPECT_EQ(hex(root), test::b3_hex(all));
  }
}

TEST(Blake3SubtreeTest, PlainHashMatchesKnownValues) {
  // BLAKE3 of the empty input.
  EXPECT_EQ(hex(blake3_hash({})),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  const std::vector<uint8_t> data = random_bytes(5000, 2);
  for (const size_t n : {1, 63, 64, 65, 1023, 1024, 1025, 5000}) {
    const std::span<const uint8_t> part(data.data(), n);
    EXPECT_EQ(hex(blake3_hash(part)), test::b3_hex(part)) << n;
  }
}

// The chaining value of [start, end) in the tree of an input that ends at `end`, with
// the node at `at` on its right edge taken as `node`: the left children on the way
// down are hashed here, the node is not.
ChainingValue right_edge_cv(std::span<const uint8_t> all, uint64_t start, uint64_t end, uint64_t at,
                            const ChainingValue& node) {
  if (start == at) return node;
  const uint64_t left = std::bit_floor((end - start - 1) / KiB) * KiB;
  EXPECT_LE(start + left, at) << "the node is not on the right edge of [0, " << end << ")";
  if (start + left > at) return {};
  return blake3_parent_cv(blake3_subtree_cv(start, all.subspan(start, left)),
                          right_edge_cv(all, start + left, end, at, node));
}

// Any node hashed whole (SIMD-wide for large ones, chunk by chunk for small ones) is
// the right chaining value: put on the right edge of the input that ends with it (or,
// at offset 0, as the left child of a sibling or split into the whole input's two
// children), it gives the C hasher's BLAKE3 of that input. A node of several chunks
// also equals the parent of its two children hashed apart.
TEST(Blake3SubtreeTest, NodeEqualsParentOfItsChildrenAtAnyOffset) {
  const std::vector<uint8_t> data = random_bytes(4 * MiB, 3);
  struct Row {
    uint64_t offset;
    uint64_t length;
  };
  const std::vector<Row> rows = {
      {0, 2048},           {1024, 1024 + 0},     {2048, 2048},    {2048, 1500},
      {4096, 4096},        {4096, 3000},         {8192, 5000},    {MiB, MiB},
      {MiB, MiB - 1},      {MiB, 700 * KiB + 3}, {512 * KiB, 512 * KiB},
      {17 * 64 * KiB, 64 * KiB}, {0, 2 * MiB},   {0, 2 * MiB - 1}, {0, KiB}, {3 * KiB, 100}};
  const std::span<const uint8_t> all(data);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.offset << "+" << row.length);
    const std::span<const uint8_t> node = all.subspan(row.offset, row.length);
    const ChainingValue cv = blake3_subtree_cv(row.offset, node);
    const uint64_t end = row.offset + row.length;
    if (row.offset > 0) {
      const uint64_t left = std::bit_floor((end - 1) / KiB) * KiB;
      const ChainingValue right = right_edge_cv(all, left, end, row.offset, cv);
      EXPECT_EQ(hex(blake3_root_hash(blake3_subtree_cv(0, all.first(left)), right)), test::b3_hex(all.first(end)));
    } else if (row.length % KiB == 0 && std::has_single_bit(row.length / KiB)) {
      const ChainingValue sibling = blake3_subtree_cv(row.length, all.subspan(row.length, row.length));
      EXPECT_EQ(hex(blake3_root_hash(cv, sibling)), test::b3_hex(all.first(2 * row.length)));
    } else {
      const uint64_t f = std::bit_floor((row.length - 1) / KiB) * KiB;
      EXPECT_EQ(hex(blake3_root_hash(blake3_subtree_cv(0, node.first(f)), blake3_subtree_cv(f, node.subspan(f)))),
                test::b3_hex(node));
    }
    if (row.length > KiB) {
      const uint64_t f = std::bit_floor(row.length - 1);
      const ChainingValue expect = blake3_parent_cv(blake3_subtree_cv(row.offset, node.first(f)),
                                                    blake3_subtree_cv(row.offset + f, node.subspan(f)));
      EXPECT_EQ(hex(cv), hex(expect));
    }
  }
  // The chunk counter matters: the same bytes at another offset hash differently.
  const std::span<const uint8_t> chunk(data.data(), KiB);
  EXPECT_NE(blake3_subtree_cv(0, chunk), blake3_subtree_cv(KiB, chunk));
  // A chaining value is never finalised as root.
  EXPECT_NE(hex(blake3_subtree_cv(0, chunk)), test::b3_hex(chunk));
}

TEST(Blake3SubtreeDeathTest, RefusesMisalignedEmptyAndOversizedSubtrees) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<uint8_t> data(4096, 7);
  const std::span<const uint8_t> bytes(data);
  EXPECT_DEATH(blake3_subtree_cv(512, bytes.first(512)), "not chunk-aligned");
  EXPECT_DEATH(blake3_subtree_cv(1024, bytes.first(0)), "empty BLAKE3 subtree");
  EXPECT_DEATH(blake3_subtree_cv(1024, bytes.first(2048)), "too long for its offset");
  EXPECT_DEATH(blake3_subtree_cv(3072, bytes.first(1025)), "too long for its offset");
}

// ---------------------------------------------------------------------------------
// Layout and spans.

TEST(TreeHashTest, LayoutListsTheRightEdgeNodes) {
  const std::vector<std::pair<uint64_t, std::vector<uint64_t>>> rows = {
      {0, {0}},
      {1, {0}},
      {1024, {0}},
      {1025, {0, 1024}},
      {2048, {0, 1024}},
      {3000, {0, 2048}},
      {7168, {0, 4096, 6144}},
      {10000, {0, 8192, 9216}},
      {MiB + 1, {0, MiB}},
  };
  for (const auto& [n, spine] : rows) EXPECT_EQ(treehash_layout(n), spine) << n;
  EXPECT_EQ(treehash_new(3000).spine, (std::vector<uint64_t>{0, 2048}));
  EXPECT_TRUE(treehash_new(std::nullopt).spine.empty());
}

TEST(TreeHashTest, SpansCoverARangeWithNodesOfTheTree) {
  struct Row {
    uint64_t start, end;
    std::optional<uint64_t> total;
    std::vector<Extent> spans;
  };
  const std::vector<Row> rows = {
      // Reaching the end of the input: the last partial chunk counts.
      {0, 3000, 3000, {{0, 2048}, {2048, 952}}},
      {0, 1500, 1500, {{0, 1024}, {1024, 476}}},
      {9216, 10000, 10000, {{9216, 784}}},
      {1024, 7168, 7168, {{1024, 1024}, {2048, 2048}, {4096, 3072}}},
      {1024, 2048, 2048, {{1024, 1024}}},
      // The whole input is the root, never a span.
      {0, 2048, 2048, {}},
      {0, 8192, 8192, {}},
      {0, 1000, 1000, {}},
      {0, 1024, 1024, {}},
      // Inside the input: aligned powers of two, partial chunks left out.
      {3072, 5120, 10000, {{3072, 1024}, {4096, 1024}}},
      {0, 4096, 8192, {{0, 4096}}},
      {0, 8192, std::nullopt, {{0, 8192}}},
      {0, 3000, std::nullopt, {{0, 2048}}},
      {1024, 6144, std::nullopt, {{1024, 1024}, {2048, 2048}, {4096, 2048}}},
      {2048, 2048 + 1023, std::nullopt, {}},
      {4096, 4096, std::nullopt, {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(extents(treehash_spans(row.start, row.end, row.total)), row.spans)
        << row.start << ".." << row.end << " of " << (row.total ? std::to_string(*row.total) : "?");
  }
}

// ---------------------------------------------------------------------------------
// Worked examples: what each range yields, what stays stored, what is read back.

TEST(TreeHashTest, WorkedExamples) {
  struct Row {
    const char* name;
    uint64_t n;
    bool known;
    std::vector<Extent> ranges;   // handed to treehash_add, in this order
    std::vector<Extent> pieces;   // everything treehash_add returned, in order
    std::vector<Extent> stored;   // the map before the root
    std::vector<Extent> reads;    // reads made by treehash_root, in order
  };
  const std::vector<Row> rows = {
      {"3000 as one range", 3000, true, {{0, 3000}},
       {{0, 2048}, {2048, 952}}, {{0, 2048}, {2048, 952}}, {}},
      {"2048 as one range", 2048, true, {{0, 2048}}, {}, {}, {{0, 1024}, {1024, 1024}}},
      {"2048 as two ranges", 2048, true, {{0, 1024}, {1024, 1024}},
       {{0, 1024}, {1024, 1024}}, {{0, 1024}, {1024, 1024}}, {}},
      {"10000 in 3000-byte ranges", 10000, true, {{0, 3000}, {3000, 3000}, {6000, 3000}, {9000, 1000}},
       {{0, 2048}, {3072, 1024}, {4096, 1024}, {6144, 2048}, {9216, 784}},
       {{0, 2048}, {3072, 1024}, {4096, 1024}, {6144, 2048}, {9216, 784}},
       {{2048, 1024}, {5120, 1024}, {8192, 1024}}},
      {"10000 in 3000-byte ranges, total unknown", 10000, false,
       {{0, 3000}, {3000, 3000}, {6000, 3000}, {9000, 1000}},
       {{0, 2048}, {3072, 1024}, {4096, 1024}, {6144, 2048}},
       {{0, 2048}, {3072, 1024}, {4096, 1024}, {6144, 2048}},
       {{2048, 1024}, {5120, 1024}, {8192, 1808}}},
      {"range ending inside the last chunk", 3000, true, {{0, 2900}, {2900, 100}},
       {{0, 2048}}, {{0, 2048}}, {{2048, 952}}},
      {"3000, total unknown", 3000, false, {{0, 3000}}, {{0, 2048}}, {{0, 2048}}, {{2048, 952}}},
      {"7168 in chunks, in order", 7168, true,
       {{0, 1024}, {1024, 1024}, {2048, 1024}, {3072, 1024}, {4096, 1024}, {5120, 1024}, {6144, 1024}},
       {{0, 1024}, {1024, 1024}, {2048, 1024}, {3072, 1024}, {4096, 1024}, {5120, 1024}, {6144, 1024}},
       {{0, 4096}, {4096, 2048}, {6144, 1024}}, {}},
      {"7168 in chunks, reversed", 7168, true,
       {{6144, 1024}, {5120, 1024}, {4096, 1024}, {3072, 1024}, {2048, 1024}, {1024, 1024}, {0, 1024}},
       {{6144, 1024}, {5120, 1024}, {4096, 1024}, {3072, 1024}, {2048, 1024}, {1024, 1024}, {0, 1024}},
       {{0, 4096}, {4096, 3072}}, {}},
      {"7000: the last chunk joins its left sibling", 7000, true, {{0, 4096}, {4096, 2048}, {6144, 856}},
       {{0, 4096}, {4096, 2048}, {6144, 856}}, {{0, 4096}, {4096, 2904}}, {}},
      {"7000: the left sibling joins the last chunk", 7000, true, {{6144, 856}, {4096, 2048}, {0, 4096}},
       {{6144, 856}, {4096, 2048}, {0, 4096}}, {{0, 4096}, {4096, 2904}}, {}},
      {"hole in the middle", 16384, true, {{0, 4096}, {12288, 4096}},
       {{0, 4096}, {12288, 4096}}, {{0, 4096}, {12288, 4096}}, {{4096, 4096}, {8192, 4096}}},
      {"nothing hashed", 5000, true, {}, {}, {}, {{0, 4096}, {4096, 904}}},
      {"a re-sent chunk replaces the node stored at its offset", 3000, true, {{0, 2048}, {0, 1024}},
       {{0, 2048}, {0, 1024}}, {{0, 1024}}, {{1024, 1024}, {2048, 952}}},
      {"1000 bytes", 1000, true, {{0, 1000}}, {}, {}, {{0, 1000}}},
      {"1024 bytes", 1024, true, {{0, 1024}}, {}, {}, {{0, 1024}}},
      {"0 bytes", 0, true, {{0, 0}}, {}, {}, {}},
      {"0 bytes, total unknown", 0, false, {}, {}, {}, {}},
  };
  const std::vector<uint8_t> data = random_bytes(16384, 4);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::span<const uint8_t> file(data.data(), row.n);
    const std::optional<uint64_t> total = row.known ? std::optional<uint64_t>(row.n) : std::nullopt;
    TreeHash th = treehash_new(total);
    std::vector<Extent> pieces;
    for (const auto& [offset, length] : row.ranges) {
      for (const TreeHashPiece& p : treehash_add(offset, file.subspan(offset, length), total)) {
        pieces.emplace_back(p.offset, p.length);
        treehash_merge(th, p);
      }
    }
    EXPECT_EQ(pieces, row.pieces);
    EXPECT_EQ(extents(th), row.stored);

    FileReader disk{file, {}};
    std::vector<uint8_t> buffer;
    const Result<Blake3Hash> root = treehash_root(th, row.n, disk.reader(), buffer);
    ASSERT_TRUE(root.ok()) << root.error().text();
    EXPECT_EQ(hex(*root), test::b3_hex(file));
    EXPECT_EQ(disk.reads, row.reads);
    EXPECT_TRUE(th.pieces.empty()) << "the root uses every piece";
  }
}

TEST(TreeHashTest, RootDropsPiecesThatCannotBeNodesOfTheFinalTree) {
  const std::vector<uint8_t> data = random_bytes(12000, 5);
  const std::span<const uint8_t> file(data);
  struct Row {
    std::optional<uint64_t> total;  // what the tree hash believed
    Extent piece;                   // a stored piece under that belief
    bool kept;                      // still stored once the final length is set
  };
  // Final length 10000: layout [0, 8192, 9216].
  const std::vector<Row> rows = {
      {std::nullopt, {4096, 4096}, true},   // aligned power of two inside
      {std::nullopt, {8192, 2048}, false},  // ends beyond
      {12000, {8192, 3808}, false},         // right edge of the old total, ends beyond
      {9500, {9216, 284}, false},           // old partial last chunk, ends early
      {std::nullopt, {3072, 2048}, false},  // not aligned to its length
      {std::nullopt, {9216, 784}, true},    // ends exactly at the final length
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.piece.first << "+" << row.piece.second);
    TreeHash th = treehash_new(row.total);
    const auto [offset, length] = row.piece;
    // A node of the final tree carries its true value; the others are never used.
    const ChainingValue cv =
        row.kept ? blake3_subtree_cv(offset, file.subspan(offset, length)) : ChainingValue{};
    th.pieces[offset] = {cv, length};
    FileReader disk{file.first(10000), {}};
    std::vector<uint8_t> buffer;
    const Result<Blake3Hash> root = treehash_root(th, 10000, disk.reader(), buffer);
    ASSERT_TRUE(root.ok()) << root.error().text();
    EXPECT_EQ(hex(*root), test::b3_hex(file.first(10000)));
    EXPECT_EQ(th.total, std::optional<uint64_t>(10000));
    EXPECT_EQ(th.spine, (std::vector<uint64_t>{0, 8192, 9216}));
    // A kept node is used instead of read back; a dropped one is read back.
    EXPECT_EQ(disk.bytes_read(), row.kept ? 10000 - length : 10000);
    // A piece kept by mistake would still be there: the root never matches it.
    EXPECT_TRUE(th.pieces.empty());
  }
}

TEST(TreeHashTest, ReadBackReadsInWholeStepsOfTheBuffer) {
  const std::vector<uint8_t> data = random_bytes(6 * MiB, 6);
  const std::span<const uint8_t> file(data);
  struct Row {
    size_t capacity;  // of the buffer handed in
    uint64_t offset, length;
    std::vector<uint64_t> reads;
  };
  const std::vector<Row> rows = {
      {0, 0, 4 * MiB, {MiB, MiB, MiB, MiB}},
      {4 * MiB, 0, 4 * MiB, {4 * MiB}},
      {3 * MiB, 0, 4 * MiB, {2 * MiB, 2 * MiB}},  // rounded down to a power of two
      {0, 0, 3 * MiB + 5, {MiB, MiB, MiB, 5}},
      {0, 4 * MiB, MiB + 100, {MiB, 100}},
      {0, 3 * KiB, KiB, {KiB}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.capacity << " " << row.offset << "+" << row.length);
    std::vector<uint8_t> buffer;
    buffer.reserve(row.capacity);
    FileReader disk{file, {}};
    const Result<ChainingValue> cv = treehash_read_back(disk.reader(), row.offset, row.length, buffer);
    ASSERT_TRUE(cv.ok()) << cv.error().text();
    EXPECT_EQ(hex(*cv), hex(blake3_subtree_cv(row.offset, file.subspan(row.offset, row.length))));
    std::vector<uint64_t> sizes;
    uint64_t next = row.offset;
    for (const auto& [offset, length] : disk.reads) {
      EXPECT_EQ(offset, next) << "reads go forward without gaps";
      next = offset + length;
      sizes.push_back(length);
    }
    EXPECT_EQ(sizes, row.reads);
  }
}

TEST(TreeHashTest, FailedReadBackNamesTheCheckOverTheReadersError) {
  const std::vector<uint8_t> data = random_bytes(10000, 7);
  struct Row {
    const char* name;
    uint64_t n;        // final length
    uint64_t on_disk;  // what the file really holds
    bool hash_ranges;  // hash 3000-byte ranges first, so only holes are read back
  };
  const std::vector<Row> rows = {
      {"small file", 1000, 999, false},
      {"nothing hashed", 2048, 2000, false},
      {"file shorter than its last hole", 10000, 9000, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::span<const uint8_t> file(data.data(), row.n);
    TreeHash th = treehash_new(row.n);
    for (uint64_t o = 0; row.hash_ranges && o < row.n; o += 3000) {
      const uint64_t len = std::min<uint64_t>(3000, row.n - o);
      for (const TreeHashPiece& p : treehash_add(o, file.subspan(o, len), row.n)) treehash_merge(th, p);
    }
    FileReader disk{file.first(row.on_disk), {}};
    std::vector<uint8_t> buffer;
    const Result<Blake3Hash> root = treehash_root(th, row.n, disk.reader(), buffer);
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error().text(), "cannot read the file back to check it: unexpected end of file");
    EXPECT_EQ(root.error().phrases(), std::vector<std::string>{"cannot read the file back to check it"});
  }

  // An OS failure of the reader stays recognisable under the phrase.
  std::vector<uint8_t> buffer;
  const TreeHashReader broken = [](uint64_t, std::span<uint8_t>) -> Status { return Error::os(EIO); };
  const Result<ChainingValue> cv = treehash_read_back(broken, 0, 4096, buffer);
  ASSERT_FALSE(cv.ok());
  EXPECT_EQ(cv.error().os_code(), EIO);
  EXPECT_EQ(cv.error().phrases().front(), "cannot read the file back to check it");
}

// ---------------------------------------------------------------------------------
// Property: any split, order, subset and duplication gives BLAKE3 of the whole file.

TEST(TreeHashPropertyTest, AnySplitOrderAndSubsetGivesTheWholeHash) {
  const std::vector<uint64_t> sizes = {0,     1,     1023,  1024,      1025,    2047,
                                       2048,  2049,  3000,  4096,      7168,    10000,
                                       65535, 65536, 65537, 100000,    MiB - 1, MiB,
                                       MiB + 1, 2 * MiB + 3000};
  std::mt19937_64 rng(20240611);
  const std::vector<uint8_t> data = random_bytes(2 * MiB + 3000, 8);
  const auto uniform = [&rng](uint64_t lo, uint64_t hi) {  // [lo, hi]
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
  };
  constexpr int kCases = 400;
  std::vector<TreeHashPiece> pieces;  // reused, as the hashing threads do
  std::vector<uint8_t> buffer;
  for (int c = 0; c < kCases; ++c) {
    // Mostly the listed sizes, some random ones.
    const uint64_t n = c % 4 == 3 ? uniform(0, 300000) : sizes[static_cast<size_t>(c) % sizes.size()];
    const bool known = uniform(0, 1) == 1;
    const bool aligned = uniform(0, 2) == 0;  // cuts on chunk edges
    const double hashed_share = std::array{1.0, 0.8, 0.4}[uniform(0, 2)];
    const bool duplicates = uniform(0, 3) == 0;
    SCOPED_TRACE(testing::Message() << "case " << c << ": n=" << n << " known=" << known
                                    << " aligned=" << aligned << " share=" << hashed_share
                                    << " duplicates=" << duplicates);
    const std::span<const uint8_t> file(data.data(), n);
    const std::optional<uint64_t> total = known ? std::optional<uint64_t>(n) : std::nullopt;

    std::vector<uint64_t> cuts = {0, n};
    const uint64_t extra_cuts = uniform(0, 12);
    for (uint64_t i = 0; i < extra_cuts && n > 0; ++i) {
      uint64_t cut = uniform(0, n);
      if (aligned) cut = cut / KiB * KiB;
      cuts.push_back(cut);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<Extent> ranges;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) ranges.emplace_back(cuts[i], cuts[i + 1] - cuts[i]);
    std::shuffle(ranges.begin(), ranges.end(), rng);
    // A subset goes to the hash; the rest is left to the read-back.
    std::vector<Extent> sent;
    for (const Extent& r : ranges) {
      if (std::uniform_real_distribution<double>(0, 1)(rng) < hashed_share) sent.push_back(r);
    }
    if (duplicates && n > 0) {
      // Re-sent ranges, and overlapping ones from another cut of the same bytes.
      for (uint64_t i = 0, k = uniform(1, 4); i < k && !sent.empty(); ++i) {
        const Extent again = sent[uniform(0, sent.size() - 1)];
        sent.insert(sent.begin() + static_cast<ptrdiff_t>(uniform(0, sent.size())), again);
        const uint64_t o = uniform(0, n - 1);
        sent.insert(sent.begin() + static_cast<ptrdiff_t>(uniform(0, sent.size())),
                    Extent{o, uniform(1, n - o)});
      }
    }

    TreeHash th = treehash_new(total);
    uint64_t hashed = 0;
    for (const auto& [offset, length] : sent) {
      treehash_add(offset, file.subspan(offset, length), total, pieces);
      for (const TreeHashPiece& p : pieces) {
        hashed += p.length;
        treehash_merge(th, p);
      }
    }
    FileReader disk{file, {}};
    const Result<Blake3Hash> root = treehash_root(th, n, disk.reader(), buffer);
    ASSERT_TRUE(root.ok()) << root.error().text();
    ASSERT_EQ(hex(*root), test::b3_hex(file));
    EXPECT_LE(disk.bytes_read(), n);
    if (known && !duplicates) {
      // Every byte is either hashed on arrival or read back, never both.
      EXPECT_EQ(disk.bytes_read(), n - hashed);
      if (aligned && hashed_share == 1.0 && ranges.size() > 1) {
        EXPECT_EQ(disk.bytes_read(), 0u) << "whole chunks hashed on arrival need no read-back";
      }
    }
  }
}

// The sinks' calling order: hashing outside the lock, merging under it, from several
// threads at once.
TEST(TreeHashPropertyTest, ThreadsAddingOutsideTheLockGiveTheWholeHash) {
  const uint64_t n = 3 * MiB + 777;
  const std::vector<uint8_t> data = random_bytes(n, 9);
  std::vector<Extent> ranges;
  std::mt19937_64 rng(10);
  for (uint64_t o = 0; o < n;) {
    // Whole chunks, so that every piece finds its siblings.
    const uint64_t len = std::min<uint64_t>(n - o, (32 + rng() % 96) * KiB);
    ranges.emplace_back(o, len);
    o += len;
  }
  std::shuffle(ranges.begin(), ranges.end(), rng);

  TreeHash th = treehash_new(n);
  std::mutex lock;
  std::vector<std::thread> threads;
  constexpr size_t kThreads = 4;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<TreeHashPiece> pieces;
      for (size_t i = t; i < ranges.size(); i += kThreads) {
        const auto [offset, length] = ranges[i];
        treehash_add(offset, std::span(data).subspan(offset, length), n, pieces);
        const std::lock_guard guard(lock);
        for (const TreeHashPiece& p : pieces) treehash_merge(th, p);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Everything merged up to the root's two children.
  EXPECT_EQ(extents(th), (std::vector<Extent>{{0, 2 * MiB}, {2 * MiB, MiB + 777}}));
  FileReader disk{data, {}};
  std::vector<uint8_t> buffer;
  const Result<Blake3Hash> root = treehash_root(th, n, disk.reader(), buffer);
  ASSERT_TRUE(root.ok()) << root.error().text();
  EXPECT_EQ(hex(*root), test::b3_hex(data));
}

// ---------------------------------------------------------------------------------
// Cross-check with the b3sum command on real files.

std::optional<std::string> find_on_path(const std::string& program) {
  const char* path = getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string dirs = path;
  for (size_t start = 0; start <= dirs.size();) {
    const size_t colon = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, colon - start)) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = colon + 1;
  }
  return std::nullopt;
}

std::string run_b3sum(const std::string& b3sum, const std::string& file) {
  const std::string command = "'" + b3sum + "' --no-names '" + file + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  char line[128] = {};
  const bool got = fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  if (!got) return "<no output>";
  std::string out = line;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(TreeHashB3sumTest, MatchesTheB3sumCommand) {
  const std::optional<std::string> b3sum = find_on_path("b3sum");
  if (!b3sum) GTEST_SKIP() << "b3sum is not on PATH";
  std::string dir_template = (std::filesystem::temp_directory_path() / "treehash-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path dir = dir_template;

  const std::vector<uint64_t> sizes = {0, 3000, 65536, MiB + 1, 5 * MiB + 123};
  const std::vector<uint8_t> data = random_bytes(5 * MiB + 123, 11);
  for (const uint64_t n : sizes) {
    SCOPED_TRACE(n);
    const std::span<const uint8_t> file(data.data(), n);
    const std::filesystem::path path = dir / ("file-" + std::to_string(n));
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(n));
      ASSERT_TRUE(out.good());
    }
    // Odd-sized ranges, every other one hashed, in reverse.
    TreeHash th = treehash_new(n);
    std::vector<Extent> ranges;
    for (uint64_t o = 0; o < n; o += 300 * KiB + 11) ranges.emplace_back(o, std::min<uint64_t>(300 * KiB + 11, n - o));
    for (size_t i = ranges.size(); i-- > 0;) {
      if (i % 2 == 1) continue;
      for (const TreeHashPiece& p : treehash_add(ranges[i].first, file.subspan(ranges[i].first, ranges[i].second), n))
        treehash_merge(th, p);
    }
    FileReader disk{file, {}};
    std::vector<uint8_t> buffer;
    const Result<Blake3Hash> root = treehash_root(th, n, disk.reader(), buffer);
    ASSERT_TRUE(root.ok()) << root.error().text();
    EXPECT_EQ(hex(*root), run_b3sum(*b3sum, path.string()));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarlume
