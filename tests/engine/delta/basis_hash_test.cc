// Cutting and hashing real files through the pipeline, and matching lists into runs.
#include "engine/delta/basis_hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "engine/delta/gear_cut.h"
#include "proto/hex.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

using test::KiB;
using test::MiB;
using test::random_bytes;

// Independent of the code under test: OpenSSL's one-shot digest (and BLAKE3's C hasher,
// test::b3_hex).
ChunkDigest sha_prefix(std::span<const uint8_t> bytes) {
  uint8_t full[32];
  unsigned len = 0;
  // The full SHA-256 is 32 bytes; only the leading d.size() bytes are kept below, so ChunkDigest
  // must not be longer than that.
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), full, &len, EVP_sha256(), nullptr), 1);
  ChunkDigest d;
  std::memcpy(d.data(), full, d.size());
  return d;
}

// The list of a buffer cut in one piece, digests made here.
ChunkList one_buffer_list(std::span<const uint8_t> bytes, uint32_t c) {
  ChunkList list{{}, bytes.size(), c};
  size_t start = 0;
  std::vector<size_t> ends = gear_cut_all(bytes, c);
  // The last cut need not fall on the end of the bytes, so whatever follows it becomes the final
  // chunk. An empty buffer has no cuts: the end pushed here is 0, the loop skips it as equal to
  // start, and the list has no entries.
  if (ends.empty() || ends.back() != bytes.size()) ends.push_back(bytes.size());
  for (const size_t end : ends) {
    if (end == start) continue;
    list.entries.push_back({sha_prefix(bytes.subspan(start, end - start)),
                            static_cast<uint32_t>(end - start)});
    start = end;
  }
  return list;
}

// The threads file_chunks_hash starts: its reader, its hashing thread and the digest
// workers of the hashing thread.
constexpr std::string_view kReader = "tarlume-chread";
// These must match the names the threads give themselves, because the stop test finds threads by
// name alone. Linux keeps at most 15 characters of a thread name, and this one uses all 15.
constexpr std::string_view kReadPiece = "tarlume-chpiece";
constexpr std::string_view kHasher = "tarlume-chunk";
constexpr std::string_view kDigest = "tarlume-digest";

// GoogleTest builds a new fixture for each test, so scratch files are not shared between tests and
// names such as "forty" can be used twice.
class BasisHashTest : public ::testing::Test {
 protected:
  // Writes `bytes` to the scratch file `name` and opens it for reading.
  UniqueFd write_file(const std::string& name, std::span<const uint8_t> bytes) {
    const std::filesystem::path path = dir_ / name;
    test::write_file(path, bytes);
    // A new descriptor stands at offset 0. Hashing starts at the current position, so opening here
    // is what makes a test see the whole file.
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(in.valid());
    return in;
  }

  test::ScratchDir dir_;
};

// Records a failure without ending the test and hands back an empty list, so the caller's own
// comparison still runs. The error is read only when the check fails, since GoogleTest evaluates
// the streamed text only then.
ChunkList must_hash(int fd, uint32_t c, const ChunkProgress& progress = {}) {
  Result<ChunkList> list = basis_chunks_hash(fd, c, progress);
  EXPECT_TRUE(list.ok()) << list.error().text();
  return list.ok() ? std::move(list).value() : ChunkList{};
}

// ---- the pipeline ----------------------------------------------------------------

TEST_F(BasisHashTest, FileReadInBlocksCutsAsOneBuffer) {
  const std::vector<uint8_t> data = random_bytes(100 * MiB, 100);
  UniqueFd fd = write_file("hundred", data);
  constexpr uint32_t c = 64 * 1024;
  const ChunkList list = must_hash(fd.get(), c);
  const ChunkList want = one_buffer_list(data, c);
  EXPECT_EQ(list.size, data.size());
  EXPECT_EQ(list.chunk, c);
  // Compared before the lists as a whole so that a wrong cut shows up as two counts; the list
  // comparison alone would only say false.
  ASSERT_EQ(list.entries.size(), want.entries.size());
  EXPECT_TRUE(list == want);
  // Chunks do cross the block boundaries: at every one of them here.
  size_t crossing = 0;
  uint64_t at = 0;
  for (const ChunkEnt& e : list.entries) {
    const uint64_t end = at + e.len;
    // Compares the block of the chunk's last byte, end - 1, with the block of its first. Using end
    // itself would also count a chunk that stops exactly on a boundary. This relies on chunks of
    // at least one byte.
    crossing += (end - 1) / BASIS_BLOCK_BYTES != at / BASIS_BLOCK_BYTES;
    at = end;
  }
  // A forced cut comes at 4c, here 256 KiB, so no chunk can span two boundaries and the count of
  // crossing chunks equals the count of boundaries crossed. With blocks of 16 MiB, 100 MiB is six
  // full blocks and 4 MiB more, which makes six.
  EXPECT_EQ(crossing, data.size() / BASIS_BLOCK_BYTES);
  Result<ChunkList> back = chunk_list_decode(chunk_list_encode(list));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_TRUE(*back == list);
}

