#include "engine/data/file_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/source_test_support.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::Watchdog;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

std::unique_ptr<FileSource> open_source(const std::filesystem::path& path,
                                        const std::optional<KnownFileHash>& known = std::nullopt) {
  Result<std::unique_ptr<FileSource>> src = FileSource::open(path, known);
  if (!src.ok()) {
    ADD_FAILURE() << src.error().text();
    return nullptr;
  }
  return std::move(src).value();
}

using test::Delivery;
using test::finish_text;
using test::read_at_polling;
using test::stream_of;

// A file of `size` pattern bytes in a scratch folder of its own, and its BLAKE3.
struct PatternFile {
  explicit PatternFile(uint64_t size) : path(dir / "f.bin"), whole(test::write_pattern_file(path, size)) {}
  TempDir dir;
  const std::filesystem::path path;
  const std::string whole;
};

// A source of `path` started with `block`, or null after a test failure.
std::unique_ptr<FileSource> started_source(const std::filesystem::path& path, uint64_t block) {
  std::unique_ptr<FileSource> src = open_source(path);
  if (src) {
    Status started = src->start(block);
    if (!started.ok()) {
      ADD_FAILURE() << started.error().text();
      return nullptr;
    }
  }
  return src;
}

Delivery deliver(FileSource& src, int lanes, uint64_t block, uint64_t size, std::chrono::seconds limit) {
  return test::deliver(src, lanes, block, size, test::matches_pattern, limit);
}

std::optional<std::string> b3sum(const std::filesystem::path& path) {
  const std::string cmd = "b3sum --no-names '" + path.string() + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  char line[128] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  const int status = ::pclose(p);
  if (!got || status != 0) return std::nullopt;
  std::string hex(line);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
  return hex;
}

// Bytes this process has read through read-type calls so far, or none where the
// kernel does not keep the count.
std::optional<uint64_t> bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

uint64_t mtime_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) ADD_FAILURE() << "stat " << path;
  return static_cast<uint64_t>(st.st_mtim.tv_sec);
}

