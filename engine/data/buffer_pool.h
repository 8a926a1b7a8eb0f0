// Keeps the chunk buffers of one started source and counts every source's buffers
// against one process-wide budget.
//
// Buffers are made zero-filled once and then travel: reader -> merge thread -> lane ->
// back through the recycle channel to the pool. A pool may make its first two
// buffers beyond the budget (so that no source ever stalls for want of one); every
// further buffer is made only while the process stays within the budget, and a
// reader that finds none waits for one to come back.
//
// A pool that ends leaves its buffers to the next pool of the process (in a
// ChunkBufferStash): the first touch of a fresh 1 MiB buffer costs about as much as
// reading the chunk into it, and a worker that sends file after file would pay it for
// every chunk in flight of every source. They are kept only between pools that follow
// each other within the stash's idle time, and go back to the system at once by
// release_chunk_buffers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "engine/data/data_source.h"

namespace tarlume {

// Resizes `buffer` to `size` bytes, zero-filling what it grows by (a ChunkBuffer grows
// with its new bytes unwritten). Fails: std::bad_alloc. Thread: any.
void zero_grow(ChunkBuffer& buffer, uint64_t size);

// Bytes of chunk buffers kept between pools: one busy source's worth.
inline constexpr uint64_t kChunkStashBytes = 64ull << 20;
// How long kept buffers outlive the last pool: well above the gap between the sources
// of one transfer, short beside a window's life.
inline constexpr std::chrono::nanoseconds kChunkStashIdle = std::chrono::seconds(10);

struct ChunkStashOptions {
  uint64_t limit_bytes = kChunkStashBytes;
  std::chrono::nanoseconds idle = kChunkStashIdle;
};

// Chunk buffers of pools that have ended, kept for the next pool. The process has one
// (`process`); tests make their own. Time is passed in: a stash has no thread, so
// buffers left idle longer than the idle time go when the next pool begins or ends,
// or at release. Thread-safe.
class ChunkBufferStash {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ChunkBufferStash(const ChunkStashOptions& options = {}) : options_(options) {}
  ChunkBufferStash(const ChunkBufferStash&) = delete;
  ChunkBufferStash& operator=(const ChunkBufferStash&) = delete;

  static ChunkBufferStash& process();

  // A kept buffer that holds `size` bytes without growing, resized to `size`; its
  // bytes are those of an earlier chunk. None when no kept buffer is big enough.
  std::optional<ChunkBuffer> take(uint64_t size);
  // Keeps `buffer` while the bytes kept stay within the limit, else frees it.
  void keep(ChunkBuffer&& buffer);

  // A pool began or ended at `now`. The last pool to end starts the idle time; a pool
  // that begins after it has run out finds nothing kept.
  void pool_opened(Clock::time_point now);
  void pool_ended(Clock::time_point now);

  // Gives the kept buffers back when no pool has been open since `now` minus the idle
  // time; answers how many went.
  size_t release_idle(Clock::time_point now);
  // Gives the kept buffers back now; answers how many there were.
  size_t release();

  size_t kept() const;
  uint64_t kept_bytes() const;

 private:
  size_t release_idle_locked(Clock::time_point now, std::unique_lock<std::mutex>& lock);
  size_t release_locked(std::unique_lock<std::mutex>& lock);

  const ChunkStashOptions options_;
  mutable std::mutex mu_;
  std::vector<ChunkBuffer> buffers_;
  uint64_t bytes_ = 0;  // capacity of buffers_, 0..limit_bytes
  uint64_t open_pools_ = 0;
  std::optional<Clock::time_point> release_at_;  // set only while no pool is open
};

// Gives the chunk buffers kept for the next source back to the system now and
// answers how many there were. A worker may call it when a transfer ends. Cannot
// fail; any thread.
size_t release_chunk_buffers();

// Bytes that the chunk buffers of all sources of a process may hold: 256 MiB.
inline constexpr uint64_t kBufferBudgetBytes = 268'435'456;

// A count of buffer bytes against a limit. The process has one (`process`); tests
// make their own to drive a pool against a small limit. Thread-safe.
class BufferBudget {
 public:
  explicit BufferBudget(uint64_t limit) : limit_(limit) {}
  BufferBudget(const BufferBudget&) = delete;
  BufferBudget& operator=(const BufferBudget&) = delete;