TEST_F(BasisHashTest, AnyBlockSizeGivesTheSameList) {
  // Random stretches between runs that only the forced cut ends, so that some blocks
  // hold no cut at all and their chunk is carried through them.
  std::vector<uint8_t> data = random_bytes(3 * MiB, 5);
  // Zeros are cut only at 4c: every 256 KiB for the smaller c and every 1 MiB for the larger. The
  // extra 17 bytes keep the random bytes that follow off a round offset.
  data.insert(data.end(), 2 * MiB + 17, 0);
  const std::vector<uint8_t> more = random_bytes(MiB + 5, 6);
  data.insert(data.end(), more.begin(), more.end());
  for (const uint32_t c : {64u * 1024, 256u * 1024}) {
    const ChunkList want = one_buffer_list(data, c);
    // Blocks cut on several threads in segments of the usual size and in segments
    // that end everywhere (and on one thread alone).
    struct Cutting {
      unsigned threads;
      size_t segment;
    };
    for (const Cutting cutting : {Cutting{0, kCutSegmentBytes}, Cutting{4, 4099}, Cutting{1, kCutSegmentBytes}}) {
      // The data is 6 MiB and 22 bytes, so the first size takes it in one block. At the other end,
      // a 256 KiB chunk of zeros is carried through more than sixty blocks of 4099 bytes.
      for (const size_t block : {BASIS_BLOCK_BYTES, MiB + 3, 100 * KiB, size_t{4099}}) {
        SCOPED_TRACE(std::to_string(c) + " cut in blocks of " + std::to_string(block) + " on " +
                     std::to_string(cutting.threads) + " threads in segments of " + std::to_string(cutting.segment));
        UniqueFd fd = write_file("mixed", data);
        Result<FileChunks> got = file_chunks_hash(
            fd.get(), c, {}, {.block_bytes = block, .threads = cutting.threads, .cut_segment_bytes = cutting.segment});
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_TRUE(got->list == want);
        // The options above do not ask for a file hash, and then the field has to stay unset, not
        // hold a hash of nothing.
        EXPECT_FALSE(got->file_hash.has_value());
      }
    }
  }
}

TEST_F(BasisHashTest, SmallFiles) {
  constexpr uint32_t c = 64 * 1024;
  {
    UniqueFd fd = write_file("empty", {});
    const ChunkList list = must_hash(fd.get(), c);
    // An empty file is a valid input: it gives size 0 and no entries, not an error.
    EXPECT_TRUE(list == (ChunkList{{}, 0, c}));
    const std::vector<uint8_t> bytes = chunk_list_encode(list);
    // With no entries the encoding is only its fixed part, 20 bytes, and that alone must decode
    // again.
    EXPECT_EQ(bytes.size(), 20u);
    EXPECT_TRUE(chunk_list_decode(bytes).ok());
  }
  // The largest size is 2c, 128 KiB, still under the forced cut at 4c, so each of these files must
  // come out as one chunk that ends with the file.
  for (const size_t n : {size_t{1}, size_t{c / 4 - 1}, size_t{c / 4}, size_t{2 * c}}) {
    SCOPED_TRACE(n);
    // Zeros never fire a cut: one chunk up to 4c.
    const std::vector<uint8_t> data(n, 0);
    UniqueFd fd = write_file("small", data);
    const ChunkList list = must_hash(fd.get(), c);
    ASSERT_EQ(list.entries.size(), 1u);
    EXPECT_EQ(list.entries[0].len, n);
    EXPECT_EQ(list.entries[0].digest, sha_prefix(data));
  }
}

