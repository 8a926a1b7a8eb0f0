#include "engine/data/chunk_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/gate.h"
#include "tests/support/source_test_support.h"
#include "tests/support/threads.h"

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

constexpr uint64_t kPipelineBlock = 16;
constexpr uint64_t kChunk = CHUNK_BLOCKS * kPipelineBlock;  // 11,776 bytes

// A payload in memory behind the pipeline's reader seam: logs every read and lets a
// test hold, fail or break the read of a chosen chunk.
struct MemoryPayload {
  explicit MemoryPayload(uint64_t size) : bytes(test::pattern(0, size)) {}

  std::vector<uint8_t> bytes;
  // Runs before each read with the chunk's offset, after the read is logged; a
  // failure is the read's.
  std::function<Status(uint64_t)> before_read;

  std::mutex mu;
  std::condition_variable logged;  // at every read
  std::vector<uint64_t> reads;     // offsets, in the order read

  void log(uint64_t offset) {
    std::lock_guard lock(mu);
    reads.push_back(offset);
    logged.notify_all();
  }
  std::set<uint64_t> read_offsets() {
    std::lock_guard lock(mu);
    return {reads.begin(), reads.end()};
  }
  // Waits until `done` holds of the reads logged, at most 30 s; false when it never did.
  bool wait_for_reads(const std::function<bool(const std::vector<uint64_t>&)>& done) {
    std::unique_lock lock(mu);
    return logged.wait_for(lock, 30s, [&] { return done(reads); });
  }
  // Waits until at least n reads have been logged.
  bool wait_for_read_count(std::size_t n) {
    return wait_for_reads([n](const std::vector<uint64_t>& r) { return r.size() >= n; });
  }
};

// A read held at `gate` until the test opens it; one never let through fails, so that
// no test hangs.
Status pass_read(test::Gate& gate) {
  if (!gate.pass()) return Error::msg("the read gate never opened");
  return {};
}

// The most chunks the readers read while nobody takes one: the chunk channel full, one
// more at the merge thread waiting to hand it on, the piece channel full and one at
// each reader waiting to send it. Reads stall there or a little later (pieces that
// came early wait at the merge thread too).
constexpr std::size_t kReadsUntilFull = kSourceChunkSlots + 1 + kSourcePieceSlots + SOURCE_READERS;

std::function<ChunkReader()> reader_of(const std::shared_ptr<MemoryPayload>& payload) {
  return [payload] {
    return ChunkReader([payload](uint64_t offset, std::span<uint8_t> out) -> Status {
      payload->log(offset);
      if (payload->before_read) TL_TRY(payload->before_read(offset));
      std::memcpy(out.data(), payload->bytes.data() + offset, out.size());
      return {};
    });
  };
}

Status start(ChunkPipeline& pipe, const std::shared_ptr<MemoryPayload>& payload, bool read_held = true,
             std::shared_ptr<const SourceHeldRanges> held = nullptr, BufferBudget* budget = nullptr) {
  ChunkPipelineRequest request;
  request.size = payload->bytes.size();
  request.block_size = kPipelineBlock;
  request.read_held = read_held;
  request.held = std::move(held);
  request.make_reader = reader_of(payload);
  if (budget) request.budget = budget;
  return pipe.start(std::move(request));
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
  return test::drain(stream, kPipelineBlock, size, test::matches_pattern, std::chrono::steady_clock::now() + 20s);
}

std::vector<uint64_t> chunk_offsets(std::initializer_list<uint64_t> indices) {
  std::vector<uint64_t> out;
  for (uint64_t k : indices) out.push_back(k * kChunk);
  return out;
}

// Threads of this process whose name is `name`.
std::size_t threads_named(std::string_view name) { return test::thread_names().count(std::string(name)); }

// Joined threads may linger in /proc for a moment, and nothing but /proc tells when
// they are gone.
bool wait_for_no_pipeline_threads() {
  return test::wait_until(
      [] { return threads_named(kTexts.reader_thread) + threads_named(kTexts.merge_thread) == 0; }, 30s);
}