// The test of record: a 1 GiB file of pattern bytes, eight lanes on eight threads, a
// few held ranges in the middle and at the end, no known hash.
TEST(FileSourceBig, EightLanesTakeEveryChunkNotHeldOnceAndTheHashIsTheFiles) {
  Watchdog dog(600s);
  ASSERT_TRUE(test::settle_budget());
  const uint64_t size = kGiB;
  const PatternFile file(size);
  const uint64_t block = 1424;
  const uint64_t c = chunk_size_for(block);
  const uint64_t n = chunk_count(size, c);
  ASSERT_EQ(c, 1'048'064u);
  ASSERT_EQ(n, 1025u);

  auto src = open_source(file.path);
  ASSERT_TRUE(src);
  // Given before start, so that no reader can claim a held chunk before the list.
  const std::vector<ByteRange> held = {{300 * c, 310 * c}, {700 * c, 701 * c}, {1024 * c, size}};
  src->skip_ranges(held);
  ASSERT_TRUE(src->start(block).ok());
  const Delivery d = deliver(*src, 8, block, size, 300s);
  EXPECT_TRUE(d.all_finished);
  EXPECT_TRUE(d.bytes_ok);
  EXPECT_TRUE(d.each_lane_in_order);
  EXPECT_TRUE(d.failures.empty());
  uint64_t wrong = 0;
  for (uint64_t k = 0; k < n; ++k) {
    const bool is_held = (k >= 300 && k < 310) || k == 700 || k == 1024;
    const auto it = d.taken.find(k * c);
    const int times = it == d.taken.end() ? 0 : it->second;
    if (times != (is_held ? 0 : 1)) {
      if (++wrong < 10) ADD_FAILURE() << "chunk " << k << " taken " << times << " times";
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(d.taken.size(), n - 12);

  const std::string answer = finish_text(*src);
  EXPECT_EQ(answer, file.whole) << "in-process one-shot BLAKE3 of the file";
  if (std::optional<std::string> sum = b3sum(file.path)) {
    EXPECT_EQ(answer, *sum) << "b3sum of the file";
  } else {
    std::printf("b3sum not found: compared with the in-process BLAKE3 only\n");
  }
  EXPECT_LE(BufferBudget::process().peak(), kBufferBudgetBytes);
  src.reset();
  EXPECT_TRUE(test::settle_budget()) << "buffers still counted after the source went";
}

struct KnownCase {
  const char* what;
  bool give_known;
  uint64_t held_chunks;  // from the head
  bool answers_known;
  bool reads_held;
};

// Held head chunks with and without a known hash: what is read (counted by the
// kernel), what goes out, and which hash finish answers.
TEST(FileSource, KnownHashSparesTheHeldChunksOnlyWhenSomethingIsHeld) {
  const std::vector<KnownCase> cases = {
      {"known hash, head held: held chunks not read", true, 40, true, false},
      {"no known hash, head held: held chunks read for the hash", false, 40, false, true},
      {"known hash, nothing held: the computed hash wins", true, 0, false, true},
  };
  for (const KnownCase& kc : cases) {
    SCOPED_TRACE(kc.what);
    Watchdog dog(120s);
    const uint64_t block = 64;
    const uint64_t c = chunk_size_for(block);
    const uint64_t size = 64 * c - 321;
    const PatternFile file(size);
    const std::string fake(64, 'e');
    std::optional<KnownFileHash> known;
    if (kc.give_known) known = KnownFileHash{size, static_cast<int64_t>(mtime_of(file.path)), fake};
    auto src = open_source(file.path, known);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->known_blake3().has_value(), kc.give_known);
    if (kc.held_chunks > 0) src->skip_ranges(std::vector<ByteRange>{{0, kc.held_chunks * c}});

    const std::optional<uint64_t> read_before = bytes_read_by_process();
    ASSERT_TRUE(src->start(block).ok());
    const Delivery d = deliver(*src, 3, block, size, 60s);
    const std::string answer = finish_text(*src);
    const std::optional<uint64_t> read_after = bytes_read_by_process();

    EXPECT_TRUE(d.all_finished && d.bytes_ok && d.failures.empty());
    EXPECT_EQ(d.taken.size(), 64 - kc.held_chunks);
    if (!d.taken.empty()) {
      EXPECT_EQ(d.taken.begin()->first, kc.held_chunks * c);
    }
    EXPECT_EQ(answer, kc.answers_known ? fake : file.whole);
    if (read_before && read_after) {
      const uint64_t sent = size - kc.held_chunks * c;
      const uint64_t read = *read_after - *read_before;
      // Slack for the reads of /proc/self/io itself.
      if (kc.reads_held) {
        EXPECT_GE(read, size);
      } else {
        EXPECT_GE(read, sent);
        EXPECT_LT(read, sent + 64 * 1024) << "held chunks were read";
      }
    }
  }
}

// A sender that skips every chunk to the end asks for the hash as soon as it has
// nothing left to send: the held chunks still pass the merge (read for the hash, or
// not read with a known one) and the answer is the whole file's, not a cut-short one.
TEST(FileSource, FinishRightAfterSkippingTheTailStillAnswersTheHash) {
  struct Case {
    const char* what;
    bool give_known;
  };
  for (const Case& kc : {Case{"held chunks read for the hash", false}, Case{"known hash", true}}) {
    SCOPED_TRACE(kc.what);
    Watchdog dog(120s);
    const uint64_t block = 1424;
    const uint64_t c = chunk_size_for(block);
    const uint64_t size = 24 * c + 5;
    const PatternFile file(size);
    std::optional<KnownFileHash> known;
    if (kc.give_known) known = KnownFileHash{size, static_cast<int64_t>(mtime_of(file.path)), file.whole};
    auto src = open_source(file.path, known);
    ASSERT_TRUE(src);
    src->skip_ranges(std::vector<ByteRange>{{0, size}});
    ASSERT_TRUE(src->start(block).ok());
    EXPECT_EQ(finish_text(*src), file.whole);
  }
}

TEST(FileSource, KnownHashIsAdoptedOnlyForTheSameSizeAndStamp) {
  const uint64_t size = 5000;
  const PatternFile file(size);
  const auto stamp = static_cast<int64_t>(mtime_of(file.path));
  struct Case {
    uint64_t size;
    std::optional<int64_t> mtime;
    bool adopted;
  };
  for (const Case& c : {Case{size, stamp, true}, Case{size + 1, stamp, false}, Case{size - 1, stamp, false},
                        Case{size, stamp + 1, false}, Case{size, std::nullopt, false}}) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.mtime.value_or(-1));
    auto src = open_source(file.path, KnownFileHash{c.size, c.mtime, std::string(64, 'a')});
    ASSERT_TRUE(src);
    EXPECT_EQ(src->known_blake3().has_value(), c.adopted);
  }
}

