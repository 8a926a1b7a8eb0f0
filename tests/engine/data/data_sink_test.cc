#include "engine/data/data_sink.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "base/thread.h"
#include "tests/support/files.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

using namespace std::chrono_literals;

// A write queue that nobody drains: what the lanes see before the writer thread.
struct Queue {
  explicit Queue(uint64_t limit = WRITE_BUFFER_LIMIT, std::chrono::nanoseconds wait = 50ms,
                 std::chrono::nanoseconds idle = WRITE_BUFFER_IDLE)
      : ends(write_queue_new("/in/.a.tarlume-part", {.buffer_wait = wait, .buffer_limit = limit, .buffer_idle = idle})) {}
  // The next queued item, if one is there already.
  std::optional<WriteItem> next() {
    RecvResult<WriteItem> r = ends.queue_rx.try_recv();
    return r.ok() ? std::move(r.value) : std::nullopt;
  }
  WriteQueueEnds ends;
};

std::vector<uint8_t> bytes_of(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

TEST(SinkWriter, GathersContiguousWritesIntoRunsOfAtMostOneMebibyte) {
  Queue q;
  SinkWriter w(q.ends.queue);
  const auto block = bytes_of(1000, 7);
  // 1048 writes fit in 1,048,576 bytes; the 1049th would pass it.
  for (uint64_t i = 0; i < 1048; ++i) ASSERT_TRUE(w.sink_queue_write(i * 1000, block).ok());
  EXPECT_FALSE(q.next()) << "the run is still open";
  ASSERT_TRUE(w.sink_queue_write(1048 * 1000, block).ok());
  const std::optional<WriteItem> full = q.next();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->offset, 0u);
  EXPECT_EQ(full->buffer.size(), 1048000u);
  EXPECT_FALSE(full->end);
  EXPECT_EQ(w.open_runs().first, (ByteRange{1048000, 1000}));
}

TEST(SinkWriter, AWriteBelowRunAGoesToRunB) {
  Queue q;
  SinkWriter w(q.ends.queue);
  ASSERT_TRUE(w.sink_queue_write(10000, bytes_of(100, 1)).ok());
  ASSERT_TRUE(w.sink_queue_write(2000, bytes_of(50, 2)).ok());
  ASSERT_TRUE(w.sink_queue_write(2050, bytes_of(50, 3)).ok());
  ASSERT_TRUE(w.sink_queue_write(10100, bytes_of(100, 4)).ok());
  EXPECT_EQ(w.open_runs(), (std::pair<ByteRange, ByteRange>{{10000, 200}, {2000, 100}}));
  EXPECT_FALSE(q.next());
  // Another resend below A replaces B and queues it.
  ASSERT_TRUE(w.sink_queue_write(500, bytes_of(10, 5)).ok());
  std::optional<WriteItem> b = q.next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->offset, 2000u);
  WriteBuffer want(50, 2);
  want.resize(100, 3);
  EXPECT_EQ(b->buffer, want);
  // A write above A's end replaces A.
  ASSERT_TRUE(w.sink_queue_write(50000, bytes_of(10, 6)).ok());
  std::optional<WriteItem> a = q.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->offset, 10000u);
  ASSERT_TRUE(w.flush().ok());
  std::vector<uint64_t> flushed;
  while (std::optional<WriteItem> item = q.next()) flushed.push_back(item->offset);
  EXPECT_EQ(flushed, (std::vector<uint64_t>{50000, 500}));
  EXPECT_EQ(w.open_runs(), (std::pair<ByteRange, ByteRange>{{0, 0}, {0, 0}}));
}

TEST(SinkWriter, AWriteLargerThanARunIsARunOfItsOwn) {
  Queue q;
  SinkWriter w(q.ends.queue);
  ASSERT_TRUE(w.sink_queue_write(0, bytes_of(3 * 1'048'576 + 5, 9)).ok());
  EXPECT_EQ(w.open_runs().first, (ByteRange{0, 3 * 1'048'576 + 5}));
  ASSERT_TRUE(w.sink_queue_write(3 * 1'048'576 + 5, bytes_of(1, 9)).ok());
  ASSERT_TRUE(q.next()) << "a run already past the limit takes no more";
  ASSERT_TRUE(w.sink_queue_write(99, {}).ok());
  EXPECT_EQ(w.open_runs().first, (ByteRange{3 * 1'048'576 + 5, 1})) << "an empty write changes nothing";
}

TEST(SinkWriter, RecycledBuffersAreTakenBeforeNewOnesAreMade) {
  Queue q(4);
  SinkWriter w(q.ends.queue);
  for (uint64_t i = 0; i < 1000; ++i) {
    // Every write starts a new run (a gap before it), the way shuffled blocks arrive.
    ASSERT_TRUE(w.sink_queue_write(i * 2000, bytes_of(1000, 1)).ok());
    while (std::optional<WriteItem> item = q.next()) {
      item->buffer.clear();
      (void)q.ends.free_tx.send(std::move(item->buffer));
    }
  }
  EXPECT_LE(q.ends.queue->buffers_made.load(), 2u);
}

