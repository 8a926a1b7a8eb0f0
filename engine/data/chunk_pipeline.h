// Reads a payload in chunks on four reader threads and hands the chunks on in order,
// hashing them on the way: the machinery shared by the file and tree sources.
//
// Readers claim chunk indices from one atomic counter, read each chunk into a pool
// buffer through the source's positioned reader and send it to the merge thread,
// which restores payload order, feeds a BLAKE3 hasher and puts the chunks that the
// receiver does not hold on the chunk channel. Lanes take chunks from there through
// a ChunkCursor and give the buffers back through the recycle channel; the source
// itself serves read_at from the same channel.
//
//   readers (4) --piece channel (8)--> merge --chunk channel (32)--> cursors, read_at
//        ^                                |                              |
//        +------- BufferPool <-- recycle channel (unbounded) <-----------+
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "base/thread.h"
#include "engine/data/buffer_pool.h"
#include "engine/data/data_source.h"

namespace tarlume {

// Capacities of the piece and chunk channels: a few chunks of slack per reader, and
// enough chunks queued for every lane of a fast sender to find one ready.
inline constexpr std::size_t kSourcePieceSlots = 8;
inline constexpr std::size_t kSourceChunkSlots = 32;

// Item of the chunk channel: a chunk, or the read failure in its place.
using ChunkItem = Result<SourceChunk>;

// The texts and thread names by which one kind of source differs from another.
struct SourceTexts {
  std::string_view reader_thread;    // "tarlume-read"
  std::string_view merge_thread;     // "tarlume-merge"
  std::string_view read_failed;      // phrase before a chunk's offset: "read failed at byte "
  std::string_view not_started;      // read_at and chunk_stream before start or after finish
  std::string_view ended_early;      // read_at: the channel closed before the bytes came
  std::string_view outside_in_hand;  // after "byte <offset>" in read_in_hand
  std::string_view merge_failed;     // finish: the merge thread ended abnormally
  std::string_view not_read_to_end;  // finish: the hash was asked for before the end
};

// The held ranges of a source: absent until a non-empty list is given. Shared by the
// source (which replaces the list) and its readers (one look per chunk). Thread-safe;
// the lock is held for a copy or one binary search, never for I/O.
class SourceHeldRanges {
 public:
  // Replaces the list with a copy of `ranges` (sorted, disjoint); an empty list
  // changes nothing. Cannot fail; any thread.
  void replace(std::span<const ByteRange> ranges);
  // True when one range contains all of [offset, offset + length). Any thread.
  bool holds(uint64_t offset, uint64_t length) const;

 private:
  mutable std::mutex mu_;
  std::vector<ByteRange> ranges_;  // empty: absent
};

// Reads exactly out.size() bytes of the payload at `offset`; anything less is a
// failure (its cause goes under the source's read_failed phrase).
using ChunkReader = std::function<Status(uint64_t offset, std::span<uint8_t> out)>;

// What start needs to know of the payload.
struct ChunkPipelineRequest {
  uint64_t size = 0;        // payload bytes; nothing beyond is read
  uint64_t block_size = 0;  // the sender's block, at least 1
  // Held chunks are read and hashed too. When false, a held chunk costs only a
  // message, and the hash is given up from the first held chunk on.
  bool read_held = true;
  std::shared_ptr<const SourceHeldRanges> held;
  // Called once on each reader thread: a reader may keep state of its own (open
  // files) that no other thread touches.
  std::function<ChunkReader()> make_reader;
  // Budget of the pool, and where its buffers come from and go when it ends; tests
  // give their own.
  BufferBudget* budget = &BufferBudget::process();
  ChunkBufferStash* stash = &ChunkBufferStash::process();
};

// The ends a new stream takes chunks through.
struct ChunkCursorEnds {
  Receiver<ChunkItem> chunks;
  Sender<ChunkBuffer> recycle;
  uint64_t block_size = 0;
};

// One lane's view of the chunk channel: the chunk in hand and the next one. Gives the
// chunk in hand back when destroyed. Used by one lane thread.
class ChunkCursor {
 public:
  explicit ChunkCursor(ChunkCursorEnds ends) : ends_(std::move(ends)) {}
  ChunkCursor(const ChunkCursor&) = delete;
  ChunkCursor& operator=(const ChunkCursor&) = delete;
  ~ChunkCursor() { give_back(); }

