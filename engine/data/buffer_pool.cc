/*
 * Moves chunk buffers between a channel of returned ones, a stash that outlives the pools, and
 * fresh memory, while an atomic count weighs their bytes against a limit. A get tries the channel
 * first, then charges the budget, and only then has make look in the stash or allocate. Bytes in
 * the stash are not charged: a pool uncharges a buffer before leaving it there, and the next pool
 * to take it charges it again.
 */
#include "engine/data/buffer_pool.h"

#include <malloc.h>

#include <cstring>
#include <utility>

namespace tarlume {

void zero_grow(ChunkBuffer& buffer, uint64_t size) {
  // Read before the resize: growing from 4 to 10 bytes must clear exactly bytes 4 to 9, and
  // shrinking clears nothing.
  const size_t before = buffer.size();
  buffer.resize(size);
  if (size > before) std::memset(buffer.data() + before, 0, size - before);
}

ChunkBufferStash& ChunkBufferStash::process() {
  static ChunkBufferStash stash;
  return stash;
}

std::optional<ChunkBuffer> ChunkBufferStash::take(uint64_t size) {
  std::lock_guard lock(mu_);
  for (auto it = buffers_.rbegin(); it != buffers_.rend(); ++it) {
    if (it->capacity() < size) continue;
    ChunkBuffer out = std::move(*it);
    // The base of a reverse iterator points one element past it, so stepping on first gives the
    // forward iterator of the element just moved from.
    buffers_.erase(std::next(it).base());
    bytes_ -= out.capacity();
    zero_grow(out, size);
    return out;
  }
  return std::nullopt;
}

void ChunkBufferStash::keep(ChunkBuffer&& buffer) {
  // Declared before the lock, so a refused buffer is freed only after the mutex is released.
  ChunkBuffer gone = std::move(buffer);
  std::lock_guard lock(mu_);
  if (gone.capacity() == 0 || gone.capacity() > options_.limit_bytes - bytes_) return;
  bytes_ += gone.capacity();
  buffers_.push_back(std::move(gone));
}

void ChunkBufferStash::pool_opened(Clock::time_point now) {
  std::unique_lock lock(mu_);
  // Must come before the increment, since the idle release does nothing while a pool is open.
  static_cast<void>(release_idle_locked(now, lock));
  ++open_pools_;
  release_at_.reset();
}

void ChunkBufferStash::pool_ended(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (--open_pools_ == 0) release_at_ = now + options_.idle;
}

size_t ChunkBufferStash::release_idle(Clock::time_point now) {
  std::unique_lock lock(mu_);
  return release_idle_locked(now, lock);
}

size_t ChunkBufferStash::release_idle_locked(Clock::time_point now, std::unique_lock<std::mutex>& lock) {
  if (open_pools_ != 0 || !release_at_ || now < *release_at_) return 0;
  return release_locked(lock);
}

size_t ChunkBufferStash::release() {
  std::unique_lock lock(mu_);
  return release_locked(lock);
}

size_t ChunkBufferStash::release_locked(std::unique_lock<std::mutex>& lock) {
  release_at_.reset();
  std::vector<ChunkBuffer> gone;
  gone.swap(buffers_);
  bytes_ = 0;
  // Freed outside the lock; glibc keeps freed blocks of this size in the arenas of the
  // threads that made them.
  lock.unlock();
  const size_t n = gone.size();
  gone.clear();
  gone.shrink_to_fit();
  if (n > 0) static_cast<void>(::malloc_trim(0));
  // The caller goes on under the same lock object, as pool_opened does when it then changes the
  // guarded counters.
  lock.lock();
  return n;
}

size_t ChunkBufferStash::kept() const {
  std::lock_guard lock(mu_);
  return buffers_.size();
}

uint64_t ChunkBufferStash::kept_bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t release_chunk_buffers() { return ChunkBufferStash::process().release(); }

BufferBudget& BufferBudget::process() {
  static BufferBudget budget(kBufferBudgetBytes);
  return budget;
}

void BufferBudget::reset_peak() { peak_.store(in_use(), std::memory_order_relaxed); }

void BufferBudget::add(uint64_t n) { raise_peak(in_use_.fetch_add(n, std::memory_order_relaxed) + n); }

bool BufferBudget::try_add(uint64_t n) {
  uint64_t now = in_use_.load(std::memory_order_relaxed);
  do {
    // The count can already be past the limit through add, so that is tested before the
    // subtraction, which would otherwise wrap. With a limit of 10 and 7 in use, 3 is counted and 4
    // is refused.
    if (now > limit_ || n > limit_ - now) return false;
  } while (!in_use_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  raise_peak(now + n);
  return true;
}

void BufferBudget::sub(uint64_t n) { in_use_.fetch_sub(n, std::memory_order_relaxed); }

void BufferBudget::raise_peak(uint64_t now) {
  uint64_t seen = peak_.load(std::memory_order_relaxed);
  while (seen < now && !peak_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

BufferPool::BufferPool(uint64_t buffer_size, Receiver<ChunkBuffer> recycle_rx, BufferBudget& budget,
                       RecycleWait wait, ChunkBufferStash& stash)
    : buffer_size_(buffer_size),
      recycle_rx_(std::move(recycle_rx)),
      budget_(budget),
      stash_(stash),
      wait_(std::move(wait)) {
  stash_.pool_opened(ChunkBufferStash::Clock::now());
}

BufferPool::~BufferPool() {
  // Uncharges the buffers still travelling as well, because nothing else would once the pool is
  // gone.
  budget_.sub(made() * buffer_size_);
  for (RecvResult<ChunkBuffer> got = recycle_rx_.try_recv(); got.ok(); got = recycle_rx_.try_recv()) {
    stash_.keep(std::move(*got.value));
  }
  stash_.pool_ended(ChunkBufferStash::Clock::now());
}

ChunkBuffer BufferPool::make() {
  if (std::optional<ChunkBuffer> kept = stash_.take(buffer_size_)) return std::move(*kept);
  fresh_.fetch_add(1, std::memory_order_relaxed);
  ChunkBuffer fresh;
  zero_grow(fresh, buffer_size_);
  return fresh;
}

std::optional<ChunkBuffer> BufferPool::get() {
  for (;;) {
    RecvResult<ChunkBuffer> waiting = recycle_rx_.try_recv();
    if (waiting.ok()) return std::move(waiting.value);
    if (stopped()) return std::nullopt;
    // Counting before making lets two readers of a new pool race for its first two
    // buffers without making a third beyond the budget.
    if (made_.fetch_add(1, std::memory_order_relaxed) < 2) {
      budget_.add(buffer_size_);
      return make();
    }
    if (budget_.try_add(buffer_size_)) return make();
    made_.fetch_sub(1, std::memory_order_relaxed);
    // A timeout goes round again, which also retries the budget: another pool may have given bytes
    // back meanwhile.
    RecvResult<ChunkBuffer> back = wait_ ? wait_(recycle_rx_) : recycle_rx_.recv_for(kRecycleWait);
    if (back.ok()) return std::move(back.value);
    if (back.status == RecvStatus::Closed) return std::nullopt;
  }
}

void BufferPool::give_up(ChunkBuffer&& buffer) {
  // Lowering the count keeps the destructor from uncharging this buffer a second time, and lets a
  // pool that falls below two make one beyond the limit again.
  made_.fetch_sub(1, std::memory_order_relaxed);
  budget_.sub(buffer_size_);
  stash_.keep(std::move(buffer));
}

}  // namespace tarlume