  // The budget of every pool that is given no other (`buffer_bytes_in_use`, limit
  // kBufferBudgetBytes).
  static BufferBudget& process();

  uint64_t limit() const { return limit_; }
  // Bytes counted now.
  uint64_t in_use() const { return in_use_.load(std::memory_order_relaxed); }
  // The most ever counted at once since the budget was made or reset_peak was called.
  uint64_t peak() const { return peak_.load(std::memory_order_relaxed); }
  // Starts a new peak from what is counted now (tests).
  void reset_peak();

  // Counts n bytes whatever the limit.
  void add(uint64_t n);
  // Counts n bytes only when the count stays at or below the limit; true when counted.
  bool try_add(uint64_t n);
  // Stops counting n bytes (counted before by add or try_add).
  void sub(uint64_t n);

 private:
  void raise_peak(uint64_t now);

  const uint64_t limit_;
  std::atomic<uint64_t> in_use_{0};
  std::atomic<uint64_t> peak_{0};
};

// Bytes of chunk buffers of all pools of the process that count against
// kBufferBudgetBytes. Any thread.
inline uint64_t buffer_bytes_in_use() { return BufferBudget::process().in_use(); }

// The longest a get waits for a buffer to come back before it looks at the stop flag
// again, so that a stopped pool lets its readers go soon even while none comes back.
inline constexpr std::chrono::milliseconds kRecycleWait{20};

// One such wait of a get on the recycle channel's receiving end: a buffer, Timeout or
// Closed. Tests pass their own to order a get against a buffer given back or a stop.
using RecycleWait = std::function<RecvResult<ChunkBuffer>(const Receiver<ChunkBuffer>& recycle)>;

// The buffers of one started source, shared by its readers (through a shared_ptr).
// Thread-safe: the readers call get and give_up at once; stop comes from the source.
class BufferPool {
 public:
  // A pool of buffers of buffer_size bytes (positive) that takes back the buffers
  // sent on the channel of `recycle_rx`, counted against `budget` (which must outlive
  // the pool). An empty `wait` waits kRecycleWait.
  BufferPool(uint64_t buffer_size, Receiver<ChunkBuffer> recycle_rx,
             BufferBudget& budget = BufferBudget::process(), RecycleWait wait = {},
             ChunkBufferStash& stash = ChunkBufferStash::process());
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  // Stops counting the buffers made and not given back; those still queued in the
  // recycle channel go to the stash.
  ~BufferPool();

  // A buffer of buffer_size bytes: a recycled one, else, when the budget allows
  // (always for the pool's first two), one from the stash or a new zero-filled one,
  // else the next recycled one, waiting for it in steps of kRecycleWait. None when
  // the pool is stopped and no recycled buffer is waiting, or when no sending end of
  // the recycle channel is left. Cannot fail otherwise; any thread.
  std::optional<ChunkBuffer> get();

  // Stops counting a buffer that this pool made and leaves it to the stash. Any
  // thread.
  void give_up(ChunkBuffer&& buffer);

  // From now on get makes no new buffer and waits for none. Any thread.
  void stop() { stopped_.store(true, std::memory_order_release); }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  uint64_t buffer_size() const { return buffer_size_; }
  // Buffers counted against the budget and not yet given back.
  uint64_t made() const { return made_.load(std::memory_order_relaxed); }
  // Buffers made new (not taken from the stash) since the pool began.
  uint64_t fresh() const { return fresh_.load(std::memory_order_relaxed); }

 private:
  ChunkBuffer make();

  const uint64_t buffer_size_;
  Receiver<ChunkBuffer> recycle_rx_;
  BufferBudget& budget_;
  ChunkBufferStash& stash_;
  std::atomic<uint64_t> fresh_{0};
  const RecycleWait wait_;
  std::atomic<uint64_t> made_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace tarlume