  // As ChunkStream::next_chunk: gives the chunk in hand back, then takes the next
  // item without waiting. Failed once with a read failure; Finished from the moment
  // the channel is closed and empty.
  NextChunk next_chunk();

  // Copies the bytes at `offset` from the chunk in hand. Fails with "no chunk in hand
  // for byte <offset>", or "byte <offset>" followed by `outside` when the bytes are
  // not all inside the chunk.
  Status read_in_hand(uint64_t offset, std::span<uint8_t> out, std::string_view outside) const;

 private:
  void give_back();

  ChunkCursorEnds ends_;
  std::optional<SourceChunk> in_hand_;
  bool finished_ = false;
};

// The pipeline of one source, from start to finish. Not started when made. Owns its
// readers and merge thread: once the pool is stopped and the source's channel ends are
// released they end within one chunk read and one look at the stop flag (every 20 ms),
// so finish and the destructor join them. Used from one thread at a time (the
// sender's); the streams it hands out are independent.
class ChunkPipeline {
 public:
  // `texts` must outlive the pipeline (they are constants of the source).
  explicit ChunkPipeline(const SourceTexts& texts) : texts_(texts) {}
  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;
  // Stops the pool and joins the threads, as finish does, dropping the answer.
  ~ChunkPipeline();

  // Starts the readers and the merge thread. Fails with the operating system's error
  // when a thread cannot be started; the threads started before are stopped and
  // joined first. Once; from the source's thread.
  Status start(ChunkPipelineRequest request);

  // As DataSource::read_at. Fails with the read failure carried by the channel,
  // texts.not_started when not started (or finished) and the bytes are not in hand,
  // texts.ended_early when the channel closed before the bytes came.
  Result<ReadAtStatus> read_at(uint64_t offset, std::span<uint8_t> out);

  // New ends of both channels for one more stream; none before start or after finish.
  std::optional<ChunkCursorEnds> cursor_ends() const;

  // Releases the source's channel ends, stops the pool and joins the merge thread and
  // the readers. Answers the lower-case hexadecimal BLAKE3 of the payload when every chunk
  // passed through with the hasher running; `known` when hashing was given up for a
  // held chunk that was not read; none when never started, when finished before, and
  // after a read failure (which went to a stream or read_at in place of its chunk).
  // Fails with texts.not_read_to_end when it came before every chunk had passed the
  // merge thread, and with texts.merge_failed when that thread ended abnormally.
  // From the source's thread.
  Result<std::optional<std::string>> finish(const std::optional<std::string>& known);

  // The pool of the started pipeline (null before start and after finish), for its
  // counters.
  const BufferPool* pool() const { return pool_.get(); }

  const SourceTexts& texts() const { return texts_; }

  // How the merge thread ended; public for the thread's body.
  enum class MergeStop {
    AllPassed,   // every chunk passed
    ReadFailed,  // stopped at a read failure, handed on as an error item
    // Stopped before the end: the readers were stopped, or a chunk could not be
    // handed on because the pool was stopped or no end of the chunk channel was left
    // (which happens only once finish has released the source's own end).
    CutShort,
  };
  struct MergeEnd {
    MergeStop stop = MergeStop::AllPassed;
    bool hash_skipped = false;
    std::optional<std::array<uint8_t, 32>> digest;  // AllPassed with the hasher running
  };

 private:
  // Releases the source's ends, stops the pool and joins every thread; answers how the
  // merge thread ended, none when it was not running.
  std::optional<Result<MergeEnd>> stop_and_join();

