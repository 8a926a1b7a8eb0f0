#include "engine/data/chunk_pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <utility>

#include "base/fatal.h"
#include "blake3.h"
#include "proto/hex.h"

namespace tarlume {
namespace {

// How often a merge thread blocked on a full chunk channel looks at the pool's stop
// flag: a finish or drop while lanes still hold streams must not wait for them.
constexpr auto kStopCheck = std::chrono::milliseconds(20);
// Pieces that may arrive ahead of the one the merge thread waits for, before its
// queue of early pieces has to grow (it then keeps its size).
constexpr std::size_t kEarlyReserve = 64;

// Reader -> merge thread. A held chunk that was not read comes with an empty buffer
// and length 0.
struct ReadPiece {
  uint64_t index = 0;
  bool held = false;
  ChunkBuffer buffer;
  std::optional<Error> error;  // in place of the bytes
  uint64_t offset = 0;
  uint64_t length = 0;
};

// What the readers of one pipeline share.
struct ReaderShared {
  std::shared_ptr<BufferPool> pool;
  std::shared_ptr<const SourceHeldRanges> held;
  std::atomic<uint64_t> next{0};  // the index of the next chunk to claim
  uint64_t count = 0;             // chunks in the payload
  uint64_t chunk_size = 0;
  uint64_t size = 0;
  bool read_held = true;
  std::string read_failed;
};

bool covers(const SourceChunk& chunk, uint64_t offset, uint64_t n) {
  return offset >= chunk.offset && offset - chunk.offset <= chunk.length &&
         n <= chunk.length - (offset - chunk.offset);
}

void copy_out(const SourceChunk& chunk, uint64_t offset, std::span<uint8_t> out) {
  if (!out.empty()) std::memcpy(out.data(), chunk.buffer.data() + (offset - chunk.offset), out.size());
}

void read_loop(Sender<ReadPiece> pieces, const std::shared_ptr<ReaderShared>& shared,
               const ChunkReader& read) {
  ReaderShared& s = *shared;
  // A reader claims a chunk only while it holds a buffer, so the lowest chunk not yet
  // merged always has one: with every other buffer parked among the merge thread's
  // early pieces, the pipeline still moves.
  std::optional<ChunkBuffer> buffer;
  for (;;) {
    if (!buffer) {
      // Nothing left to claim: spare the pool a buffer made only to be given up.
      if (s.next.load(std::memory_order_relaxed) >= s.count) return;
      buffer = s.pool->get();
      if (!buffer) return;
    }
    const uint64_t k = s.next.fetch_add(1, std::memory_order_relaxed);
    if (k >= s.count) {
      s.pool->give_up(std::move(*buffer));
      return;
    }
    const uint64_t offset = k * s.chunk_size;
    const uint64_t length = std::min(s.chunk_size, s.size - offset);
    ReadPiece piece{k, s.held->holds(offset, length), {}, std::nullopt, offset, 0};
    // A held chunk that is not read keeps the buffer for the next claim: it costs
    // only its message.
    if (!piece.held || s.read_held) {
      if (buffer->size() < s.chunk_size) zero_grow(*buffer, s.chunk_size);
      Status got = read(offset, std::span<uint8_t>(*buffer).first(length));
      if (got.ok()) {
        piece.buffer = std::move(*buffer);
        buffer.reset();
        piece.length = length;
      } else {
        // The reader goes on with later chunks (and the same buffer); the merge
        // thread stops at this one.
        piece.error = std::move(got).error().context(s.read_failed + std::to_string(offset));
      }
    }
    SendResult<ReadPiece> sent = pieces.send(std::move(piece));
    if (!sent.ok()) {
      if (!sent.value->buffer.empty()) s.pool->give_up(std::move(sent.value->buffer));
      if (buffer) s.pool->give_up(std::move(*buffer));
      return;
    }
  }
}

// Puts one item on the chunk channel, waiting while it is full. False when no
// receiving end is left, or when the pool is stopped, before or meanwhile: lanes that
// go on taking chunks after a finish or a drop must not keep the pipeline running
// while its owner waits to join it.
// Once finishing, a chunk the sender has since declared held needs no taker: true, and
// it is dropped.
bool hand_on(const Sender<ChunkItem>& chunks, ChunkItem item, const BufferPool& pool,
             const std::atomic<bool>& finishing, const std::function<bool()>& now_held) {
  while (!pool.stopped()) {
    if (finishing.load(std::memory_order_acquire)) return now_held();
    SendResult<ChunkItem> sent = chunks.send_for(std::move(item), kStopCheck);
    if (sent.ok()) return true;
    if (sent.status == SendStatus::Disconnected) return false;
    item = std::move(*sent.value);
  }
  return false;
}

using MergeStop = ChunkPipeline::MergeStop;
using MergeEnd = ChunkPipeline::MergeEnd;

MergeEnd merge_loop(Receiver<ReadPiece> pieces, Sender<ChunkItem> chunks, Sender<ChunkBuffer> recycle,
                    std::shared_ptr<const BufferPool> pool, std::shared_ptr<const std::atomic<bool>> finishing,
                    std::shared_ptr<const SourceHeldRanges> held, uint64_t count) {
  const auto never = [] { return false; };
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  bool hashing = true;
  MergeEnd end;
  uint64_t next = 0;
  // Pieces that came before their turn, as a heap with the lowest index on top.
  std::vector<ReadPiece> early;
  early.reserve(kEarlyReserve);
  const auto later = [](const ReadPiece& a, const ReadPiece& b) { return a.index > b.index; };

  while (std::optional<ReadPiece> got = pieces.recv()) {
    early.push_back(std::move(*got));
    std::push_heap(early.begin(), early.end(), later);
    while (!early.empty() && early.front().index == next) {
      std::pop_heap(early.begin(), early.end(), later);
      ReadPiece piece = std::move(early.back());
      early.pop_back();
      if (piece.error) {
        static_cast<void>(hand_on(chunks, std::move(*piece.error), *pool, *finishing, never));
        end.stop = MergeStop::ReadFailed;
        return end;
      }
      ++next;
      if (piece.buffer.empty()) {
        // A held chunk that was not read: the hash of the whole payload can no
        // longer be computed here, so it is given up for good.
        hashing = false;
        end.hash_skipped = true;
        continue;
      }
      if (hashing) blake3_hasher_update(&hasher, piece.buffer.data(), piece.length);
      // Read before the sender knew it was held (the held list comes after the start):
      // nobody will take it.
      const auto now_held = [&] { return held->holds(piece.offset, piece.length); };
      if (piece.held || now_held()) {
        static_cast<void>(recycle.send(std::move(piece.buffer)));
        continue;
      }
      if (!hand_on(chunks, SourceChunk{std::move(piece.buffer), piece.offset, piece.length}, *pool, *finishing,
                   now_held)) {
        end.stop = MergeStop::CutShort;
        return end;
      }
    }
  }
  // The piece channel closes when the last reader has ended. Readers that were
  // stopped early (a finish or a drop before the end) leave chunks unclaimed, and a
  // digest of the chunks up to here would be the hash of a prefix passed off as the
  // payload's: only a merge that passed every chunk may answer a digest.
  if (next < count) {
    end.stop = MergeStop::CutShort;
    return end;
  }
  if (hashing) {
    std::array<uint8_t, 32> digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    end.digest = digest;
  }
  return end;
}

}  // namespace

void SourceHeldRanges::replace(std::span<const ByteRange> ranges) {
  if (ranges.empty()) return;
  std::vector<ByteRange> copy(ranges.begin(), ranges.end());
  std::lock_guard lock(mu_);
  ranges_.swap(copy);
}

bool SourceHeldRanges::holds(uint64_t offset, uint64_t length) const {
  std::lock_guard lock(mu_);
  // The first range whose end is above offset is the only one that can contain it.
  const auto it = std::upper_bound(ranges_.begin(), ranges_.end(), offset,
                                   [](uint64_t at, const ByteRange& r) { return at < r.second; });
  return it != ranges_.end() && it->first <= offset && it->second - offset >= length;
}

NextChunk ChunkCursor::next_chunk() {
  if (finished_) return NextChunk::finished();
  give_back();
  RecvResult<ChunkItem> item = ends_.chunks.try_recv();
  if (item.status == RecvStatus::Closed) {
    finished_ = true;
    return NextChunk::finished();
  }
  if (!item.ok()) return NextChunk::not_ready();
  ChunkItem& got = *item.value;
  if (!got.ok()) return NextChunk::failed(std::move(got).error());
  in_hand_ = std::move(got).value();
  return NextChunk::of(*in_hand_, ends_.block_size);
}

Status ChunkCursor::read_in_hand(uint64_t offset, std::span<uint8_t> out, std::string_view outside) const {
  if (!in_hand_) return Error::msg("no chunk in hand for byte " + std::to_string(offset));
  if (!covers(*in_hand_, offset, out.size())) {
    return Error::msg("byte " + std::to_string(offset) + std::string(outside));
  }
  copy_out(*in_hand_, offset, out);
  return {};
}

void ChunkCursor::give_back() {
  if (!in_hand_) return;
  // Unbounded, so this never waits; with the pool gone the buffer is freed.
  static_cast<void>(ends_.recycle.send(std::move(in_hand_->buffer)));
  in_hand_.reset();
}

ChunkPipeline::~ChunkPipeline() { static_cast<void>(stop_and_join()); }

Status ChunkPipeline::start(ChunkPipelineRequest request) {
  if (request.block_size == 0) fatal("chunk pipeline started with block size 0");
  if (started_) fatal("chunk pipeline started twice");
  const uint64_t chunk_size = chunk_size_for(request.block_size);

  // Before the channels: when a thread cannot be started, the ends below go first, so
  // that the readers already running find their sends refused (or the stopped pool)
  // and end before this group joins them.
  ThreadGroup<void> readers;
  auto [piece_tx, piece_rx] = bounded_channel<ReadPiece>(kSourcePieceSlots);
  auto [chunk_tx, chunk_rx] = bounded_channel<ChunkItem>(kSourceChunkSlots);
  auto [recycle_tx, recycle_rx] = unbounded_channel<ChunkBuffer>();
  auto pool = std::make_shared<BufferPool>(chunk_size, std::move(recycle_rx), *request.budget, RecycleWait{},
                                           *request.stash);

  auto shared = std::make_shared<ReaderShared>();
  shared->pool = pool;
  shared->held = request.held ? request.held : std::make_shared<const SourceHeldRanges>();
  shared->count = chunk_count(request.size, chunk_size);
  shared->chunk_size = chunk_size;
  shared->size = request.size;
  shared->read_held = request.read_held;
  shared->read_failed = std::string(texts_.read_failed);

  for (std::size_t i = 0; i < SOURCE_READERS; ++i) {
    Status started = readers.spawn(
        texts_.reader_thread, [pieces = piece_tx, shared, make = request.make_reader]() mutable {
          const ChunkReader read = make();
          read_loop(std::move(pieces), shared, read);
        });
    if (!started.ok()) {
      pool->stop();
      return std::move(started).error();
    }
  }
  // Only the readers may keep the piece channel open.
  { Sender<ReadPiece> gone = std::move(piece_tx); }

  auto finishing = std::make_shared<std::atomic<bool>>(false);
  Result<Thread<MergeEnd>> merger = spawn_thread(
      texts_.merge_thread, [pieces = std::move(piece_rx), chunks = chunk_tx, recycle = recycle_tx,
                            pool = std::shared_ptr<const BufferPool>(pool),
                            finishing = std::shared_ptr<const std::atomic<bool>>(finishing), held = shared->held,
                            count = shared->count]() mutable {
        return merge_loop(std::move(pieces), std::move(chunks), std::move(recycle), std::move(pool),
                          std::move(finishing), std::move(held), count);
      });
  if (!merger.ok()) {
    pool->stop();
    return std::move(merger).error();
  }

  started_ = true;
  finishing_ = std::move(finishing);
  block_size_ = request.block_size;
  chunks_rx_.emplace(std::move(chunk_rx));
  recycle_tx_.emplace(std::move(recycle_tx));
  pool_ = std::move(pool);
  merger_.emplace(std::move(merger).value());
  readers_ = std::move(readers);
  return {};
}

Result<ReadAtStatus> ChunkPipeline::read_at(uint64_t offset, std::span<uint8_t> out) {
  for (;;) {
    if (in_hand_ && covers(*in_hand_, offset, out.size())) {
      copy_out(*in_hand_, offset, out);
      return ReadAtStatus::Served;
    }
    if (!chunks_rx_) return Error::msg(std::string(texts_.not_started));
    RecvResult<ChunkItem> item = chunks_rx_->try_recv();
    if (item.status == RecvStatus::Closed) return Error::msg(std::string(texts_.ended_early));
    if (!item.ok()) return ReadAtStatus::NotYet;
    ChunkItem& got = *item.value;
    if (!got.ok()) return std::move(got).error();
    if (in_hand_) static_cast<void>(recycle_tx_->send(std::move(in_hand_->buffer)));
    in_hand_ = std::move(got).value();
  }
}

std::optional<ChunkCursorEnds> ChunkPipeline::cursor_ends() const {
  if (!chunks_rx_ || !recycle_tx_) return std::nullopt;
  return ChunkCursorEnds{*chunks_rx_, *recycle_tx_, block_size_};
}

std::optional<Result<ChunkPipeline::MergeEnd>> ChunkPipeline::stop_and_join() {
  chunks_rx_.reset();
  recycle_tx_.reset();
  if (pool_) pool_->stop();
  std::optional<Result<MergeEnd>> end;
  if (merger_) {
    end.emplace(merger_->join());
    merger_.reset();
  }
  // With the merge thread gone, a reader's next send is refused; a reader waiting for
  // a buffer sees the stopped pool.
  static_cast<void>(readers_.join_each());
  return end;
}

Result<std::optional<std::string>> ChunkPipeline::finish(const std::optional<std::string>& known) {
  // Held chunks that nobody takes still pass the merge on their way to the hash, and a
  // sender that skipped the last chunks asks for the hash at once: the merge runs on
  // to the end, or to the first chunk that would need a taker, before the pool stops.
  // The reader holding the lowest chunk not merged always has its buffer, so the
  // merge thread gets there by itself.
  std::optional<Result<MergeEnd>> end;
  if (finishing_ && merger_) {
    finishing_->store(true, std::memory_order_release);
    chunks_rx_.reset();
    end.emplace(merger_->join());
    merger_.reset();
  }
  if (std::optional<Result<MergeEnd>> stopped = stop_and_join()) end = std::move(stopped);
  // Nothing needs the pool any more; letting it go now gives its share of the
  // process budget back to other sources while this one lingers.
  pool_.reset();
  if (!end) return std::optional<std::string>();
  if (!end->ok()) return Error::msg(std::string(texts_.merge_failed));
  const MergeEnd& merged = **end;
  if (merged.stop == MergeStop::CutShort) return Error::msg(std::string(texts_.not_read_to_end));
  if (merged.digest) return std::optional<std::string>(hex_encode(*merged.digest));
  if (merged.hash_skipped && known) return std::optional<std::string>(*known);
  return std::optional<std::string>();
}

Status PipelineChunkStream::read_in_hand(uint64_t offset, std::span<uint8_t> out) const {
  return cursor_.read_in_hand(offset, out, outside_);
}

PipelineSource::PipelineSource(const SourceTexts& texts, uint64_t size, std::optional<std::string> known)
    : size_(size),
      known_(std::move(known)),
      held_ranges_(std::make_shared<SourceHeldRanges>()),
      pipeline_(texts) {}

Status PipelineSource::start(uint64_t block_size) {
  ChunkPipelineRequest request;
  request.size = size_;
  request.block_size = block_size;
  // With a known hash nothing needs the held chunks' bytes; without one the hash
  // covers every byte.
  request.read_held = !known_.has_value();
  request.held = held_ranges_;
  request.make_reader = reader_maker();
  return pipeline_.start(std::move(request));
}

void PipelineSource::skip_ranges(std::span<const ByteRange> ranges) { held_ranges_->replace(ranges); }

Result<ReadAtStatus> PipelineSource::read_at(uint64_t offset, std::span<uint8_t> out) {
  return pipeline_.read_at(offset, out);
}

Result<std::unique_ptr<ChunkStream>> PipelineSource::chunk_stream() {
  std::optional<ChunkCursorEnds> ends = pipeline_.cursor_ends();
  if (!ends) return Error::msg(std::string(pipeline_.texts().not_started));
  return make_stream(std::move(*ends));
}

Result<std::optional<std::string>> PipelineSource::finish() { return pipeline_.finish(known_); }

}  // namespace tarlume
