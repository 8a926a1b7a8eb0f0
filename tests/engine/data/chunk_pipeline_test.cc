#include "engine/data/chunk_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/source_test_support.h"

namespace tarlume {
namespace {

using namespace std::chrono_literals;
using test::Watchdog;

// Names of their own, so that the threads of these tests can be counted.
constexpr SourceTexts kTexts{
    "tl-test-read",
    "tl-test-merge",
    "read failed at test byte ",
    "test source not started",
    "test stream ended early",
    " is outside the test chunk",
    "test merge failed",
    "test payload not read to its end",
};

constexpr uint64_t kBlock = 16;
constexpr uint64_t kChunk = CHUNK_BLOCKS * kBlock;  // 11,776 bytes

// A payload in memory behind the pipeline's reader seam: logs every read and lets a
// test hold, fail or break the read of a chosen chunk.
struct MemoryPayload {
  explicit MemoryPayload(uint64_t size) : bytes(test::pattern(0, size)) {}

  std::vector<uint8_t> bytes;
  // Runs before each read with the chunk's offset; a failure is the read's.
  std::function<Status(uint64_t)> before_read;

  std::mutex mu;
  std::vector<uint64_t> reads;  // offsets, in the order read

  std::set<uint64_t> read_offsets() {
    std::lock_guard lock(mu);
    return {reads.begin(), reads.end()};
  }
};

std::function<ChunkReader()> reader_of(const std::shared_ptr<MemoryPayload>& payload) {
  return [payload] {
    return ChunkReader([payload](uint64_t offset, std::span<uint8_t> out) -> Status {
      {
        std::lock_guard lock(payload->mu);
        payload->reads.push_back(offset);
      }
      if (payload->before_read) TL_TRY(payload->before_read(offset));
      std::memcpy(out.data(), payload->bytes.data() + offset, out.size());
      return {};
    });
  };
}

Status start(ChunkPipeline& pipe, const std::shared_ptr<MemoryPayload>& payload, bool read_held = true,
             std::shared_ptr<const SourceHeldRanges> held = nullptr, BufferBudget* budget = nullptr) {
  ChunkPipelineSpec spec;
  spec.size = payload->bytes.size();
  spec.block_size = kBlock;
  spec.read_held = read_held;
  spec.held = std::move(held);
  spec.make_reader = reader_of(payload);
  if (budget) spec.budget = budget;
  return pipe.start(std::move(spec));
}

std::unique_ptr<ChunkCursor> cursor(const ChunkPipeline& pipe) {
  std::optional<ChunkCursorEnds> ends = pipe.cursor_ends();
  if (!ends) return nullptr;
  return std::make_unique<ChunkCursor>(std::move(*ends));
}

// A ChunkStream over a bare cursor, so that the shared drain helper can take it.
class CursorStream final : public ChunkStream {
 public:
  explicit CursorStream(std::unique_ptr<ChunkCursor> c) : c_(std::move(c)) {}
  NextChunk next_chunk() override { return c_->next_chunk(); }
  Status read_in_hand(uint64_t offset, std::span<uint8_t> out) const override {
    return c_->read_in_hand(offset, out, kTexts.outside_in_hand);
  }
  Status read_from_disk(uint64_t, std::span<uint8_t>) const override { return Error::msg("unused"); }