TEST(SinkWriter, WaitsForAFreeBufferThenGivesUp) {
  Queue q(3, 300ms);
  SinkWriter w(q.ends.queue);
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(w.sink_queue_write(i * 10, bytes_of(1, 1)).ok());
  const auto before = std::chrono::steady_clock::now();
  const Status stalled = w.sink_queue_write(1000, bytes_of(1, 1));
  ASSERT_FALSE(stalled.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  EXPECT_EQ(stalled.error().text(), "the disk did not accept data for 30 s");
  EXPECT_EQ(q.ends.queue->buffers_made.load(), 3u);

  // The sink stays usable: once the writer hands a buffer back, the next run gets it.
  std::optional<WriteItem> done = q.next();
  ASSERT_TRUE(done);
  done->buffer.clear();
  (void)q.ends.free_tx.send(std::move(done->buffer));
  EXPECT_TRUE(w.sink_queue_write(1000, bytes_of(1, 1)).ok());
}

TEST(SinkWriter, GivesUpAtOnceWithNoThreadLeftToHandBuffersBack) {
  // A wait of a day would hold the test far past any time limit, so passing means it
  // did not wait.
  Queue q(3, std::chrono::hours(24));
  SinkWriter w(q.ends.queue);
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(w.sink_queue_write(i * 10, bytes_of(1, 1)).ok());
  { Sender<WriteBuffer> gone = std::move(q.ends.free_tx); }
  const Status stalled = w.sink_queue_write(5000, bytes_of(1, 1));
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().text(), "the disk did not accept data for 30 s");
}

TEST(SinkWriter, ReportsAStoredFailureAndAStoppedWriter) {
  Queue q;
  SinkWriter w(q.ends.queue);
  ASSERT_TRUE(w.sink_queue_write(0, bytes_of(10, 1)).ok());
  q.ends.queue->first_failure.record(Error::os(ENOSPC).context("write failed at byte 4096"));
  EXPECT_TRUE(w.sink_queue_write(10, bytes_of(10, 1)).ok()) << "appending to an open run still works";
  const Status failed = w.sink_queue_write(5000, bytes_of(10, 1));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "/in/.a.tarlume-part: write failed at byte 4096: No space left on device");
  EXPECT_EQ(failed.error().os_code(), ENOSPC) << "the root fault crosses from the writer's thread";

  Queue gone;
  SinkWriter w2(gone.ends.queue);
  ASSERT_TRUE(w2.sink_queue_write(0, bytes_of(10, 1)).ok());
  { Receiver<WriteItem> writer_ended = std::move(gone.ends.queue_rx); }
  const Status stopped = w2.flush();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().text(), "writer stopped");
}

// Buffers made by `q` and handed back as a writer would, so that they wait in its free
// channel when it ends.
void make_buffers(Queue& q, size_t n) {
  std::vector<WriteBuffer> made;
  for (size_t i = 0; i < n; ++i) {
    Result<WriteBuffer> b = q.ends.queue->take_buffer();
    ASSERT_TRUE(b.ok()) << b.error().text();
    made.push_back(std::move(b).value());
  }
  for (WriteBuffer& b : made) ASSERT_TRUE(q.ends.free_tx.send(std::move(b)).ok());
}

class WriteBufferStash : public ::testing::Test {
 protected:
  void SetUp() override {
    // Queues of earlier tests may still be open in threads they let go.
    (void)join_released_threads();
    (void)release_write_buffers();
  }
  void TearDown() override { (void)release_write_buffers(); }
};

TEST_F(WriteBufferStash, AQueueThatEndsLeavesItsBuffersToTheNextOne) {
  { Queue first(WRITE_BUFFER_LIMIT, 50ms, std::chrono::hours(1)); make_buffers(first, 3); }
  EXPECT_EQ(write_buffers_kept(), 3u);
  Queue next(WRITE_BUFFER_LIMIT, 50ms, std::chrono::hours(1));
  Result<WriteBuffer> taken = next.ends.queue->take_buffer();
  ASSERT_TRUE(taken.ok());
  EXPECT_GE(taken->capacity(), RUN_MAX_BYTES);
  EXPECT_EQ(write_buffers_kept(), 2u) << "a kept buffer, not a fresh one";
  EXPECT_EQ(release_write_buffers(), 2u);
  EXPECT_EQ(write_buffers_kept(), 0u);
  EXPECT_EQ(release_write_buffers(), 0u);
}

// A release at the end of a transfer leaves the stash's thread nothing to wait for; it
// must end then, not an idle time later, or every transfer leaves a thread behind.
TEST_F(WriteBufferStash, AReleaseEndsTheThreadThatWaitedForTheIdleTime) {
  { Queue q(WRITE_BUFFER_LIMIT, 50ms, std::chrono::hours(1)); make_buffers(q, 2); }
  ASSERT_TRUE(test::wait_until([] { return test::threads_named({"tarlume-stash"}) == 1; }));
  EXPECT_EQ(release_write_buffers(), 2u);
  EXPECT_TRUE(test::no_threads_named({"tarlume-stash"}));
}

TEST_F(WriteBufferStash, GivesTheBuffersBackOnceTheLastQueueHasEndedForItsIdleTime) {
  std::optional<Queue> open(std::in_place, WRITE_BUFFER_LIMIT, 50ms, std::chrono::hours(1));
  { Queue short_lived(WRITE_BUFFER_LIMIT, 50ms, 0ns); make_buffers(short_lived, 2); }
  EXPECT_EQ(write_buffers_kept(), 2u) << "another queue is open: nothing is given back";
  open.reset();
  EXPECT_EQ(write_buffers_kept(), 2u) << "the last queue to end keeps them for an hour";
  // A queue opened and ended again moves the release to its own idle time: now.
  { Queue last(WRITE_BUFFER_LIMIT, 50ms, 0ns); }
  EXPECT_TRUE(test::wait_until([] { return write_buffers_kept() == 0; })) << "the stash thread gave them back";
}

}  // namespace
}  // namespace tarlume
