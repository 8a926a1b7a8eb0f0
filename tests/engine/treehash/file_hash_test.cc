// The whole-file BLAKE3 against b3sum, on one thread and several, with pieces so small
// that the tree is joined from many subtrees, and its stop.
#include "engine/treehash/file_hash.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "proto/hex.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

using test::MiB;

// The expected digest comes from running b3sum on the same file, so the threaded hash is compared
// with a separate program. If b3sum cannot run, the test fails rather than skips.
TEST(FileHashTest, EqualsB3sumForEachSizeAndThreadCount) {
  test::ScratchDir dir;
  // BLAKE3 splits its input into 1024-byte chunks: 1024 fills exactly one, 1025 spills a single
  // byte into a second, and 3000 makes two full chunks and one of 952 bytes.
  const uint64_t sizes[] = {0, 1, 1024, 1025, 3000, MiB, MiB + 1, 40 * MiB};
  const struct {
    const char* name;
    FileHashOptions options;
  } ways[] = {
      {"default", {}},
      {"one thread", {1, kFileHashPieceBytes}},
      {"three threads, 4 KiB pieces", {3, 4096}},
      {"eight threads, 1 KiB pieces", {8, 1024}},
  };
  for (const uint64_t size : sizes) {
    const test::fs::path file = dir / ("f" + std::to_string(size));
    ASSERT_TRUE(test::write_random_file(file, size, size + 7));
    const std::optional<std::string> expected = test::b3sum_file(file);
    ASSERT_TRUE(expected) << "b3sum cannot run";
    for (const auto& way : ways) {
      // The tiny pieces cost a subtree each; the largest file shows the rule without them.
      if (size > 2 * MiB && way.options.piece_bytes < 65536) continue;
      SCOPED_TRACE(std::to_string(size) + " bytes, " + way.name);
      // Both counters are plain variables, so the test counts on the callback never running on two
      // threads at once, even with eight hashing threads.
      uint64_t last = 0;
      size_t asked = 0;
      const std::optional<std::string> got = file_blake3_hex(
          file,
          [&](uint64_t done, uint64_t total) {
            EXPECT_EQ(total, size);
            // Equal values are allowed, but progress may not go backwards, whichever thread
            // finishes its piece first.
            EXPECT_GE(done, last);
            last = done;
            ++asked;
            return true;
          },
          way.options);
      EXPECT_EQ(got, expected);
      // The empty file is never asked; any other is, and is told the whole at the end.
      EXPECT_EQ(asked == 0, size == 0);
      EXPECT_EQ(last, size);
    }
  }
}

TEST(FileHashTest, ACallbackThatAnswersFalseOrAnUnreadableFileGivesNothing) {
  test::ScratchDir dir;
  const test::fs::path file = dir / "f";
  ASSERT_TRUE(test::write_random_file(file, 40 * MiB + 3, 5));
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    size_t asked = 0;
    // The path form returns a bare optional, so a refusal and a file that cannot be read look the
    // same to its caller.
    EXPECT_EQ(file_blake3_hex(
                  file,
                  [&](uint64_t, uint64_t) {
                    ++asked;
                    return false;
                  },
                  {threads, kFileHashPieceBytes}),
              std::nullopt);
    // One refusal is final: with four threads, too, the callback is not asked again.
    EXPECT_EQ(asked, 1u);
  }
  // Refused only at the last piece: still nothing.
  EXPECT_EQ(file_blake3_hex(file, [](uint64_t done, uint64_t size) { return done < size; }), std::nullopt);
  EXPECT_EQ(file_blake3_hex(dir / "missing", {}), std::nullopt);
  EXPECT_EQ(file_blake3_hex(dir.path(), {}), std::nullopt);
}

TEST(FileHashTest, TheDescriptorFormHashesTheOpenedFileAndReturnsItsReadError) {
  test::ScratchDir dir;
  for (const uint64_t size : {uint64_t{0}, uint64_t{3000}, 9 * MiB + 1}) {
    const test::fs::path file = dir / ("f" + std::to_string(size));
    ASSERT_TRUE(test::write_random_file(file, size, size + 3));
    const std::optional<std::string> expected = test::b3sum_file(file);
    ASSERT_TRUE(expected) << "b3sum cannot run";
    // Opened before the name is removed, the descriptor keeps the old contents readable. The
    // replacement is one byte longer and differently seeded, so hashing by path would give another
    // digest.
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // The path now names another file: the opened one is what is hashed.
    test::fs::remove(file);
    ASSERT_TRUE(test::write_random_file(file, size + 1, 99));
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(threads) + " threads");
      // The same descriptor is hashed again for each thread count and after a refusal, so no call
      // may depend on the file position an earlier one left.
      const Result<std::optional<std::string>> got = file_blake3_hex(fd.get(), {}, {threads, kFileHashPieceBytes});
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, expected);
      const Result<std::optional<std::string>> refused =
          file_blake3_hex(fd.get(), [](uint64_t, uint64_t) { return false; }, {threads, kFileHashPieceBytes});
      ASSERT_TRUE(refused.ok());
      // An empty file never reaches the callback, so there is nothing to refuse and its hash still
      // comes back.
      EXPECT_EQ(*refused, size == 0 ? expected : std::nullopt);
    }
  }
  // A descriptor that cannot be read fails with the system's reason, not "no hash".
  const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const Result<std::optional<std::string>> unreadable = file_blake3_hex(folder.get(), {});
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().os_code(), EISDIR) << unreadable.error().text();
  const Result<std::optional<std::string>> closed = file_blake3_hex(-1, {});
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().os_code(), EBADF);
}

TEST(FileHashTest, ARangeHashesAsAnInputOfItsOwn) {
  test::ScratchDir dir;
  const std::vector<uint8_t> bytes = test::random_bytes(9 * MiB + 77, 3);
  const test::fs::path file = dir / "f";
  test::write_file(file, bytes);
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // The last two rows cover the same range with different pieces: from 333 to 9 MiB + 33, which is
  // 44 bytes before the file's end.
  const struct {
    uint64_t offset, length, piece;
  } rows[] = {{0, 0, MiB}, {5, 1, MiB}, {MiB, 4 * MiB, MiB}, {333, 9 * MiB - 300, MiB}, {333, 9 * MiB - 300, 4096}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.length));
    std::vector<uint8_t> buffer;
    const Result<Blake3Hash> got = range_blake3(fd.get(), r.offset, r.length, buffer, r.piece);
    ASSERT_TRUE(got.ok()) << got.error().text();
    // BLAKE3 mixes each chunk's position into its hash, so chunks must be counted from the start
    // of the range, not of the file.
    EXPECT_EQ(hex_encode(*got), test::b3_hex(std::span(bytes).subspan(r.offset, r.length)));
    // The buffer is bounded by the piece, not by the range's length.
    EXPECT_LE(buffer.size(), r.piece);
  }
  std::vector<uint8_t> buffer;
  // Only 77 bytes follow the 9 MiB mark, so a 2 MiB range must fail instead of returning the hash
  // of a shorter one.
  const Result<Blake3Hash> past = range_blake3(fd.get(), 9 * MiB, 2 * MiB, buffer);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().text(), "failed to fill whole buffer");
}

}  // namespace
}  // namespace tarlume