 private:
  std::unique_ptr<ChunkCursor> c_;
};

test::Drained drain_cursor(const ChunkPipeline& pipe, uint64_t size) {
  CursorStream stream(cursor(pipe));
  return test::drain(stream, kBlock, size, test::matches_pattern, std::chrono::steady_clock::now() + 20s);
}

std::vector<uint64_t> chunk_offsets(std::initializer_list<uint64_t> indices) {
  std::vector<uint64_t> out;
  for (uint64_t k : indices) out.push_back(k * kChunk);
  return out;
}

// Threads of this process whose name is `name`.
int threads_named(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

bool wait_for_no_pipeline_threads(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (threads_named(std::string(kTexts.reader_thread)) + threads_named(std::string(kTexts.merge_thread)) > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(ChunkPipeline, ReadAtAnswersNotYetUntilTheFirstChunkHasPassed) {
  Watchdog dog(60s);
  auto payload = std::make_shared<MemoryPayload>(3 * kChunk);
  auto open = std::make_shared<std::atomic<bool>>(false);
  payload->before_read = [open](uint64_t) -> Status {
    for (int i = 0; i < 10000 && !open->load(); ++i) std::this_thread::sleep_for(1ms);
    return {};
  };
  ChunkPipeline pipe(kTexts);
  std::vector<uint8_t> out(kChunk);
  Result<ReadAtStatus> before = pipe.read_at(0, out);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().text(), "test source not started");

  ASSERT_TRUE(start(pipe, payload).ok());
  Result<ReadAtStatus> early = pipe.read_at(0, out);
  ASSERT_TRUE(early.ok()) << early.error().text();
  EXPECT_EQ(*early, ReadAtStatus::NotYet);

  open->store(true);
  for (uint64_t k = 0; k < 3; ++k) {
    Result<ReadAtStatus> got = ReadAtStatus::NotYet;
    for (int i = 0; i < 100000 && got.ok() && *got == ReadAtStatus::NotYet; ++i) {
      got = pipe.read_at(k * kChunk, out);
      if (got.ok() && *got == ReadAtStatus::NotYet) std::this_thread::sleep_for(50us);
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_EQ(*got, ReadAtStatus::Served);
    EXPECT_TRUE(test::matches_pattern(out, k * kChunk));
  }
  Result<std::optional<std::string>> hash = pipe.finish(std::nullopt);
  ASSERT_TRUE(hash.ok()) << hash.error().text();
  EXPECT_EQ(*hash, test::blake3_hex(payload->bytes));
}

// Chunks 0-2 and 6 held; what is read, what is delivered and what finish answers.
TEST(ChunkPipeline, HeldChunksAreDeliveredNeverAndReadOnlyForTheHash) {
  struct Case {
    bool read_held;
    std::optional<std::string> known;
    std::vector<uint64_t> reads;
    bool answers_hash;  // else answers `known`
  };
  const std::vector<Case> cases = {
      {true, std::nullopt, chunk_offsets({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), true},
      {true, "k", chunk_offsets({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), true},
      {false, "k", chunk_offsets({3, 4, 5, 7, 8, 9}), false},
      {false, std::nullopt, chunk_offsets({3, 4, 5, 7, 8, 9}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "read_held " << c.read_held << ", known " << c.known.value_or("none"));
    Watchdog dog(60s);
    const uint64_t size = 9 * kChunk + 100;
    auto payload = std::make_shared<MemoryPayload>(size);
    auto held = std::make_shared<SourceHeldRanges>();
    const std::vector<ByteRange> ranges = {{0, 3 * kChunk}, {6 * kChunk, 7 * kChunk}};
    held->replace(ranges);
    ChunkPipeline pipe(kTexts);
    ASSERT_TRUE(start(pipe, payload, c.read_held, held).ok());
    test::Drained seen = drain_cursor(pipe, size);
    EXPECT_TRUE(seen.finished);
    EXPECT_TRUE(seen.bytes_ok);
    EXPECT_EQ(seen.offsets, chunk_offsets({3, 4, 5, 7, 8, 9}));
    const std::set<uint64_t> expect_reads(c.reads.begin(), c.reads.end());
    EXPECT_EQ(payload->read_offsets(), expect_reads);
    Result<std::optional<std::string>> hash = pipe.finish(c.known);
    ASSERT_TRUE(hash.ok()) << hash.error().text();
    if (c.answers_hash) {
      EXPECT_EQ(*hash, test::blake3_hex(payload->bytes));
    } else {
      EXPECT_EQ(*hash, c.known);
    }
  }
}

// A read failure reaches exactly one stream, after every earlier chunk, and ends the
// stream; finish then has no hash, unless hashing had been given up for a known one.
TEST(ChunkPipeline, ReadFailureComesAfterEarlierChunksAndEndsTheStream) {
  struct Case {
    bool head_held_and_known;
    std::optional<std::string> answer;
  };
  for (const Case& c : {Case{false, std::nullopt}, Case{true, "known"}}) {
    SCOPED_TRACE(c.head_held_and_known);
    Watchdog dog(60s);
    const uint64_t size = 10 * kChunk;
    auto payload = std::make_shared<MemoryPayload>(size);
    payload->before_read = [](uint64_t offset) -> Status {
      if (offset >= 4 * kChunk) return Error::msg("disk on fire");
      return {};
    };
    auto held = std::make_shared<SourceHeldRanges>();
    if (c.head_held_and_known) held->replace(std::vector<ByteRange>{{0, kChunk}});
    ChunkPipeline pipe(kTexts);
    ASSERT_TRUE(start(pipe, payload, !c.head_held_and_known, held).ok());
    test::Drained seen = drain_cursor(pipe, size);
    EXPECT_TRUE(seen.finished);
    EXPECT_TRUE(seen.bytes_ok);
    EXPECT_EQ(seen.offsets, c.head_held_and_known ? chunk_offsets({1, 2, 3}) : chunk_offsets({0, 1, 2, 3}));
    ASSERT_TRUE(seen.failure);
    EXPECT_EQ(seen.failure->text(), "read failed at test byte 47104: disk on fire");
    Result<std::optional<std::string>> hash = pipe.finish(c.head_held_and_known ? c.answer : std::nullopt);
    ASSERT_TRUE(hash.ok()) << hash.error().text();
    EXPECT_EQ(*hash, c.answer);
  }
}

// The hash of the chunks that happened to pass before finish is the hash of a prefix:
// finish must fail instead, however early it comes and wherever the merge thread was.
TEST(ChunkPipeline, FinishBeforeEveryChunkPassedFails) {
  struct Case {
    const char* what;
    bool keep_stream;  // a lane still holds a stream, so the chunk channel stays open
    std::chrono::milliseconds settle;
    bool hold_reads;  // readers are busy with their chunks when finish comes
  };
  const std::vector<Case> cases = {
      {"merge blocked on a full chunk channel", true, 100ms, false},
      {"last receiving end released by finish", false, 100ms, false},
      {"right after start", true, 0ms, false},
      {"readers stopped in the middle of their reads", true, 0ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Watchdog dog(60s);
    auto payload = std::make_shared<MemoryPayload>(200 * kChunk);
    auto finishing = std::make_shared<std::atomic<bool>>(false);
    if (c.hold_reads) {
      payload->before_read = [finishing](uint64_t) -> Status {
        for (int i = 0; i < 10000 && !finishing->load(); ++i) std::this_thread::sleep_for(1ms);
        return {};
      };
    }
    ChunkPipeline pipe(kTexts);
    ASSERT_TRUE(start(pipe, payload).ok());
    std::unique_ptr<ChunkCursor> lane = c.keep_stream ? cursor(pipe) : nullptr;
    std::this_thread::sleep_for(c.settle);
    finishing->store(true);
    Result<std::optional<std::string>> hash = pipe.finish(std::nullopt);
    ASSERT_FALSE(hash.ok()) << "answered " << hash->value_or("none");
    EXPECT_EQ(hash.error().text(), "test payload not read to its end");
  }
}

// A reader that dies leaves a chunk that never comes: the streams end there, and
// finish refuses to answer for the bytes before it.
TEST(ChunkPipeline, ReaderThatDiesLeavesTheHashUnanswered) {
  Watchdog dog(60s);
  const uint64_t size = 20 * kChunk;
  auto payload = std::make_shared<MemoryPayload>(size);
  payload->before_read = [](uint64_t offset) -> Status {
    if (offset == 3 * kChunk) throw std::runtime_error("reader broke");
    return {};
  };
  ChunkPipeline pipe(kTexts);
  ASSERT_TRUE(start(pipe, payload).ok());
  test::Drained seen = drain_cursor(pipe, size);
  EXPECT_TRUE(seen.finished);
  EXPECT_EQ(seen.offsets, chunk_offsets({0, 1, 2}));
  Result<std::optional<std::string>> hash = pipe.finish(std::nullopt);
  ASSERT_FALSE(hash.ok());
  EXPECT_EQ(hash.error().text(), "test payload not read to its end");
}

// A budget of six chunks for a payload of 300, taken by two slow lanes: the readers
// wait for buffers to come back instead of making more, and nothing is lost. Reads
// that stall let the other readers park every other buffer among the early pieces;
// the stalled chunk still has its buffer, so the pipeline moves on.
TEST(ChunkPipeline, BudgetBindsAndEveryChunkStillComesOnce) {
  Watchdog dog(120s);
  // Outlives the pool, which its readers may hold a little after finish.
  static BufferBudget budget(6 * kChunk);
  const uint64_t size = 300 * kChunk - 7;
  auto payload = std::make_shared<MemoryPayload>(size);
  payload->before_read = [](uint64_t offset) -> Status {
    if (offset == 5 * kChunk || offset == 150 * kChunk) std::this_thread::sleep_for(30ms);
    return {};
  };
  ChunkPipeline pipe(kTexts);
  ASSERT_TRUE(start(pipe, payload, true, nullptr, &budget).ok());
  std::vector<test::Drained> seen(2);
  std::vector<std::thread> lanes;
  for (auto& s : seen) {
    lanes.emplace_back([&pipe, &s, size] {
      CursorStream stream(cursor(pipe));
      s = test::drain(
          stream, kBlock, size,
          [](std::span<const uint8_t> bytes, uint64_t at) {
            if (at % kChunk == 0) std::this_thread::sleep_for(100us);
            return test::matches_pattern(bytes, at);
          },
          std::chrono::steady_clock::now() + 60s);
    });
  }
  for (std::thread& t : lanes) t.join();
  std::map<uint64_t, int> taken;
  for (const test::Drained& s : seen) {
    EXPECT_TRUE(s.finished);
    EXPECT_TRUE(s.bytes_ok);
    EXPECT_TRUE(std::is_sorted(s.offsets.begin(), s.offsets.end()));
    for (uint64_t o : s.offsets) ++taken[o];
  }
  ASSERT_EQ(taken.size(), 300u);
  for (const auto& [offset, n] : taken) EXPECT_EQ(n, 1) << "chunk at " << offset;
  EXPECT_LE(budget.peak(), 6 * kChunk);
  EXPECT_LE(pipe.pool()->made(), 6u);
  Result<std::optional<std::string>> hash = pipe.finish(std::nullopt);
  ASSERT_TRUE(hash.ok()) << hash.error().text();
  EXPECT_EQ(*hash, test::blake3_hex(payload->bytes));
}

// Dropping a started pipeline waits for nothing, yet its threads all end, even while
// a lane still holds a stream and the chunk channel is full.
TEST(ChunkPipeline, DroppedPipelineThreadsEndByThemselves) {
  Watchdog dog(60s);
  ASSERT_TRUE(wait_for_no_pipeline_threads(5s));
  auto payload = std::make_shared<MemoryPayload>(200 * kChunk);
  auto pipe = std::make_unique<ChunkPipeline>(kTexts);
  ASSERT_TRUE(start(*pipe, payload).ok());
  std::unique_ptr<ChunkCursor> lane = cursor(*pipe);
  // The threads name themselves once they run; until then they cannot be counted.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (threads_named(std::string(kTexts.merge_thread)) != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(threads_named(std::string(kTexts.merge_thread)), 1);
  std::this_thread::sleep_for(20ms);  // the chunk channel fills meanwhile
  pipe.reset();
  EXPECT_TRUE(wait_for_no_pipeline_threads(5s));
  // The lane still takes what was queued, then sees the end.
  CursorStream stream(std::move(lane));
  test::Drained seen = test::drain(stream, kBlock, payload->bytes.size(), test::matches_pattern,
                                   std::chrono::steady_clock::now() + 10s);
  EXPECT_TRUE(seen.finished);
  EXPECT_TRUE(seen.bytes_ok);
  EXPECT_FALSE(seen.offsets.empty());
}

TEST(ChunkPipeline, ReadInHandChecksTheChunkBounds) {
  Watchdog dog(60s);
  const uint64_t size = 2 * kChunk + 5;
  auto payload = std::make_shared<MemoryPayload>(size);
  ChunkPipeline pipe(kTexts);
  ASSERT_TRUE(start(pipe, payload).ok());
  std::unique_ptr<ChunkCursor> lane = cursor(pipe);
  std::vector<uint8_t> out(10);
  EXPECT_EQ(lane->read_in_hand(5, out, kTexts.outside_in_hand).error().text(), "no chunk in hand for byte 5");

  NextChunk next = NextChunk::not_ready();
  for (int i = 0; i < 100000 && next.kind == NextChunk::Kind::NotReady; ++i) {
    next = lane->next_chunk();
    if (next.kind == NextChunk::Kind::NotReady) std::this_thread::sleep_for(50us);
  }
  ASSERT_EQ(next.kind, NextChunk::Kind::Chunk);
  EXPECT_EQ(next.first_block, 0u);
  EXPECT_EQ(next.block_count, CHUNK_BLOCKS);
  struct Case {
    uint64_t offset;
    uint64_t n;
    bool ok;
  };
  for (const Case& c : {Case{0, 10, true}, Case{kChunk - 10, 10, true}, Case{kChunk - 9, 10, false},
                        Case{kChunk, 0, true}, Case{kChunk + 1, 0, false}}) {
    SCOPED_TRACE(c.offset);
    std::vector<uint8_t> buf(c.n);
    Status got = lane->read_in_hand(c.offset, buf, kTexts.outside_in_hand);
    EXPECT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(test::matches_pattern(buf, c.offset));
    } else {
      EXPECT_EQ(got.error().text(), "byte " + std::to_string(c.offset) + " is outside the test chunk");
    }
  }
  // The last chunk holds 5 valid bytes; its padding is never served.
  CursorStream stream(std::move(lane));
  test::Drained rest = test::drain(stream, kBlock, size, test::matches_pattern, std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(rest.offsets, chunk_offsets({1, 2}));
  ASSERT_TRUE(pipe.finish(std::nullopt).ok());
}

}  // namespace
}  // namespace tarlume