TEST_F(BasisHashTest, ReadsFromTheCurrentPosition) {
  const std::vector<uint8_t> data = random_bytes(MiB, 8);
  UniqueFd fd = write_file("offset", data);
  ASSERT_EQ(::lseek(fd.get(), 1000, SEEK_SET), 1000);
  const ChunkList list = must_hash(fd.get(), 64 * 1024);
  // Size and cuts count from the starting position, not from the start of the file: the list
  // covers 1,048,576 - 1000 = 1,047,576 bytes.
  EXPECT_TRUE(list == one_buffer_list(std::span(data).subspan(1000), 64 * 1024));
}

// Blocks are read in pieces side by side; every way a file can end within a block
// (in the first piece, between pieces, in the last) gives the list of its bytes.
TEST_F(BasisHashTest, ReadsEveryByteWhereverTheFileEndsInABlock) {
  constexpr uint32_t c = 64 * 1024;
  const std::vector<uint8_t> data = random_bytes(2 * BASIS_BLOCK_BYTES, 12);
  // The first four sizes end in the second block: after one byte, after 4 MiB, after 9 MiB and 7
  // bytes, and one byte short of full. The last, 3 MiB, is a single short block.
  for (const size_t n : {BASIS_BLOCK_BYTES + 1, BASIS_BLOCK_BYTES + 4 * MiB, BASIS_BLOCK_BYTES + 9 * MiB + 7,
                         2 * BASIS_BLOCK_BYTES - 1, 3 * MiB}) {
    SCOPED_TRACE(n);
    const std::span<const uint8_t> bytes = std::span(data).first(n);
    UniqueFd fd = write_file("ends", bytes);
    const ChunkList list = must_hash(fd.get(), c);
    EXPECT_EQ(list.size, n);
    EXPECT_TRUE(list == one_buffer_list(bytes, c));
  }
}

// A stream that cannot seek is read in order on one thread.
TEST_F(BasisHashTest, ReadsAPipeInOrder) {
  const std::vector<uint8_t> data = random_bytes(5 * MiB + 3, 13);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  // The writer needs its own thread: a pipe holds far less than 5 MiB, so writing it all before
  // reading would block for good. The lambda owns the write end, which closes along with it;
  // without that close the reader would never see the end of the stream.
  Result<Thread<void>> writer = spawn_thread("test-pipe", [fd = UniqueFd(fds[1]), &data] {
    return write_all(fd.get(), data);
  });
  ASSERT_TRUE(writer.ok()) << writer.error().text();
  const ChunkList list = must_hash(read_end.get(), 64 * 1024);
  // Joined only after the hashing has drained the pipe. Joining earlier would wait for a writer
  // that is itself waiting for a reader. The join also ends the thread's use of data, which it
  // holds by reference.
  ASSERT_TRUE(writer->join().ok());
  EXPECT_TRUE(list == one_buffer_list(data, 64 * 1024));
}

