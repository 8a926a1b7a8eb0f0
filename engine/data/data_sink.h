// Takes the received bytes of one offer from many lanes at once and hands them to the
// sink's writer thread in large runs: the DataSink interface, the lanes' SinkWriter, the
// WriteQueue with its recycled write buffers, and the HeldMap of what the part holds.
//
// A lane writes single blocks; its SinkWriter gathers contiguous blocks into runs of up
// to RUN_MAX_BYTES in two open slots and queues each full run for the one writer
// thread, so the disk sees big positioned writes and the lanes never touch the file.
// Write buffers go round (writer or hash threads -> free channel -> SinkWriter) and at
// most buffer_limit of them are ever made per queue, which bounds memory in flight.
//
// A queue that ends leaves its buffers (at most WRITE_BUFFER_LIMIT) to the next queue of
// the process: the first fill of fresh memory costs about 4 ms per MiB, which made a
// new sink 8-16x slower than a plain pwrite loop, and a worker that retries or receives
// files back to back would pay it for every sink. They are given back to the system
// once no queue has been open for the last queue's buffer_idle (WRITE_BUFFER_IDLE, by
// one short-lived "tarlume-stash" thread that the stash owns and joins), or at once by
// release_write_buffers when a transfer ends. So a long-lived process holds them only
// between sinks that follow each other closely.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/first_failure.h"
#include "base/result.h"
#include "engine/disk/held_ranges.h"
#include "engine/sys/huge_pages.h"
#include "engine/treehash/treehash.h"

namespace tarlume {

// Size of a new write buffer; a run grows only while it stays within it: 1 MiB.
inline constexpr uint64_t RUN_MAX_BYTES = 1'048'576;
// Write buffers made at most per WriteQueue (264 MiB in flight).
inline constexpr uint64_t WRITE_BUFFER_LIMIT = 264;
// Longest wait for a free write buffer.
inline constexpr std::chrono::nanoseconds BUFFER_WAIT = std::chrono::seconds(30);
// How long the write buffers outlive the last open queue of the process: 10 s, well
// above the gap between the sinks of one transfer, and short beside a window's life.
inline constexpr std::chrono::nanoseconds WRITE_BUFFER_IDLE = std::chrono::seconds(10);

// In huge pages, since every sink makes up to 264 MiB of them fresh.
using WriteBuffer = HugeBytes;

// An item of the write queue (and of a sink's hash queue): a run of bytes at `offset`,
// or the end marker that tells the writer thread no more data comes.
struct WriteItem {
  WriteBuffer buffer;
  uint64_t offset = 0;
  bool end = false;
};

// Limits of one WriteQueue; the defaults are the product's.
struct WriteQueueOptions {
  // Longest wait of a lane for a free write buffer.
  std::chrono::nanoseconds buffer_wait = BUFFER_WAIT;
  // Write buffers made at most.
  uint64_t buffer_limit = WRITE_BUFFER_LIMIT;
  // How long the buffers left to the process outlive this queue when it is the last
  // one open.
  std::chrono::nanoseconds buffer_idle = WRITE_BUFFER_IDLE;
};

// What a sink, its SinkWriters and its writer thread share.
struct WriteQueue {
  WriteQueue(Sender<WriteItem> queue, Receiver<WriteBuffer> free, std::filesystem::path part,
             const WriteQueueOptions& options);
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;
  // Hands the buffers waiting in the free channel to the next queue of the process.
  ~WriteQueue();

  // Runs and the end marker go to the writer thread.
  Sender<WriteItem> queue_tx;
  // Emptied buffers (length 0, capacity kept) come back from the writer or hash threads.
  Receiver<WriteBuffer> free_rx;
  std::filesystem::path part_path;
  // Write buffers made so far, 0..buffer_limit; never decreases.
  std::atomic<uint64_t> buffers_made{0};
  const uint64_t buffer_limit;
  const std::chrono::nanoseconds buffer_wait;
  const std::chrono::nanoseconds buffer_idle;

  // The first failure of a background thread (the writer, a hash or helper thread),
  // with its chain and root fault, which every later write and the finish answer; and
  // the stop flag of the sink's threads, which that failure raises, and the sink's
  // drop too. Any thread.
  FirstFailure first_failure;
  // `cause` under the part path as text: how the sink reports a background failure
  // ("<part>: <cause>"). Any thread.
  Error failure(Error cause) const;
  // A buffer for a new run: a recycled one if one waits, else a new one while fewer
  // than buffer_limit were made, else the next recycled one within buffer_wait.
  // Fails with "the disk did not accept data for 30 s" (at once when no sending end of
  // the free-buffer channel is left). Any thread.
  Result<WriteBuffer> take_buffer();
};

// A new WriteQueue and the ends that stay with the writer thread: the receiving end of
// the write queue and the sending end of the free-buffer channel (copies of it go to
// the hash threads). Cannot fail; any thread.
struct WriteQueueEnds {
  std::shared_ptr<WriteQueue> queue;
  Receiver<WriteItem> queue_rx;
  Sender<WriteBuffer> free_tx;
};
WriteQueueEnds write_queue_new(std::filesystem::path part_path, const WriteQueueOptions& options = {});

// Gives the write buffers kept for the next queue back to the system now and answers
// how many there were; buffers of queues still open come to the stash as usual when
// they end. The session or worker calls it when a transfer ends. Cannot fail; any
// thread.
size_t release_write_buffers();

// Write buffers kept for the next queue, 0..WRITE_BUFFER_LIMIT. Cannot fail; any
// thread (tests).
size_t write_buffers_kept();

// Contiguous bytes gathered for one positioned write.
struct OpenRun {
  WriteBuffer buffer;
  uint64_t offset = 0;
  uint64_t end() const { return offset + buffer.size(); }
};

// What one receiving lane writes through. Two open runs (A and B) let one lane extend
// two interleaved sequences at once, such as fresh blocks and retransmissions below
// them. One thread at a time; dropping it flushes it and drops any failure.
class SinkWriter {
 public:
  explicit SinkWriter(std::shared_ptr<WriteQueue> queue) : queue_(std::move(queue)) {}
  SinkWriter(const SinkWriter&) = delete;
  SinkWriter& operator=(const SinkWriter&) = delete;
  ~SinkWriter();

