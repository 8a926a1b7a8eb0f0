// The ZKD1 format, the chunk size rules, the gear table and the cutter.
#include "engine/delta/chunk_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/delta/gear_cut.h"
#include "proto/hex.h"
#include "tests/support/files.h"

namespace tarlume {
namespace {

constexpr uint32_t kKiB32 = 1024;
constexpr uint32_t kMiB32 = 1024 * 1024;

using test::random_bytes;

// ---- binary form -----------------------------------------------------------------

ChunkEnt filled_ent(uint32_t len, uint8_t fill) {
  ChunkEnt e;
  e.len = len;
  e.digest.fill(fill);
  return e;
}

TEST(ChunkListFormat, EncodesTheGoldenBytesAndReadsThemBack) {
  ChunkList list;
  list.size = 65'536 + 5;
  list.chunk = 65'536;
  list.entries = {filled_ent(65'536, 0), filled_ent(5, 0xff)};
  for (uint8_t i = 0; i < 16; ++i) list.entries[0].digest[i] = i;
  const std::string golden =
      "5a4b4431"                           // ZKD1
      "0500010000000000"                   // size 65541
      "00000100"                           // c 65536
      "02000000"                           // count 2
      "00000100" "000102030405060708090a0b0c0d0e0f"  // 65536, digest
      "05000000" "ffffffffffffffffffffffffffffffff";  // 5, digest
  const std::vector<uint8_t> bytes = chunk_list_encode(list);
  EXPECT_EQ(hex_encode(bytes), golden);
  Result<ChunkList> back = chunk_list_decode(bytes);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, list);
}

TEST(ChunkListFormat, EmptyFileIsTheTwentyByteHeader) {
  const ChunkList empty{{}, 0, 131'072};
  const std::vector<uint8_t> bytes = chunk_list_encode(empty);
  EXPECT_EQ(hex_encode(bytes), "5a4b4431" "0000000000000000" "00000200" "00000000");
  Result<ChunkList> back = chunk_list_decode(bytes);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, empty);
}

// Builds list bytes field by field, so that each row can break one rule.
struct Zkd {
  uint64_t size = 0;
  uint32_t chunk = 65'536;
  std::vector<uint32_t> lens = {};
  int64_t count_delta = 0;  // added to the count written
  int64_t byte_delta = 0;   // bytes added (or cut, when negative) at the end
  int flip_magic = -1;      // index of a magic byte to change

  std::vector<uint8_t> bytes() const {
    ChunkList l{{}, size, chunk};
    for (const uint32_t len : lens) l.entries.push_back(filled_ent(len, 0x5a));
    std::vector<uint8_t> out = chunk_list_encode(l);
    const uint32_t count = static_cast<uint32_t>(static_cast<int64_t>(lens.size()) + count_delta);
    for (int i = 0; i < 4; ++i) out[16 + i] = static_cast<uint8_t>(count >> (8 * i));
    if (flip_magic >= 0) out[static_cast<size_t>(flip_magic)] ^= 0x20;
    if (byte_delta > 0) out.insert(out.end(), static_cast<size_t>(byte_delta), 0);
    if (byte_delta < 0) out.erase(out.end() + byte_delta, out.end());
    return out;
  }
};

TEST(ChunkListFormat, DecodeChecksInOrder) {
  constexpr uint32_t c = 65'536;
  const std::string not_ours = "not a chunk list this version reads";
  const std::string short_long = "the chunk list is cut short or too long";
  const std::string bad_len = "the chunk list has a chunk of an impossible size";
  const std::string bad_sum = "the chunk list does not add up to the file's size";
  auto bad_c = [](const char* c_text) {
    return std::string("a chunk size of ") + c_text + " bytes is not one this version uses";
  };
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string failure;  // empty: decodes
  };
  const std::vector<Row> rows = {
      {"nothing", {}, not_ours},
      {"19 bytes", Zkd{.byte_delta = -1}.bytes(), not_ours},
      {"magic byte 0", Zkd{.flip_magic = 0}.bytes(), not_ours},
      {"magic byte 1", Zkd{.flip_magic = 1}.bytes(), not_ours},
      {"magic byte 2", Zkd{.flip_magic = 2}.bytes(), not_ours},
      {"magic byte 3", Zkd{.flip_magic = 3}.bytes(), not_ours},
      {"magic before a short length", Zkd{.size = 9, .lens = {9}, .byte_delta = -1, .flip_magic = 3}.bytes(), not_ours},
      {"empty list", Zkd{}.bytes(), ""},
      {"smallest c", Zkd{.chunk = 65'536}.bytes(), ""},
      {"largest c", Zkd{.chunk = 4'194'304}.bytes(), ""},
      {"c of 32 KiB", Zkd{.chunk = 32'768}.bytes(), bad_c("32768")},
      {"c not a power of two", Zkd{.chunk = 3'145'728}.bytes(), bad_c("3145728")},
      {"c of 8 MiB", Zkd{.chunk = 8'388'608}.bytes(), bad_c("8388608")},
      {"c of 0", Zkd{.chunk = 0}.bytes(), bad_c("0")},
      {"c before a short length", Zkd{.size = 9, .chunk = 1'000, .lens = {9}, .byte_delta = -1}.bytes(), bad_c("1000")},
      {"one byte too many", Zkd{.size = 9, .lens = {9}, .byte_delta = 1}.bytes(), short_long},
      {"one byte too few", Zkd{.size = 9, .lens = {9}, .byte_delta = -1}.bytes(), short_long},
      {"count without entries", Zkd{.size = 9, .count_delta = 1}.bytes(), short_long},
      {"huge count", Zkd{.count_delta = 0xFFFFFFFF}.bytes(), short_long},
      {"length before a zero entry", Zkd{.size = 0, .lens = {0}, .byte_delta = 20}.bytes(), short_long},
      {"zero length", Zkd{.size = 0, .lens = {0}}.bytes(), bad_len},
      {"4c is the longest", Zkd{.size = 4 * c, .lens = {4 * c}}.bytes(), ""},
      {"4c + 1", Zkd{.size = 4 * c + 1, .lens = {4 * c + 1}}.bytes(), bad_len},
      {"short last", Zkd{.size = c + c / 4 - 1, .lens = {c, c / 4 - 1}}.bytes(), ""},
      {"short middle", Zkd{.size = c + c / 4 - 1, .lens = {c / 4 - 1, c}}.bytes(), bad_len},
      {"c/4 in the middle", Zkd{.size = c + c / 4, .lens = {c / 4, c}}.bytes(), ""},
      {"impossible before the sum", Zkd{.size = 1, .lens = {4 * c + 1}}.bytes(), bad_len},
      {"size 1 without entries", Zkd{.size = 1}.bytes(), bad_sum},
      {"sum one short", Zkd{.size = 2 * c + 1, .lens = {c, c}}.bytes(), bad_sum},
      {"sum one over", Zkd{.size = 2 * c - 1, .lens = {c, c}}.bytes(), bad_sum},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<ChunkList> got = chunk_list_decode(row.bytes);
    if (row.failure.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(chunk_list_encode(*got), row.bytes);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), row.failure);
    }
  }
}

// ---- chunk size rules ------------------------------------------------------------

TEST(ChunkSize, CheckAcceptsThePowersOfTwoFrom64KiBTo4MiB) {
  for (uint64_t c = 1; c <= (uint64_t{1} << 40); c *= 2) {
    EXPECT_EQ(chunk_size_check(c).ok(), c >= 65'536 && c <= 4'194'304) << c;
  }
  for (const uint64_t c : {65'537ULL, 98'304ULL, 4'194'303ULL}) {
    Status s = chunk_size_check(c);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(),
              "a chunk size of " + std::to_string(c) + " bytes is not one this version uses");
  }
}

TEST(ChunkSize, ForAFileFollowsItsSizeOver100000) {
  struct Row {
    uint64_t file_size;
    uint32_t chunk;
  };
  const Row rows[] = {
      {0, 65'536},
      {8 * kMiB32, 65'536},
      {10'000'000, 65'536},
      {6'553'600'000, 65'536},          // quotient exactly 65536
      {6'553'700'000, 131'072},         // quotient 65537
      {10'000'000'000, 131'072},        // quotient 100000
      {100'000'000'000, 1'048'576},
      {500'000'000'000, 4'194'304},     // 2^23 lowered to 4 MiB
      {1'000'000'000'000, 4'194'304},   // 2^24 lowered to 4 MiB
      {UINT64_MAX, 4'194'304},
  };
  for (const Row& row : rows) EXPECT_EQ(chunk_size_for_file(row.file_size), row.chunk) << row.file_size;
}

// ---- gear table ------------------------------------------------------------------

TEST(GearTable, HoldsThePublishedEntriesAndBounds) {
  const uint32_t head[] = {0xF6F7F43E, 0x3438B8A5, 0x9BA9295C, 0xE2C00712,
                           0x6567F35A, 0xB871F479, 0x9D5725A2, 0x37A2BAB3};
  const uint32_t tail[] = {0x6D0958CE, 0x2B880539, 0x147DC842, 0xAA55F91F};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(GEAR_TABLE[i], head[i]) << i;
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(GEAR_TABLE[252 + i], tail[i]) << 252 + i;
  EXPECT_EQ(*std::min_element(GEAR_TABLE.begin(), GEAR_TABLE.end()), 0x00D15256u);
  EXPECT_EQ(*std::max_element(GEAR_TABLE.begin(), GEAR_TABLE.end()), 0xFE07FA1Eu);
  std::vector<uint32_t> sorted(GEAR_TABLE.begin(), GEAR_TABLE.end());
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "repeated entry";
  // The first hashed byte of a chunk is the hash itself: it must clear every limit.
  EXPECT_GE(sorted.front(), uint32_t{1} << 15);
}

TEST(GearTable, GeneratedEntriesNeverChange) {
  // Lists cut anywhere are compared with each other; a changed entry moves every
  // boundary. These pin the generated part of the table.
  EXPECT_EQ(GEAR_TABLE[9], 0x1E880BF9u);
  EXPECT_EQ(GEAR_TABLE[10], 0xA1D5F19Fu);
  EXPECT_EQ(GEAR_TABLE[128], 0x7AAF8733u);
  EXPECT_EQ(GEAR_TABLE[250], 0xD5CBA3D4u);
  uint32_t fold = 0;
  for (const uint32_t v : GEAR_TABLE) fold = fold * 31 + v;
  EXPECT_EQ(fold, 0xE0CC9D0Eu);
}

// ---- cutter ----------------------------------------------------------------------

// The cutting rule byte by byte, as plainly as it can be written.
std::vector<size_t> rule_cuts(std::span<const uint8_t> bytes, uint32_t c) {
  const int k = std::countr_zero(c);
  std::vector<size_t> cuts;
  uint32_t hash = 0;
  uint32_t length = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (length < c / 4) {
      ++length;
      continue;
    }
    hash = static_cast<uint32_t>(hash * 2u + GEAR_TABLE[bytes[i]]);
    ++length;
    const bool fire = (length < c && hash < (uint32_t{1} << (31 - k))) ||
                      (length >= c && hash < (uint32_t{1} << (33 - k))) || length == 4 * c;
    if (fire) {
      cuts.push_back(i + 1);
      hash = 0;
      length = 0;
    }
  }
  return cuts;
}

TEST(GearCutter, FollowsTheRuleAtEveryChunkSize) {
  for (int k = 16; k <= 22; ++k) {
    const uint32_t c = uint32_t{1} << k;
    SCOPED_TRACE(c);
    // Tens of chunks at every size, a few of them forced at 4c; fewer at the large
    // sizes, whose bytes cost the most.
    const size_t chunks = k < 20 ? 40 : 10;
    const std::vector<uint8_t> data = random_bytes(chunks * c, static_cast<uint64_t>(k));
    const std::vector<size_t> want = rule_cuts(data, c);
    EXPECT_GE(want.size(), chunks / 2);
    EXPECT_EQ(gear_cut_all(data, c), want);
  }
}

TEST(GearCutter, CutsAreTheSameHoweverTheInputIsSplit) {
  constexpr uint32_t c = 64 * kKiB32;
  const std::vector<uint8_t> data = random_bytes(8 * kMiB32 + 77, 7);
  const std::vector<size_t> whole = gear_cut_all(data, c);
  std::mt19937_64 rng(99);
  // Piece sizes from single bytes to several chunks, so that pieces end inside the
  // unhashed head, on a cut, and far from any.
  for (const size_t max_piece : {size_t{1}, size_t{1000}, size_t{c / 4}, size_t{3 * c}}) {
    SCOPED_TRACE(max_piece);
    GearCutter cutter(c);
    std::vector<size_t> all;
    std::vector<size_t> piece_cuts;
    size_t at = 0;
    while (at < data.size()) {
      const size_t n = std::min<size_t>(data.size() - at, 1 + rng() % max_piece);
      piece_cuts.clear();
      cutter.scan(std::span(data).subspan(at, n), piece_cuts);
      for (const size_t cut : piece_cuts) all.push_back(at + cut);
      at += n;
      if (max_piece == 1 && at > kMiB32) break;  // a single-byte walk over 1 MiB is enough
    }
    std::vector<size_t> expect = whole;
    if (max_piece == 1) {
      expect.erase(std::upper_bound(expect.begin(), expect.end(), at), expect.end());
    }
    EXPECT_EQ(all, expect);
  }
}

TEST(GearCutter, RunsThatNeverFireAreCutAt4c) {
  // A run of one byte value never meets either condition (checked for every value
  // against the rule), so only the forced cut ends its chunks.
  constexpr uint32_t c = 64 * kKiB32;
  struct Row {
    const char* name;
    size_t size;
    std::vector<size_t> cuts;
    uint32_t open;  // length of the chunk left open
  };
  const std::vector<Row> rows = {
      {"under c/4", c / 4 - 1, {}, c / 4 - 1},
      {"2c", 2 * c, {}, 2 * c},
      {"exactly 4c", 4 * c, {4 * c}, 0},
      {"3 x 4c + 100", 12 * c + 100, {4 * c, 8 * c, 12 * c}, 100},
  };
  for (const uint8_t value : {uint8_t{0}, uint8_t{0x5a}, uint8_t{0xff}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " of byte " + std::to_string(value));
      const std::vector<uint8_t> data(row.size, value);
      ASSERT_EQ(rule_cuts(data, c), row.cuts);
      GearCutter cutter(c);
      std::vector<size_t> cuts;
      cutter.scan(data, cuts);
      EXPECT_EQ(cuts, row.cuts);
      EXPECT_EQ(cutter.state().length, row.open);
    }
  }
}

TEST(GearCutter, StateCarriesTheOpenChunk) {
  constexpr uint32_t c = 64 * kKiB32;
  GearCutter cutter(c);
  std::vector<size_t> cuts;
  const std::vector<uint8_t> zeros(c / 4, 0);
  cutter.scan(zeros, cuts);
  // The skipped head leaves the hash untouched.
  EXPECT_EQ(cutter.state(), (CutState{0, c / 4}));
  const uint8_t one[] = {3};
  cutter.scan(one, cuts);
  EXPECT_EQ(cutter.state(), (CutState{GEAR_TABLE[3], c / 4 + 1}));
  EXPECT_TRUE(cuts.empty());
}

// ---- cutting on several threads -----------------------------------------------------

// `length` bytes that, hashed from the start of a chunk, first meet the stricter
// condition at the last of them: found by a seeded search. Up to 31 the hash still
// depends on how many bytes were hashed; from 32 on only on the last 32.
std::vector<uint8_t> firing_bytes(uint32_t c, size_t length) {
  const uint32_t limit = uint32_t{1} << (31 - std::countr_zero(c));
  std::mt19937_64 rng(length);
  for (;;) {
    std::vector<uint8_t> out(length);
    uint32_t hash = 0;
    size_t i = 0;
    for (; i < length; ++i) {
      out[i] = static_cast<uint8_t>(rng());
      hash = hash * 2u + GEAR_TABLE[out[i]];
      if (hash < limit) break;
    }
    if (i + 1 == length) return out;
  }
}

// 32 bytes whose window hash meets the looser condition at one phase, so that
// repeated they give a candidate end every 32 bytes.
std::vector<uint8_t> dense_pattern(uint32_t c) {
  const int k = std::countr_zero(c);
  std::mt19937_64 rng(32);
  for (;;) {
    std::vector<uint8_t> p(32);
    for (uint8_t& b : p) b = static_cast<uint8_t>(rng());
    for (size_t phase = 0; phase < 32; ++phase) {
      uint32_t hash = 0;
      for (size_t i = 0; i < 32; ++i) hash = hash * 2u + GEAR_TABLE[p[(phase + i) % 32]];
      if (hash < (uint32_t{1} << (33 - k))) return p;
    }
  }
}

void append(std::vector<uint8_t>& out, std::span<const uint8_t> more) { out.insert(out.end(), more.begin(), more.end()); }

TEST(ParallelGearCutter, GivesExactlyTheSerialCuts) {
  constexpr uint32_t c = 64 * kKiB32;
  // Chunks that end in their first hashed bytes, on both sides of the 32nd, between
  // chunks forced at 4c.
  std::vector<std::vector<uint8_t>> fires;
  for (const size_t length : {5, 31, 32, 33}) fires.push_back(firing_bytes(c, length));
  std::vector<uint8_t> early;
  std::mt19937_64 order(40);
  for (uint64_t i = 0; i < 64; ++i) {
    // In a random order, so that each kind of end comes after every other.
    if (order() % 5 == 0) early.insert(early.end(), 4 * c, 0);
    append(early, random_bytes(c / 4, 400 + i));
    append(early, fires[order() % fires.size()]);
  }
  // Random stretches between runs that only the forced cut ends.
  std::vector<uint8_t> runs = random_bytes(kMiB32 + 5, 11);
  runs.insert(runs.end(), 9 * c + 17, 0);
  append(runs, random_bytes(300 * kKiB32, 12));
  runs.insert(runs.end(), 3 * c / 4 + 1, 0xff);
  // A pattern that the segments give up on, with random bytes on both sides.
  std::vector<uint8_t> dense = random_bytes(200 * kKiB32 + 3, 13);
  const std::vector<uint8_t> pattern = dense_pattern(c);
  for (int i = 0; i < 30'000; ++i) append(dense, pattern);
  append(dense, random_bytes(200 * kKiB32, 14));

  {
    // The early chunks really end there.
    const std::vector<size_t> cuts = rule_cuts(early, c);
    size_t early_ends = 0;
    for (size_t i = 0, start = 0; i < cuts.size(); start = cuts[i++]) early_ends += cuts[i] - start <= c / 4 + 33;
    ASSERT_EQ(early_ends, 64u);
  }
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t c;
  };
  const std::vector<Row> rows = {
      {"nothing", {}, c},
      {"31 bytes", random_bytes(31, 1), c},
      {"32 bytes", random_bytes(32, 1), c},
      {"one segment and a byte", random_bytes(65, 1), c},
      {"random", random_bytes(3 * kMiB32 + 77, 2), c},
      {"random, 1 MiB chunks", random_bytes(9 * kMiB32 + 3, 3), kMiB32},
      {"early cuts", early, c},
      {"runs cut at 4c", runs, c},
      {"dense candidates", dense, c},
  };
  // Pieces are the blocks of the pipeline: they end inside segments, inside the
  // unhashed head and inside the first hashed bytes of chunks.
  for (const Row& row : rows) {
    for (const size_t segment : {size_t{64}, size_t{1000}, size_t{4099}, size_t{64 * kKiB32}}) {
      for (const size_t max_piece : {size_t{5000}, size_t{100 * kKiB32 + 3}, size_t{kMiB32 + 1}, size_t{0}}) {
        SCOPED_TRACE(std::string(row.name) + ", segments of " + std::to_string(segment) + ", pieces up to " +
                     std::to_string(max_piece));
        if (segment == 64 && max_piece > 100 * kKiB32 + 3) continue;  // enough rounds of the pool
        GearCutter serial(row.c);
        ParallelGearCutter parallel(row.c, {.threads = 4, .segment_bytes = segment});
        std::mt19937_64 rng(segment + max_piece);
        std::vector<size_t> want;
        std::vector<size_t> got;
        size_t at = 0;
        while (at < row.bytes.size()) {
          const size_t left = row.bytes.size() - at;
          const size_t n = max_piece == 0 ? left : std::min<size_t>(left, 1 + rng() % max_piece);
          const std::span<const uint8_t> piece = std::span(row.bytes).subspan(at, n);
          want.clear();
          got.clear();
          serial.scan(piece, want);
          parallel.scan(piece, got);
          ASSERT_EQ(got, want) << "in the piece at " << at;
          ASSERT_EQ(parallel.state(), serial.state()) << "after the piece at " << at;
          at += n;
        }
      }
    }
  }
}

TEST(ParallelGearCutter, OneThreadOrOneSegmentCutsSerially) {
  // Same cuts from the plain path, which no pool runs.
  const std::vector<uint8_t> data = random_bytes(2 * kMiB32, 21);
  const std::vector<size_t> want = gear_cut_all(data, 64 * kKiB32);
  for (const ParallelCutOptions options : {ParallelCutOptions{.threads = 1, .segment_bytes = 64},
                                           ParallelCutOptions{.threads = 4, .segment_bytes = 4 * kMiB32}}) {
    ParallelGearCutter cutter(64 * kKiB32, options);
    std::vector<size_t> cuts;
    cutter.scan(data, cuts);
    EXPECT_EQ(cuts, want);
  }
}

TEST(GearCutter, GoldenBoundaries) {
  // Pins the table and the rule together on a fixed input.
  const std::vector<uint8_t> data = random_bytes(2 * kMiB32, 2024);
  const std::vector<size_t> cuts = gear_cut_all(data, 64 * kKiB32);
  ASSERT_GE(cuts.size(), 6u);
  const std::vector<size_t> first(cuts.begin(), cuts.begin() + 6);
  EXPECT_EQ(first, (std::vector<size_t>{22723, 157119, 292426, 360883, 396202, 450711}));
}

}  // namespace
}  // namespace tarlume