// pipe.read_at, asking again while the answer is not yet, at most 30 s.
Result<ReadAtStatus> read_at_polling(ChunkPipeline& pipe, uint64_t offset, std::span<uint8_t> out) {
  std::optional<Result<ReadAtStatus>> r;
  (void)test::wait_until(
      [&] {
        r.emplace(pipe.read_at(offset, out));
        return !r->ok() || **r == ReadAtStatus::Served;
      },
      30s);
  return std::move(*r);
}

// What one read_at answered: "served" (with the payload's bytes), "not yet", or
// "error: <text>".
std::string read_at_answer(ChunkPipeline& pipe, uint64_t offset, uint64_t n, bool poll) {
  std::vector<uint8_t> out(n);
  Result<ReadAtStatus> got = poll ? read_at_polling(pipe, offset, out) : pipe.read_at(offset, out);
  if (!got.ok()) return "error: " + got.error().text();
  if (*got == ReadAtStatus::NotYet) return "not yet";
  return test::matches_pattern(out, offset) ? "served" : "served the wrong bytes";
}

// read_at takes chunks off the channel in order and serves from the one in hand: a
// read no chunk contains whole is never served, and after finish only the chunk in
// hand serves. Each step asks again while the answer is not yet, unless "not yet" is
// what it wants.
TEST(ChunkPipeline, ReadAtServesInOrderFromTheChunkInHand) {
  const uint64_t c = kChunk;
  struct Step {
    uint64_t offset;
    uint64_t n;
    std::string answer;
  };
  struct Case {
    const char* what;
    uint64_t size;
    bool start;
    bool hold_reads;  // until the first step has answered
    std::vector<Step> before_finish;
    const char* finish;  // "hash" or "none"
    std::vector<Step> after_finish;
  };
  const std::string served = "served";
  const std::string not_started = "error: test source not started";
  const std::string ended = "error: test stream ended early";
  const uint64_t odd = 3 * c + 777;
  const std::vector<Case> cases = {
      {"before start", odd, false, false, {{0, c, not_started}}, "none", {{0, c, not_started}}},
      {"not yet until the first chunk has passed, then every chunk in order",
       odd, true, true,
       {{0, c, "not yet"}, {0, c, served}, {c, c, served}, {2 * c, c, served}, {3 * c, 777, served}},
       "hash", {}},
      {"a smaller piece of the chunk in hand needs no new chunk",
       odd, true, false,
       {{0, c, served}, {c, c, served}, {2 * c, c, served}, {3 * c, 777, served}, {3 * c + 700, 77, served}},
       "hash", {}},
      {"across a chunk's end", 3 * c, true, false, {{c - 10, 20, ended}}, "hash", {}},
      {"across the payload's end, whole chunks", 3 * c, true, false, {{3 * c - 10, 11, ended}}, "hash", {}},
      {"across the payload's end, a short last chunk", odd, true, false, {{odd - 10, 11, ended}}, "hash", {}},
      {"at the payload's end", odd, true, false, {{odd, 1, ended}}, "hash", {}},
      {"after finish only the chunk in hand serves",
       odd, true, false,
       {{0, c, served}, {c, c, served}, {2 * c, c, served}, {3 * c, 777, served}},
       "hash", {{3 * c, 77, served}, {3 * c + 700, 77, served}, {2 * c, 77, not_started}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Watchdog dog(60s);
    auto payload = std::make_shared<MemoryPayload>(k.size);
    auto gate = std::make_shared<test::Gate>();
    if (k.hold_reads) payload->before_read = [gate](uint64_t) { return pass_read(*gate); };
    ChunkPipeline pipe(kTexts);
    if (k.start) {
      ASSERT_TRUE(start(pipe, payload).ok());
    }
    for (const Step& s : k.before_finish) {
      SCOPED_TRACE(testing::Message() << "read_at(" << s.offset << ", " << s.n << ")");
      EXPECT_EQ(read_at_answer(pipe, s.offset, s.n, s.answer != "not yet"), s.answer);
      gate->open();
    }
    Result<std::optional<std::string>> hash = pipe.finish(std::nullopt);
    ASSERT_TRUE(hash.ok()) << hash.error().text();
    if (std::string_view(k.finish) == "hash") {
      EXPECT_EQ(*hash, test::b3_hex(payload->bytes));
    } else {
      EXPECT_EQ(*hash, std::nullopt);
    }
    for (const Step& s : k.after_finish) {
      SCOPED_TRACE(testing::Message() << "after finish, read_at(" << s.offset << ", " << s.n << ")");
      EXPECT_EQ(read_at_answer(pipe, s.offset, s.n, false), s.answer);
    }
    EXPECT_FALSE(pipe.cursor_ends()) << "a new stream after finish";
    Result<std::optional<std::string>> again = pipe.finish(std::nullopt);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(*again, std::nullopt) << "a second finish";
  }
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
      EXPECT_EQ(*hash, test::b3_hex(payload->bytes));
    } else {
      EXPECT_EQ(*hash, c.known);
    }
  }
}