  // Appends `bytes` for `offset` to run A or B when it continues one within
  // RUN_MAX_BYTES; otherwise starts a new run in a fresh buffer, which replaces run B
  // when `offset` lies below run A's end and run A otherwise, and queues the run it
  // replaced. An empty write does nothing. Allocates nothing once the buffers are made.
  // Fails with the part path, ": " and the stored failure of a background thread,
  // with "writer stopped" when the writer is gone without one, or with take_buffer's
  // failure. The lane's thread.
  Status sink_queue_write(uint64_t offset, std::span<const uint8_t> bytes);

  // Queues run A, then run B. Fails as sink_queue_write does when the writer is gone
  // (the other run is then dropped). The lane's thread.
  Status flush();

  // Test view of the open runs: {offset, length} of A and B, length 0 for an empty
  // slot. The lane's thread.
  std::pair<ByteRange, ByteRange> open_runs() const;

 private:
  Status hand_over(OpenRun run);

  std::optional<OpenRun> a_;
  std::optional<OpenRun> b_;
  std::shared_ptr<WriteQueue> queue_;
};

// What finish's result comes to: the whole-file BLAKE3 as 64 lower-case hexadecimal
// characters, none when nothing was checked, or the failure.
using FinishResult = Result<std::optional<std::string>>;

// The receiving side of one offer: what the receiver lanes and the stream receiver
// write into, from several threads. The operations keep this order in every sink.
// Dropping the sink ends it: it keeps the part file with a fresh resume record for the
// next attempt, or removes them (see each sink).
class DataSink {
 public:
  virtual ~DataSink() = default;

  // 0. Writes through the sink's own writer. Fails as SinkWriter::sink_queue_write, or
  // with the part path and ": written after the finish began". The receive loop.
  virtual Status write_at(uint64_t offset, std::span<const uint8_t> bytes) = 0;
  // 1. A new writer for one lane, both runs empty. Cannot fail; the receive loop.
  virtual std::unique_ptr<SinkWriter> writer() = 0;
  // 2. Bytes in the part file so far, or promised to it by a copy from an older local
  // copy: those held or promised at open plus those written since (bytes written twice
  // count twice). Cannot fail; any thread.
  virtual uint64_t held_bytes() const = 0;
  // 3. The counter behind held_bytes, for lanes to read without calling the sink.
  // Cannot fail; the receive loop.
  virtual std::shared_ptr<const std::atomic<uint64_t>> held_counter() const = 0;
  // 4. The ranges present from the start, for the sender to skip. Cannot fail; the
  // receive loop.
  virtual std::vector<ByteRange> have_ranges() const = 0;
  // 5. Records [start, end) as present because something else wrote it. Cannot fail;
  // the receive loop.
  virtual void mark_held(uint64_t start, uint64_t end) = 0;
  // 5a. Takes subtrees of bytes that something else wrote (made by treehash_add with
  // the payload's size), so that the check joins them instead of reading those bytes
  // back; a sink that does not verify drops them. Cannot fail; the receive loop,
  // before finish.
  virtual void add_hashed(std::span<const TreeHashPiece> /*pieces*/) {}
  // 6. Bytes the held ranges cover. Cannot fail; the receive loop.
  virtual uint64_t held_total() const = 0;
  // 7. Bytes held from offset 0 without a gap. Cannot fail; the receive loop.
  virtual uint64_t held_prefix() const = 0;
  // 8. Saves the resume record when the save interval has passed since the last save
  // (`now_ns` on the monotonic clock) and saving is on; a failed save is dropped. The
  // receive loop.
  virtual void maybe_save_resume(uint64_t now_ns) = 0;
  // 9. No more resume records, and the drop removes the part file and its side files.
  // Cannot fail; the receive loop.
  virtual void stop_saving() = 0;
  // 10. Bytes hashed so far when the sink verifies, else none. Cannot fail; the
  // receive loop.
  virtual std::optional<uint64_t> check_progress() const = 0;
  // 11. Ends writing and starts the finish work, without waiting for it. The receive
  // loop.
  virtual Status finish(bool verify, bool fsync) = 0;
  // 12. The finish result once it is ready, else none; never waits. The receive loop.
  virtual std::optional<FinishResult> poll_finish() = 0;
  // 13. Puts the received file in place with `mode & 0777` when a mode is given; a
  // second call does nothing. The receive loop.
  virtual Status commit(std::optional<uint32_t> mode) = 0;
  // 14. The target path as text (invalid UTF-8 as U+FFFD). Cannot fail; any thread.
  virtual std::string path_text() const = 0;
};

}  // namespace tarlume