TEST_F(BasisHashTest, Failures) {
  UniqueFd fd = write_file("some", random_bytes(1000, 1));
  // The chunk size is refused although the file itself is readable, and the message names the
  // number that was passed.
  Result<ChunkList> bad_c = basis_chunks_hash(fd.get(), 32'768, {});
  ASSERT_FALSE(bad_c.ok());
  EXPECT_EQ(bad_c.error().text(), "a chunk size of 32768 bytes is not one this version uses");

  // A folder opens for reading but every read fails.
  UniqueFd folder(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  Result<ChunkList> unreadable = basis_chunks_hash(folder.get(), 65'536, {});
  ASSERT_FALSE(unreadable.ok());
  // Linux lets a folder be opened read-only and fails the read with EISDIR. That code has to reach
  // the caller unchanged through the reading thread.
  EXPECT_EQ(unreadable.error().os_code(), EISDIR);
  EXPECT_TRUE(unreadable.error().phrases().empty()) << unreadable.error().text();
}

TEST_F(BasisHashTest, ProgressAfterEveryBlock) {
  UniqueFd fd = write_file("forty", random_bytes(40 * MiB, 40));
  struct Call {
    uint32_t step;
    uint64_t done;
    uint64_t total;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  // The total is deliberately unrelated to the file's 40 MiB: it shows that the number given here
  // is passed to the callback as it is and not worked out from the file.
  const ChunkProgress progress{777, [&](uint32_t step, uint64_t done, uint64_t total) {
                                 calls.push_back({step, done, total});
                                 return true;
                               }};
  must_hash(fd.get(), 64 * 1024, progress);
  // The done value adds up over the blocks, and the short last block is reported too: 16, then 32,
  // then 32 + 8 = 40 MiB.
  const std::vector<Call> want = {{1, 16 * MiB, 777}, {1, 32 * MiB, 777}, {1, 40 * MiB, 777}};
  EXPECT_EQ(calls, want);
}

TEST_F(BasisHashTest, StoppedEndsEveryThreadItStarted) {
  UniqueFd fd = write_file("forty", random_bytes(40 * MiB, 41));
  // The file has three blocks and so three calls. Stopping at 3 refuses the very last one, which
  // must still give "stopped" and not a finished list.
  for (const int stop_at : {1, 2, 3}) {
    SCOPED_TRACE(stop_at);
    // The descriptor is shared by all three rounds, so each has to go back to the start or it
    // could begin where the round before left off.
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    // Counted by name, so that threads of earlier calls still in /proc, or of anything
    // else, count neither as started here nor as ended.
    ASSERT_TRUE(test::no_threads_named({kReader, kReadPiece, kHasher, kDigest})) << "threads left from before";
    // Taken as a baseline, so that only threads let go during this call make a difference below.
    const size_t released = released_thread_count();
    size_t readers = 0;
    size_t hashers = 0;
    int calls = 0;
    const ChunkProgress progress{0, [&](uint32_t, uint64_t, uint64_t) {
                                   // Sampled inside the callback, while the pipeline is still at
                                   // work; the maximum over the calls is kept because a single
                                   // sample could miss a thread.
                                   readers = std::max(readers, test::threads_named({kReader}));
                                   hashers = std::max(hashers, test::threads_named({kHasher}));
                                   // False asks for the stop. With stop_at 2, the first call
                                   // returns true (1 < 2) and the second false (2 < 2), and no
                                   // third call may follow.
                                   return ++calls < stop_at;
                                 }};
    Result<ChunkList> got = basis_chunks_hash(fd.get(), 64 * 1024, progress);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "stopped");
    EXPECT_EQ(calls, stop_at);
    // At least one: a thread that the reader or the hasher starts carries its maker's
    // name until it names itself, so a busy machine may show more for a moment.
    EXPECT_GE(readers, 1u) << "the reader was running";
    EXPECT_GE(hashers, 1u) << "the hashing thread was running";
    EXPECT_EQ(released_thread_count(), released) << "a thread was let go instead of joined";
    EXPECT_TRUE(test::no_threads_named({kReader, kReadPiece, kHasher, kDigest})) << "a thread outlived the call";
  }
}

TEST_F(BasisHashTest, WholeFileBlake3EqualsOneShot) {
  struct Row {
    size_t size;
    size_t block;
  };
  // BLAKE3 hashes in chunks of 1024 bytes, so 1024 and 1025 sit on either side of the step from
  // one chunk to a tree. Blocks of 1000 end inside such chunks. The last row leaves a tiny tail:
  // five blocks of MiB + 1 cover 5 MiB + 5 bytes, and the sixth holds 2.
  const Row rows[] = {
      {0, BASIS_BLOCK_BYTES},          {1, BASIS_BLOCK_BYTES},
      {1024, BASIS_BLOCK_BYTES},       {1025, BASIS_BLOCK_BYTES},
      {2048, 1024},                    {3000, 1000},
      {MiB, 4096},                     {MiB + 1, 333 * KiB},
      {16 * MiB, BASIS_BLOCK_BYTES},   {16 * MiB + 1, BASIS_BLOCK_BYTES},
      {33 * MiB + 123, BASIS_BLOCK_BYTES}, {5 * MiB + 7, MiB + 1},
  };
  // Must be at least as long as the largest row, 33 MiB + 123, since each row takes a prefix of
  // it.
  const std::vector<uint8_t> data = random_bytes(34 * MiB, 3);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.size) + " in blocks of " + std::to_string(row.block));
    const std::span<const uint8_t> bytes = std::span(data).first(row.size);
    UniqueFd fd = write_file("b3", bytes);
    Result<FileChunks> got =
        file_chunks_hash(fd.get(), 64 * 1024, {}, {.with_file_hash = true, .block_bytes = row.block});
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_TRUE(got->file_hash.has_value());
    EXPECT_EQ(hex_encode(*got->file_hash), test::b3_hex(bytes));
    // Asking for the file hash must leave the cuts and chunk digests as they were.
    EXPECT_TRUE(got->list == one_buffer_list(bytes, 64 * 1024));
  }
}