// Which chunks a held list holds: only those one range contains whole, the short last
// one up to the size; a later list replaces the earlier one unless it is empty. The
// hash is over every byte either way.
TEST(ChunkPipeline, AChunkIsHeldOnlyWhenOneRangeContainsAllOfIt) {
  const uint64_t c = kChunk;
  const uint64_t size = 4 * c + 100;  // chunks 0-3 full, chunk 4 of 100 bytes
  struct Case {
    const char* what;
    std::vector<std::vector<ByteRange>> lists;  // given in order
    std::vector<uint64_t> sent;                 // chunk indices
  };
  const std::vector<Case> cases = {
      {"ends exactly at the range's end", {{{0, 2 * c}}}, {2, 3, 4}},
      {"sticks out by one byte at the end", {{{0, 2 * c - 1}}}, {1, 2, 3, 4}},
      {"sticks out by one byte at the start", {{{1, 2 * c}}}, {0, 2, 3, 4}},
      {"two ranges meeting inside a chunk hold neither half", {{{0, c / 2}, {c / 2 + 1, 2 * c}}}, {0, 2, 3, 4}},
      {"short last chunk held up to the size", {{{4 * c, size}}}, {0, 1, 2, 3}},
      {"adjacent ranges each holding a chunk", {{{0, c}, {c, 2 * c}}}, {2, 3, 4}},
      {"empty list holds nothing", {{}}, {0, 1, 2, 3, 4}},
      {"empty list leaves the earlier one", {{{c, 3 * c}}, {}}, {0, 3, 4}},
      {"a longer list replaces the earlier one", {{{c, 2 * c}}, {{0, 2 * c}, {3 * c, size}}}, {2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Watchdog dog(60s);
    auto payload = std::make_shared<MemoryPayload>(size);
    auto held = std::make_shared<SourceHeldRanges>();
    for (const auto& list : k.lists) held->replace(list);
    ChunkPipeline pipe(kTexts);
    ASSERT_TRUE(start(pipe, payload, true, held).ok());
    const test::Drained seen = drain_cursor(pipe, size);
    EXPECT_TRUE(seen.finished && seen.bytes_ok && !seen.failure);
    std::vector<uint64_t> sent;
    for (const uint64_t offset : seen.offsets) sent.push_back(offset / c);
    EXPECT_EQ(sent, k.sent);
    Result<std::optional<std::string>> hash = pipe.finish(std::nullopt);
    ASSERT_TRUE(hash.ok()) << hash.error().text();
    EXPECT_EQ(*hash, test::b3_hex(payload->bytes));
  }
}

// A read failure reaches exactly one stream, after every earlier chunk, and ends
// every stream, one kept idle too (as a sender keeps one for retransmissions); finish
// then has no hash, unless hashing had been given up for a known one.
TEST(ChunkPipeline, ReadFailureComesAfterEarlierChunksAndEndsTheStream) {
  struct Case {
    const char* what;
    int lanes;
    bool head_held_and_known;
    std::optional<std::string> answer;
  };
  const std::vector<Case> cases = {
      {"one lane", 1, false, std::nullopt},
      {"one lane, head held and the hash known", 1, true, "known"},
      {"two lanes on threads of their own and an idle stream", 2, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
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
    std::unique_ptr<ChunkCursor> idle = cursor(pipe);
    std::vector<test::Drained> seen(static_cast<std::size_t>(c.lanes));
    {
      std::vector<std::thread> lanes;
      for (test::Drained& s : seen) lanes.emplace_back([&pipe, &s, want = size] { s = drain_cursor(pipe, want); });
      for (std::thread& t : lanes) t.join();
    }
    std::vector<uint64_t> taken;
    std::vector<std::string> failures;
    for (const test::Drained& s : seen) {
      EXPECT_TRUE(s.finished);
      EXPECT_TRUE(s.bytes_ok);
      EXPECT_TRUE(std::is_sorted(s.offsets.begin(), s.offsets.end()));
      taken.insert(taken.end(), s.offsets.begin(), s.offsets.end());
      if (s.failure) failures.push_back(s.failure->text());
    }
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, c.head_held_and_known ? chunk_offsets({1, 2, 3}) : chunk_offsets({0, 1, 2, 3}));
    EXPECT_EQ(failures, std::vector<std::string>{"read failed at test byte 47104: disk on fire"});
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->next_chunk().kind, NextChunk::Kind::Finished) << "the idle stream sees the end";
    Result<std::optional<std::string>> hash = pipe.finish(c.head_held_and_known ? c.answer : std::nullopt);
    ASSERT_TRUE(hash.ok()) << hash.error().text();
    EXPECT_EQ(*hash, c.answer);
  }
}

// The hash of the chunks that happened to pass before finish is the hash of a prefix:
// finish must fail instead, however early it comes and wherever the merge thread was.
// A second finish has nothing to answer, and a lane still takes what was queued.
TEST(ChunkPipeline, FinishBeforeEveryChunkPassedFails) {
  enum class Before {
    Nothing,    // finish right after start
    Full,       // the readers have read all that fits in the channels
    ReadsHeld,  // every reader is in the middle of its read
    OneTaken,   // a lane has taken the first chunk
  };
  struct Case {
    const char* what;
    bool keep_stream;  // a lane still holds a stream, so the chunk channel stays open
    Before before;
  };
  const std::vector<Case> cases = {
      {"merge blocked on a full chunk channel", true, Before::Full},
      {"last receiving end released by finish", false, Before::Full},
      {"right after start", true, Before::Nothing},
      {"readers stopped in the middle of their reads", true, Before::ReadsHeld},
      {"a lane has taken the first chunk", true, Before::OneTaken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Watchdog dog(60s);
    const uint64_t size = 200 * kChunk;
    auto payload = std::make_shared<MemoryPayload>(size);
    auto gate = std::make_shared<test::Gate>();
    if (c.before == Before::ReadsHeld) payload->before_read = [gate](uint64_t) { return pass_read(*gate); };
    ChunkPipeline pipe(kTexts);
    ASSERT_TRUE(start(pipe, payload).ok());
    std::unique_ptr<CursorStream> lane = c.keep_stream ? std::make_unique<CursorStream>(cursor(pipe)) : nullptr;
    if (c.before == Before::Full) {
      ASSERT_TRUE(payload->wait_for_read_count(kReadsUntilFull));
    }
    if (c.before == Before::ReadsHeld) {
      ASSERT_TRUE(gate->wait_arrived(SOURCE_READERS));
      gate->open();
    }
    if (c.before == Before::OneTaken) {
      ASSERT_EQ(test::next_chunk_polling(*lane).kind, NextChunk::Kind::Chunk);
    }
    Result<std::optional<std::string>> hash = pipe.finish(std::nullopt);
    ASSERT_FALSE(hash.ok()) << "answered " << hash->value_or("none");
    EXPECT_EQ(hash.error().text(), "test payload not read to its end");
    Result<std::optional<std::string>> again = pipe.finish(std::nullopt);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(*again, std::nullopt) << "a second finish";
    if (lane) {
      const test::Drained rest =
          test::drain(*lane, kPipelineBlock, size, test::matches_pattern, std::chrono::steady_clock::now() + 30s);
      EXPECT_TRUE(rest.finished);
      EXPECT_TRUE(rest.bytes_ok);
      EXPECT_LT(rest.offsets.size(), 199u);
    }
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

// A budget of six chunks for a payload of 300, taken by two lanes: the readers wait
// for buffers to come back instead of making more, and nothing is lost. The reads of
// chunks 5 and 150 are held until the five chunks after each have been claimed, which
// parks every other buffer among the merge thread's early pieces; the held chunk
// still has its buffer, so the pipeline moves on.
TEST(ChunkPipeline, BudgetBindsAndEveryChunkStillComesOnce) {
  Watchdog dog(120s);
  BufferBudget budget(6 * kChunk);
  const uint64_t size = 300 * kChunk - 7;
  auto payload = std::make_shared<MemoryPayload>(size);
  payload->before_read = [p = payload.get()](uint64_t offset) -> Status {
    if (offset != 5 * kChunk && offset != 150 * kChunk) return {};
    const bool parked = p->wait_for_reads([offset](const std::vector<uint64_t>& reads) {
      return std::count_if(reads.begin(), reads.end(),
                           [offset](uint64_t o) { return o > offset && o <= offset + 5 * kChunk; }) == 5;
    });
    if (!parked) return Error::msg("the other buffers never went to later chunks");
    return {};
  };
  std::vector<test::Drained> seen(2);
  {
    ChunkPipeline pipe(kTexts);
    ASSERT_TRUE(start(pipe, payload, true, nullptr, &budget).ok());
    std::vector<std::thread> lanes;
    for (auto& s : seen) {
      lanes.emplace_back([&pipe, &s, want = size] {
        CursorStream stream(cursor(pipe));
        s = test::drain(stream, kPipelineBlock, want, test::matches_pattern, std::chrono::steady_clock::now() + 60s);
      });
    }
    for (std::thread& t : lanes) t.join();
    EXPECT_LE(pipe.pool()->made(), 6u);
    Result<std::optional<std::string>> hash = pipe.finish(std::nullopt);
    ASSERT_TRUE(hash.ok()) << hash.error().text();
    EXPECT_EQ(*hash, test::b3_hex(payload->bytes));
  }
  std::map<uint64_t, int> taken;
  for (const test::Drained& s : seen) {
    EXPECT_TRUE(s.finished);
    EXPECT_TRUE(s.bytes_ok);
    EXPECT_FALSE(s.failure) << s.failure->text();
    EXPECT_TRUE(std::is_sorted(s.offsets.begin(), s.offsets.end()));
    for (uint64_t o : s.offsets) ++taken[o];
  }
  ASSERT_EQ(taken.size(), 300u);
  for (const auto& [offset, n] : taken) EXPECT_EQ(n, 1) << "chunk at " << offset;
  EXPECT_LE(budget.peak(), 6 * kChunk);
  EXPECT_EQ(budget.in_use(), 0u) << "the pool outlived the pipeline";
}

// Dropping a started pipeline joins its threads instead of handing them to the
// process registry, even while a lane still holds a stream and the chunk channel is
// full.
TEST(ChunkPipeline, DroppedPipelineJoinsItsThreads) {
  Watchdog dog(60s);
  ASSERT_TRUE(wait_for_no_pipeline_threads());
  auto payload = std::make_shared<MemoryPayload>(200 * kChunk);
  auto pipe = std::make_unique<ChunkPipeline>(kTexts);
  ASSERT_TRUE(start(*pipe, payload).ok());
  std::unique_ptr<ChunkCursor> lane = cursor(*pipe);
  ASSERT_TRUE(payload->wait_for_read_count(kReadsUntilFull));
  // It has taken pieces, so it has named itself.
  EXPECT_EQ(threads_named(kTexts.merge_thread), 1u);
  const std::size_t released = released_thread_count();
  pipe.reset();
  EXPECT_EQ(released_thread_count(), released);
  EXPECT_TRUE(wait_for_no_pipeline_threads());
  // The lane still takes what was queued, then sees the end.
  CursorStream stream(std::move(lane));
  test::Drained seen = test::drain(stream, kPipelineBlock, payload->bytes.size(), test::matches_pattern,
                                   std::chrono::steady_clock::now() + 10s);
  EXPECT_TRUE(seen.finished);
  EXPECT_TRUE(seen.bytes_ok);
  EXPECT_FALSE(seen.offsets.empty());
}

// read_in_hand serves only bytes of the chunk in hand, and of the short last chunk
// only those before the payload's end, never its padding.
TEST(ChunkPipeline, ReadInHandChecksTheChunkBounds) {
  Watchdog dog(60s);
  const uint64_t size = 2 * kChunk + 5;
  auto payload = std::make_shared<MemoryPayload>(size);
  ChunkPipeline pipe(kTexts);
  ASSERT_TRUE(start(pipe, payload).ok());
  CursorStream lane(cursor(pipe));
  std::vector<uint8_t> out(10);
  EXPECT_EQ(lane.read_in_hand(5, out).error().text(), "no chunk in hand for byte 5");

  struct Case {
    uint64_t chunk;  // in hand; rows in chunk order
    uint64_t offset;
    uint64_t n;
    bool ok;
  };
  const uint64_t c = kChunk;
  const std::vector<Case> cases = {
      {0, 0, 10, true},     {0, c - 10, 10, true},   {0, c - 16, 16, true},  {0, c - 9, 10, false},
      {0, c, 0, true},      {0, c + 1, 0, false},    {0, c, 10, false},      {1, c - 16, 16, false},
      {1, c, 16, true},     {2, 2 * c, 5, true},     {2, 2 * c + 1, 4, true}, {2, 2 * c, 6, false},
      {2, 2 * c + 5, 1, false},
  };
  uint64_t in_hand = 0;
  bool taken = false;
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "chunk " << k.chunk << ", read_in_hand(" << k.offset << ", " << k.n << ")");
    while (!taken || in_hand < k.chunk) {
      const NextChunk next = test::next_chunk_polling(lane);
      ASSERT_EQ(next.kind, NextChunk::Kind::Chunk);
      in_hand = next.first_block / CHUNK_BLOCKS;
      taken = true;
      EXPECT_EQ(next.first_block, in_hand * CHUNK_BLOCKS);
      EXPECT_EQ(next.block_count, in_hand < 2 ? CHUNK_BLOCKS : 1u);
    }
    ASSERT_EQ(in_hand, k.chunk);
    std::vector<uint8_t> buf(k.n);
    Status got = lane.read_in_hand(k.offset, buf);
    EXPECT_EQ(got.ok(), k.ok);
    if (k.ok) {
      EXPECT_TRUE(test::matches_pattern(buf, k.offset));
    } else {
      EXPECT_EQ(got.error().text(), "byte " + std::to_string(k.offset) + " is outside the test chunk");
    }
  }
  EXPECT_EQ(test::next_chunk_polling(lane).kind, NextChunk::Kind::Finished);
  Result<std::optional<std::string>> hash = pipe.finish(std::nullopt);
  ASSERT_TRUE(hash.ok()) << hash.error().text();
  EXPECT_EQ(*hash, test::b3_hex(payload->bytes));
}

}  // namespace
}  // namespace tarlume