  const SourceTexts& texts_;
  bool started_ = false;
  uint64_t block_size_ = 0;
  std::optional<Receiver<ChunkItem>> chunks_rx_;
  std::optional<Sender<ChunkBuffer>> recycle_tx_;
  std::optional<SourceChunk> in_hand_;  // the chunk read_at took last
  std::shared_ptr<BufferPool> pool_;
  // Set by finish: the merge thread hands on no more chunks, but goes on through the
  // held ones.
  std::shared_ptr<std::atomic<bool>> finishing_;
  std::optional<Thread<MergeEnd>> merger_;
  ThreadGroup<void> readers_;
};

// A lane's stream of a PipelineSource: the chunk channel through a cursor. Only
// read_from_disk is the source's own. Used by the lane that owns it.
class PipelineChunkStream : public ChunkStream {
 public:
  NextChunk next_chunk() final { return cursor_.next_chunk(); }
  // Fails with "no chunk in hand for byte <offset>", or "byte <offset>" followed by
  // the source's outside_in_hand text.
  Status read_in_hand(uint64_t offset, std::span<uint8_t> out) const final;

 protected:
  // `outside` must outlive the stream (a constant of the source).
  PipelineChunkStream(ChunkCursorEnds ends, std::string_view outside)
      : cursor_(std::move(ends)), outside_(outside) {}

 private:
  ChunkCursor cursor_;
  std::string_view outside_;
};

// A source whose chunks come from its own ChunkPipeline: all of DataSource that the
// file and the tree source share, the pipeline's texts telling them apart. The payload
// size is fixed when made; held chunks are read only while no hash is known, since
// then the hash is computed over every byte. Used as DataSource says.
class PipelineSource : public DataSource {
 public:
  PipelineSource(const PipelineSource&) = delete;
  PipelineSource& operator=(const PipelineSource&) = delete;
  // Stops the pipeline and joins its threads (see ~ChunkPipeline).
  ~PipelineSource() override = default;

  std::optional<uint64_t> size() const final { return size_; }
  // Fails with the system's error when a thread cannot be started.
  Status start(uint64_t block_size) final;
  // Chunks claimed by the readers after this call are checked against the new list.
  void skip_ranges(std::span<const ByteRange> ranges) final;
  // Fails with a chunk's read failure, texts.not_started or texts.ended_early.
  Result<ReadAtStatus> read_at(uint64_t offset, std::span<uint8_t> out) final;
  // A new stream from make_stream. Fails with texts.not_started.
  Result<std::unique_ptr<ChunkStream>> chunk_stream() final;
  uint64_t end_blocks() const final { return 0; }
  // As ChunkPipeline::finish with the known hash: fails with texts.not_read_to_end
  // and texts.merge_failed.
  Result<std::optional<std::string>> finish() final;

  // The pipeline's pool while started (null before start and after finish), for its
  // counters.
  const BufferPool* buffer_pool() const { return pipeline_.pool(); }

 protected:
  // `texts` must outlive the source. `known` is the payload's hash when the caller
  // already holds it: held chunks are then not read, and finish answers it when it
  // cannot compute one.
  PipelineSource(const SourceTexts& texts, uint64_t size, std::optional<std::string> known);

  // The hash given when made, if any.
  const std::optional<std::string>& known_hash() const { return known_; }

  // The reader maker that start hands the pipeline. It must own what it reads through,
  // never refer to the source: reader threads may call it while the source is being
  // destroyed, before its pipeline joins them.
  virtual std::function<ChunkReader()> reader_maker() const = 0;
  // A lane's stream over new ends of the chunk channel.
  virtual std::unique_ptr<ChunkStream> make_stream(ChunkCursorEnds ends) const = 0;

 private:
  const uint64_t size_;
  const std::optional<std::string> known_;
  const std::shared_ptr<SourceHeldRanges> held_ranges_;
  ChunkPipeline pipeline_;
};

}  // namespace tarlume