TEST(BasisHashThread, FileHashOverBlocksOfAnySize) {
  const std::vector<uint8_t> data = random_bytes(24 * MiB + 3, 11);
  std::mt19937_64 rng(12);
  // Sizes about chunk edges, then random ones from a byte to a few MiB.
  std::vector<size_t> sizes = {1, 1023, 1, 1024, 1024, 1025, 2047, 4096, 1, 65'536, 3 * MiB};
  // The fixed sizes first fill a 1024-byte chunk exactly (1 + 1023), then run one byte past the
  // edges (1025, 2049, 3073). The random ones add 12 to 14 MiB, which leaves more than 6 MiB of
  // the data for one large final block.
  for (size_t used = 0; used < 12 * MiB;) {
    sizes.push_back(1 + rng() % (2 * MiB));
    used += sizes.back();
  }
  auto [tx, rx] = bounded_channel<ChunkBatch>(1);
  // The feeder owns the sending end, so the channel closes when the feeder is done, and that tells
  // the hashing thread there is no more to come. The jthread joins at the end of the scope, before
  // data and sizes, which it uses by reference, are destroyed.
  std::jthread feeder([&, tx = std::move(tx)] {
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
      const size_t n = i < sizes.size() ? std::min(sizes[i], data.size() - at) : data.size() - at;
      BasisBlock block(std::make_unique<uint8_t[]>(n), n);
      std::memcpy(block.data.get(), data.data() + at, n);
      // The batch carries a block but no chunks, so only the file hash has work to do and the
      // entries stay empty. A failed ASSERT here returns from the lambda alone, not from the test.
      ASSERT_TRUE(tx.send(ChunkBatch{{}, std::move(block), {}}).ok());
      at += n;
    }
  });
  const HashedChunks got = basis_hash_thread(std::move(rx), 4, true);
  EXPECT_TRUE(got.entries.empty());
  ASSERT_TRUE(got.file_hash.has_value());
  EXPECT_EQ(hex_encode(*got.file_hash), test::b3_hex(data));
}

TEST(ChunkDigests, ParallelMatchesOneThreadAndTheDigestOfTheBytes) {
  const std::vector<uint8_t> data = random_bytes(3 * MiB, 21);
  // Spans of uneven sizes, some split into a head and a body.
  std::vector<ChunkSpan> spans;
  std::vector<ChunkDigest> want;
  std::mt19937_64 rng(22);
  for (size_t at = 0; at < data.size();) {
    const size_t n = std::min<size_t>(data.size() - at, 1 + rng() % (200 * KiB));
    // About one span in three gets a head. Since rng() % n is at most n - 1, the body always keeps
    // at least one byte, while the head may still be empty.
    const size_t head = rng() % 3 == 0 ? rng() % n : 0;
    spans.push_back({std::span(data).subspan(at, head), std::span(data).subspan(at + head, n - head)});
    // The digest is over head and body joined: with n = 10 and head = 4, the span holds bytes 0 to
    // 3 and 4 to 9, and the digest wanted is that of bytes 0 to 9.
    want.push_back(sha_prefix(std::span(data).subspan(at, n)));
    at += n;
  }
  EXPECT_EQ(chunk_digest(spans), want);
  // The counts include 0 and, with the single span below, far more threads than there is work. The
  // digests must come back in the order of the spans whatever the count.
  for (const unsigned t : {0u, 1u, 2u, 3u, 8u, 64u}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(chunk_digests_parallel(spans, t), want);
    EXPECT_EQ(chunk_digests_parallel(std::span(spans).first(1), t), std::vector<ChunkDigest>{want[0]});
    EXPECT_TRUE(chunk_digests_parallel({}, t).empty());
  }
}

// ---- matching --------------------------------------------------------------------

