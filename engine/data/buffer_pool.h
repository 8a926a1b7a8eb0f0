// Keeps the chunk buffers of one started source and counts every source's buffers
// against one process-wide budget.
//
// Buffers are made zero-filled once and then travel: reader -> merge thread -> lane ->
// back through the recycle channel to the pool. A pool may make its first two
// buffers beyond the budget (so that no source ever stalls for want of one); every
// further buffer is made only while the process stays within the budget, and a
// reader that finds none waits for one to come back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/channel.h"
#include "engine/data/data_source.h"

namespace tarlume {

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
             BufferBudget& budget = BufferBudget::process(), RecycleWait wait = {});
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  // Stops counting the buffers made and not given back; those still queued in the
  // recycle channel are freed with it.
  ~BufferPool();

  // A buffer of buffer_size bytes: a recycled one, else a new zero-filled one when
  // the budget allows (always for the pool's first two), else the next recycled one,
  // waiting for it in steps of kRecycleWait. None when the pool is stopped and no
  // recycled buffer is waiting, or when no sending end of the recycle channel is left.
  // Cannot fail otherwise; any thread.
  std::optional<ChunkBuffer> get();

  // Frees a buffer that this pool made and stops counting it. Any thread.
  void give_up(ChunkBuffer&& buffer);

  // From now on get makes no new buffer and waits for none. Any thread.
  void stop() { stopped_.store(true, std::memory_order_release); }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  uint64_t buffer_size() const { return buffer_size_; }
  // Buffers counted against the budget and not yet given back.
  uint64_t made() const { return made_.load(std::memory_order_relaxed); }

 private:
  ChunkBuffer make() const { return ChunkBuffer(buffer_size_); }

  const uint64_t buffer_size_;
  Receiver<ChunkBuffer> recycle_rx_;
  BufferBudget& budget_;
  const RecycleWait wait_;
  std::atomic<uint64_t> made_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace tarlume