// Chunk geometry: sizes, counts and the block numbers a lane is told.
TEST(FileSource, ChunksCoverTheFileInWholeChunksButTheLast) {
  struct Case {
    const char* what;
    uint64_t size;
    uint64_t block;
    std::vector<std::pair<uint64_t, uint64_t>> blocks;  // (first block, count) of each chunk
  };
  const std::vector<Case> cases = {
      {"empty file: no chunk", 0, 1424, {}},
      {"smaller than one chunk: the whole file", 1000, 1424, {{0, 1}}},
      {"one byte", 1, 1, {{0, 1}}},
      {"exactly three chunks", 3 * 736 * 16, 16, {{0, 736}, {736, 736}, {1472, 736}}},
      {"block 1000: chunk 2 at byte 1,472,000", 3 * 736'000 + 1001, 1000,
       {{0, 736}, {736, 736}, {1472, 736}, {2208, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Watchdog dog(60s);
    const PatternFile file(c.size);
    auto src = started_source(file.path, c.block);
    ASSERT_TRUE(src);
    auto lane = stream_of(*src);
    test::Drained seen = test::drain(*lane, c.block, c.size, test::matches_pattern,
                                     std::chrono::steady_clock::now() + 30s);
    EXPECT_TRUE(seen.finished);
    EXPECT_TRUE(seen.bytes_ok);
    EXPECT_FALSE(seen.failure);
    EXPECT_EQ(seen.blocks, c.blocks);
    EXPECT_EQ(finish_text(*src), file.whole);
  }
  EXPECT_EQ(test::b3_hex({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// The texts by which the file source's failures differ from the tree source's; how
// each failure comes about is the pipeline's, walked in its own tests.
TEST(FileSource, SaysWhatWentWrongInItsOwnWords) {
  const uint64_t block = 64;
  const uint64_t c = chunk_size_for(block);  // 47,104 bytes
  const std::string not_started = "file source not started";
  const auto finished = [](const PatternFile& file) {
    auto src = started_source(file.path, block);
    if (src) static_cast<void>(src->finish());
    return src;
  };
  const std::vector<test::TextCase> cases = {
      {"read_at before start",
       [&] {
         const PatternFile file(3 * c);
         auto src = open_source(file.path);
         return test::Said{src ? test::read_at_text(*src, 0, 10) : "no source"};
       },
       not_started},
      {"chunk_stream before start",
       [&] {
         const PatternFile file(3 * c);
         auto src = open_source(file.path);
         return test::Said{src ? test::chunk_stream_text(*src) : "no source"};
       },
       not_started},
      {"read_at after finish",
       [&] {
         const PatternFile file(3 * c);
         auto src = finished(file);
         return test::Said{src ? test::read_at_text(*src, 0, 10) : "no source"};
       },
       not_started},
      {"chunk_stream after finish",
       [&] {
         const PatternFile file(3 * c);
         auto src = finished(file);
         return test::Said{src ? test::chunk_stream_text(*src) : "no source"};
       },
       not_started},
      {"read_at across a chunk's end",
       [&] {
         const PatternFile file(3 * c);
         auto src = started_source(file.path, block);
         return test::Said{src ? test::read_at_text(*src, c - 10, 20) : "no source"};
       },
       "file ended early (was it changed during the copy?)"},
      {"read_in_hand outside the chunk in hand",
       [&] {
         const PatternFile file(2 * c + 3);
         auto src = started_source(file.path, block);
         auto lane = src ? stream_of(*src) : nullptr;
         if (!lane || test::next_chunk_polling(*lane).kind != NextChunk::Kind::Chunk) return test::Said{"no chunk"};
         std::vector<uint8_t> out(16);
         return test::Said{lane->read_in_hand(c - 8, out).error().text(), c - 8};
       },
       "byte @ is outside the chunk in hand (file changed during the copy?)"},
      {"a chunk the file no longer holds, after it shrank",
       [&] {
         const PatternFile file(10 * c + 100);
         auto src = open_source(file.path);
         if (!src || ::truncate(file.path.c_str(), static_cast<off_t>(5 * c + c / 2)) != 0) return test::Said{"no source"};
         if (!src->start(block).ok()) return test::Said{"not started"};
         auto lane = stream_of(*src);
         const test::Drained seen =
             test::drain(*lane, block, 10 * c + 100, {}, std::chrono::steady_clock::now() + 30s);
         return test::Said{seen.failure ? seen.failure->text() : "no failure", 5 * c};
       },
       "read failed at byte @: failed to fill whole buffer"},
      {"read_from_disk past the file's end",
       [&] {
         const PatternFile file(2 * c + 3);
         auto src = started_source(file.path, block);
         auto lane = src ? stream_of(*src) : nullptr;
         if (!lane) return test::Said{"no stream"};
         std::vector<uint8_t> out(16);
         return test::Said{lane->read_from_disk(2 * c, out).error().text(), 2 * c};
       },
       "read failed at byte @: failed to fill whole buffer"},
      {"read_from_disk past the end of a file that shrank",
       [&] {
         const PatternFile file(10 * c + 100);
         auto src = started_source(file.path, block);
         auto lane = src ? stream_of(*src) : nullptr;
         if (!lane || ::truncate(file.path.c_str(), static_cast<off_t>(5 * c + c / 2)) != 0) return test::Said{"no stream"};
         std::vector<uint8_t> out(100);
         return test::Said{lane->read_from_disk(6 * c, out).error().text(), 6 * c};
       },
       "read failed at byte @: failed to fill whole buffer"},
      {"finish while chunks are still on their way",
       [&] {
         const PatternFile file(300 * c);
         auto src = started_source(file.path, block);
         auto lane = src ? stream_of(*src) : nullptr;
         if (!lane || test::next_chunk_polling(*lane).kind != NextChunk::Kind::Chunk) return test::Said{"no chunk"};
         return test::Said{finish_text(*src)};
       },
       "error: the file was not read to its end before the hash was asked for"},
  };
  test::expect_texts(cases);
}

// A retransmission reads the file again, not the pipeline's buffers: any bytes the
// file still holds, whether a lane has their chunk in hand or not.
TEST(FileSource, ReadFromDiskReadsTheFileAgain) {
  Watchdog dog(60s);
  const uint64_t block = 64;
  const uint64_t c = chunk_size_for(block);
  struct Case {
    const char* what;
    uint64_t size;
    std::optional<uint64_t> shrink_to;  // after open
    uint64_t offset;
    uint64_t n;
  };
  const std::vector<Case> cases = {
      {"the last bytes of the file", 2 * c + 3, std::nullopt, 2 * c, 3},
      {"across a chunk's end", 2 * c + 3, std::nullopt, c - 8, 16},
      {"bytes before the new end of a file that shrank", 10 * c + 100, 5 * c + c / 2, 5 * c, 100},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const PatternFile file(k.size);
    auto src = open_source(file.path);
    ASSERT_TRUE(src);
    if (k.shrink_to) {
      ASSERT_EQ(::truncate(file.path.c_str(), static_cast<off_t>(*k.shrink_to)), 0);
    }
    ASSERT_TRUE(src->start(block).ok());
    EXPECT_EQ(src->size(), k.size) << "the size at open holds";
    auto lane = stream_of(*src);
    ASSERT_TRUE(lane);
    std::vector<uint8_t> out(k.n);
    ASSERT_TRUE(lane->read_from_disk(k.offset, out).ok());
    EXPECT_TRUE(test::matches_pattern(out, k.offset));
    ASSERT_EQ(test::next_chunk_polling(*lane).kind, NextChunk::Kind::Chunk);
    ASSERT_TRUE(lane->read_from_disk(k.offset, out).ok()) << "with a chunk in hand";
    EXPECT_TRUE(test::matches_pattern(out, k.offset));
  }
}

// The source runs the pipeline on its own named threads, and skip_ranges reaches the
// pipeline's held list (whose rules its tests walk): a later list replaces the
// earlier one, held chunks go out to no lane, and the file's hash is still over
// every byte.
TEST(FileSource, RunsThePipelineOnItsOwnThreadsWithTheLastHeldList) {
  Watchdog dog(60s);
  const uint64_t block = 16;
  const uint64_t c = chunk_size_for(block);
  const uint64_t size = 100 * c + 100;
  const PatternFile file(size);
  // Counted by name: threads of an earlier source in this process may still be on
  // their way out.
  ASSERT_TRUE(test::no_threads_named({"tarlume-read", "tarlume-merge"})) << "threads left from before";
  auto src = open_source(file.path);
  ASSERT_TRUE(src);
  src->skip_ranges(std::vector<ByteRange>{{c, 2 * c}});
  src->skip_ranges(std::vector<ByteRange>{{0, 2 * c}, {3 * c, 4 * c}});
  ASSERT_TRUE(src->start(block).ok());
  // Nobody takes a chunk yet, so the pipeline fills; but while one reader is slow to
  // hand its chunk over the others may read the rest and end, so every reader is
  // counted once it has been seen, not only while all are there at once.
  const auto [readers, mergers] = test::pipeline_threads_seen("tarlume-read", "tarlume-merge", SOURCE_READERS);
  EXPECT_EQ(readers, SOURCE_READERS);
  EXPECT_EQ(mergers, 1u);
  const Delivery d = deliver(*src, 2, block, size, 30s);
  EXPECT_TRUE(d.all_finished && d.bytes_ok && d.failures.empty());
  std::map<uint64_t, int> want{{2 * c, 1}};
  for (uint64_t k = 4; k <= 100; ++k) want[k * c] = 1;
  EXPECT_EQ(d.taken, want);
  EXPECT_EQ(finish_text(*src), file.whole);
}

TEST(FileSource, NameIsTheLastNormalComponent) {
  struct Case {
    std::string path;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"/", "file"},
      {"dir/a.bin", "a.bin"},
      {"a.bin", "a.bin"},
      {"/srv/in/report.pdf", "report.pdf"},
      {"dir/a.bin/", "a.bin"},
      {"dir/a.bin/.", "a.bin"},
      {"./a.bin", "a.bin"},
      {".", "file"},
      {"./", "file"},
      {"..", "file"},
      {"dir/..", "file"},
      {"", "file"},
      {"//", "file"},
      {"dir/\xff.bin", "\xef\xbf\xbd.bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(file_source_name(c.path), c.name) << "path '" << c.path << "'";

  TempDir dir;
  test::write_pattern_file(dir / "a.bin", 10);
  auto src = open_source(dir / "a.bin");
  ASSERT_TRUE(src);
  EXPECT_EQ(src->name(), "a.bin");
}

TEST(FileSource, DescribesTheFileAsItWasAtOpen) {
  Watchdog dog(60s);
  TempDir dir;
  const auto path = dir / "f.bin";
  test::write_pattern_file(path, 12345);
  struct Case {
    mode_t mode;
    uint32_t offered;
  };
  for (const Case& c : {Case{04755, 493}, Case{0600, 384}, Case{07777, 511}, Case{0, 0}}) {
    SCOPED_TRACE(c.mode);
    // Only root opens a file of mode 0 for reading.
    if (c.mode == 0 && test::without_root("to open a file of mode 0")) continue;
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'123, 999'999'999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    auto src = open_source(path);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->mode(), c.offered);
    EXPECT_EQ(src->mtime(), 1'700'000'123) << "whole seconds, the fraction dropped";
    EXPECT_EQ(src->size(), 12345u);
    EXPECT_FALSE(src->synthetic());
    EXPECT_FALSE(src->is_tree());
    EXPECT_EQ(src->end_blocks(), 0u);
    EXPECT_EQ(src->index_len(), 0u);
  }
  // A file that grows after open is offered and hashed at its old size.
  auto src = open_source(path);
  ASSERT_TRUE(src);
  {
    std::ofstream grow(path, std::ios::app | std::ios::binary);
    grow << "more bytes";
  }
  EXPECT_EQ(src->size(), 12345u);
  ASSERT_TRUE(src->start(16).ok());
  const Delivery d = deliver(*src, 1, 16, 12345, 30s);
  EXPECT_TRUE(d.all_finished && d.bytes_ok);
  EXPECT_EQ(finish_text(*src), test::b3_hex(test::pattern(0, 12345)));
}

TEST(FileSource, OpenRefusesWhatIsNotAReadableRegularFile) {
  TempDir dir;
  const auto missing = dir / "missing";
  const auto folder = dir / "folder";
  const auto fifo = dir / "fifo";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    std::string text;
  };
  for (const Case& c : {Case{missing, "cannot open " + missing.string() + ": No such file or directory"},
                        Case{folder, folder.string() + " is not a regular file"},
                        Case{fifo, fifo.string() + " is not a regular file"}}) {
    Result<std::unique_ptr<FileSource>> src = FileSource::open(c.path);
    ASSERT_FALSE(src.ok());
    EXPECT_EQ(src.error().text(), c.text);
  }
}

TEST(FileSource, OpenReportsAFileItMayNotRead) {
  if (const auto why = test::without_root("to make a file another user may not read")) GTEST_SKIP() << *why;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto path = dir / "secret.bin";
  test::write_pattern_file(path, 100);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const std::string text = test::run_as_nobody([&] {
    Result<std::unique_ptr<FileSource>> src = FileSource::open(path);
    return src.ok() ? std::string("opened") : src.error().text();
  });
  EXPECT_EQ(text, "cannot open " + path.string() + ": Permission denied");
}

// Six sources at once, each wanting far more buffers than its share: the process
// count stays within the budget (plus the first two of each pool), and every source
// still delivers all of its file once the lanes start taking.
TEST(FileSource, ManySourcesShareTheProcessBudget) {
  Watchdog dog(300s);
  ASSERT_TRUE(test::settle_budget());
  const uint64_t block = 2048;
  const uint64_t c = chunk_size_for(block);
  const uint64_t size = 96 * kMiB;
  const PatternFile file(size);
  constexpr int kSources = 6;
  std::vector<std::unique_ptr<FileSource>> sources;
  for (int i = 0; i < kSources; ++i) {
    sources.push_back(started_source(file.path, block));
    ASSERT_TRUE(sources.back());
  }
  // Let the readers run into the budget before any lane takes a chunk; only the
  // count itself tells when they have.
  (void)test::wait_until([&] { return buffer_bytes_in_use() + c > kBufferBudgetBytes; }, 30s);
  EXPECT_GT(buffer_bytes_in_use() + c, kBufferBudgetBytes) << "the budget never bound";
  std::vector<std::thread> threads;
  std::vector<Delivery> got(kSources);
  for (int i = 0; i < kSources; ++i) {
    threads.emplace_back([&, i] { got[i] = deliver(*sources[i], 2, block, size, 120s); });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kSources; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(got[i].all_finished && got[i].bytes_ok && got[i].failures.empty());
    EXPECT_EQ(got[i].taken.size(), chunk_count(size, c));
    EXPECT_EQ(finish_text(*sources[i]), file.whole);
  }
  EXPECT_LE(BufferBudget::process().peak(), kBufferBudgetBytes + 2 * c * kSources);
  sources.clear();
  EXPECT_TRUE(test::settle_budget());
}

}  // namespace
}  // namespace tarlume

namespace tarlume {
namespace {

// The buffers of a source that has gone serve the next one (its bytes beyond a short
// last chunk are an earlier chunk's), until they are given back.
TEST(FileSource, NextSourceTakesTheBuffersOfTheLastUntilReleased) {
  Watchdog dog(120s);
  static_cast<void>(release_chunk_buffers());
  const uint64_t size = 20 * kMiB + 12'345;
  const PatternFile file(size);
  constexpr uint64_t block = 1424;
  ChunkBufferStash& stash = ChunkBufferStash::process();
  std::vector<uint64_t> fresh;
  std::vector<size_t> kept_before;
  std::vector<size_t> kept_while_sent;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    kept_before.push_back(stash.kept());
    auto src = started_source(file.path, block);
    ASSERT_TRUE(src);
    const Delivery d = deliver(*src, 2, block, size, 60s);
    EXPECT_TRUE(d.all_finished && d.bytes_ok && d.failures.empty());
    ASSERT_NE(src->buffer_pool(), nullptr);
    fresh.push_back(src->buffer_pool()->fresh());
    kept_while_sent.push_back(stash.kept());
    EXPECT_EQ(finish_text(*src), file.whole);
  }
  EXPECT_EQ(kept_before[0], 0u);
  EXPECT_GT(fresh[0], 0u);
  EXPECT_GE(kept_before[1], 2u) << "the first source left its buffers";
  EXPECT_LT(kept_while_sent[1], kept_before[1]) << "the second took them";
  EXPECT_GT(release_chunk_buffers(), 0u);
  EXPECT_EQ(stash.kept(), 0u);
}

}  // namespace
}  // namespace tarlume