ChunkEnt ent(uint32_t id, uint32_t len) {
  // Fills the digest by repeating the four bytes of id, so different ids give different digests
  // and the length can be chosen apart from them. The digest size must be a multiple of 4, or the
  // last copy would run past its end.
  ChunkEnt e;
  e.len = len;
  for (size_t i = 0; i < e.digest.size(); i += 4) std::memcpy(e.digest.data() + i, &id, 4);
  return e;
}

TEST(ChunkTableBuild, Cases) {
  const ChunkEnt a = ent(1, 100), b = ent(2, 200), c = ent(3, 300), x = ent(9, 50);
  struct Row {
    const char* name;
    std::vector<ChunkEnt> fresh;
    std::vector<ChunkEnt> basis;
    std::vector<Reuse> runs;
  };
  // A run is {place in the new file, place in the basis, length}. In "insertion", a matches at 0,
  // x takes 50 bytes, and b lands at 150 from 100; c follows b in both files, so they join into
  // 200 + 300 = 500. In "deletion", c follows a in the new file at 100 but lies at 300 in the
  // basis, so the two stay separate runs.
  const std::vector<Row> rows = {
      {"same list", {a, b, c}, {a, b, c}, {{0, 0, 600}}},
      {"nothing common", {a, b}, {c, x}, {}},
      {"no new entries", {}, {a}, {}},
      {"no basis entries", {a}, {}, {}},
      {"first place of a repeat", {a}, {x, a, a}, {{0, 50, 100}}},
      {"repeat in the new file", {a, a}, {a}, {{0, 0, 100}, {100, 0, 100}}},
      {"swapped", {b, a}, {a, b}, {{0, 100, 200}, {200, 0, 100}}},
      {"same digest, other length", {a}, {ent(1, 101)}, {}},
      {"insertion", {a, x, b, c}, {a, b, c}, {{0, 0, 100}, {150, 100, 500}}},
      {"deletion", {a, c}, {a, b, c}, {{0, 0, 100}, {100, 300, 300}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(chunk_table_build(row.fresh, row.basis), row.runs);
  }
}

TEST(ChunkTableBuild, KeepsTheFortyLongestGroups) {
  // Group i is one matched chunk of lens[i] bytes, then a chunk the basis lacks.
  auto build = [](const std::vector<uint32_t>& lens, std::vector<Reuse>& all) {
    // Fills all with every run that matches, before any limit, and returns what the table keeps.
    std::vector<ChunkEnt> fresh, basis;
    uint64_t at = 0, from = 0;
    all.clear();
    for (uint32_t i = 0; i < lens.size(); ++i) {
      fresh.push_back(ent(i + 1, lens[i]));
      basis.push_back(ent(i + 1, lens[i]));
      // With lengths 1000 and 1010 the second run is {1007, 1000, 1010}: the 7-byte chunk after
      // each match moves the place in the new file but not the place in the basis.
      all.push_back({at, from, lens[i]});
      // Ids from 1000 up never meet the matched ids, which end at 41, so this chunk always
      // separates one group from the next.
      fresh.push_back(ent(1000 + i, 7));
      at += lens[i] + 7;
      from += lens[i];
    }
    return chunk_table_build(fresh, basis);
  };
  struct Row {
    const char* name;
    std::vector<uint32_t> lens;
    size_t dropped;  // index of the group left out; lens.size() for none
  };
  // Round brackets matter here: equal(41, 500) is 41 lengths of 500, while braces would make a
  // vector of the two numbers.
  std::vector<uint32_t> rising(41), equal(41, 500), forty(40, 500);
  // Lengths run from 1000 to 1400, so index 0 is the shortest and the one to go. Changing index 17
  // to 999 below makes that the shortest instead.
  for (uint32_t i = 0; i < 41; ++i) rising[i] = 1000 + 10 * i;
  std::vector<uint32_t> one_short = rising;
  one_short[17] = 999;
  const std::vector<Row> rows = {
      {"shortest dropped", rising, 0},
      {"shortest in the middle", one_short, 17},
      {"ties drop the last", equal, 40},
      {"forty kept whole", forty, 40},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Reuse> all;
    const std::vector<Reuse> got = build(row.lens, all);
    // For "ties drop the last" index 40 of 41 is erased; for "forty kept whole" 40 equals the size
    // and nothing is. The runs left must still be in file order, not sorted by length.
    if (row.dropped < all.size()) all.erase(all.begin() + static_cast<std::ptrdiff_t>(row.dropped));
    EXPECT_EQ(got, all);
  }
}

TEST(ChunkTableBuild, GroupsCountRunsThatTouchAsOne) {
  // 41 runs, but two of them touch in the new file: 40 groups, nothing dropped.
  std::vector<ChunkEnt> fresh, basis;
  std::vector<Reuse> want;
  uint64_t at = 0;
  for (uint32_t i = 0; i < 41; ++i) {
    // All basis chunks are 100 long, so chunk i starts at i * 100.
    basis.push_back(ent(i + 1, 100));
  }
  // New file: chunk 2 then chunk 1 (two runs, one group), then the rest with gaps.
  fresh = {basis[1], basis[0], ent(500, 9)};
  // Chunk 2 comes first in the new file, taken from 100, and chunk 1 follows at 100, taken from 0.
  // They touch in the new file but not in order in the basis, hence two runs.
  want = {{0, 100, 100}, {100, 0, 100}};
  // The two matched chunks and the 9-byte one after them: 100 + 100 + 9. From here each step is
  // 100 + 9 = 109.
  at = 209;
  for (uint32_t i = 2; i < 41; ++i) {
    fresh.push_back(basis[i]);
    fresh.push_back(ent(600 + i, 9));
    want.push_back({at, uint64_t{i} * 100, 100});
    at += 109;
  }
  // One group of two runs and 39 groups of one make 40, so all 41 runs are kept. A limit counted
  // in runs would lose one.
  EXPECT_EQ(chunk_table_build(fresh, basis), want);
}

TEST_F(BasisHashTest, InsertionKeepsAlmostEverythingReusable) {
  const std::vector<uint8_t> old_bytes = random_bytes(64 * MiB, 64);
  std::vector<uint8_t> new_bytes(old_bytes.begin(), old_bytes.begin() + 32 * MiB);
  const std::vector<uint8_t> inserted = random_bytes(KiB, 65);
  new_bytes.insert(new_bytes.end(), inserted.begin(), inserted.end());
  new_bytes.insert(new_bytes.end(), old_bytes.begin() + 32 * MiB, old_bytes.end());

  // Both files are cut with the size chosen for the old one; lists made with different chunk sizes
  // would cut the same bytes in different places and share little.
  const uint32_t c = chunk_size_for_file(old_bytes.size());
  UniqueFd old_fd = write_file("old", old_bytes);
  UniqueFd new_fd = write_file("new", new_bytes);
  const ChunkList basis = must_hash(old_fd.get(), c);
  const ChunkList fresh = must_hash(new_fd.get(), c);
  // Before the insertion a run has the same place in both files; after it, the place in the new
  // file is 1024 bytes further on. The two stretches can therefore never join into one run.
  const std::vector<Reuse> runs = chunk_table_build(fresh.entries, basis.entries);

  uint64_t reused = 0;
  uint64_t end = 0;
  for (const Reuse& r : runs) {
    EXPECT_GE(r.at, end) << "runs overlap or go backwards";
    // The two bounds are asserted, not just expected, because the comparison of bytes below would
    // otherwise read beyond the buffers.
    ASSERT_LE(r.at + r.len, new_bytes.size());
    ASSERT_LE(r.from + r.len, old_bytes.size());
    EXPECT_TRUE(std::equal(new_bytes.begin() + static_cast<std::ptrdiff_t>(r.at),
                           new_bytes.begin() + static_cast<std::ptrdiff_t>(r.at + r.len),
                           old_bytes.begin() + static_cast<std::ptrdiff_t>(r.from)))
        << "run at " << r.at;
    reused += r.len;
    end = r.at + r.len;
  }
  // Only the chunks around the insertion should be lost. Multiplying before dividing keeps the
  // integer result exact to the byte: 67,108,864 * 95 / 100 gives 63,753,420.
  EXPECT_GE(reused, old_bytes.size() * 95 / 100) << reused << " of " << old_bytes.size();
  // One edit splits the file into two stretches.
  EXPECT_EQ(runs.size(), 2u);
}

}  // namespace
}  // namespace tarlume
