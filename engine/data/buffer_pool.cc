#include "engine/data/buffer_pool.h"

#include <utility>

namespace tarlume {

BufferBudget& BufferBudget::process() {
  static BufferBudget budget(kBufferBudgetBytes);
  return budget;
}

void BufferBudget::reset_peak() { peak_.store(in_use(), std::memory_order_relaxed); }

void BufferBudget::add(uint64_t n) { raise_peak(in_use_.fetch_add(n, std::memory_order_relaxed) + n); }

bool BufferBudget::try_add(uint64_t n) {
  uint64_t now = in_use_.load(std::memory_order_relaxed);
  do {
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
                       RecycleWait wait)
    : buffer_size_(buffer_size), recycle_rx_(std::move(recycle_rx)), budget_(budget), wait_(std::move(wait)) {}

BufferPool::~BufferPool() { budget_.sub(made() * buffer_size_); }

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
    RecvResult<ChunkBuffer> back = wait_ ? wait_(recycle_rx_) : recycle_rx_.recv_for(kRecycleWait);
    if (back.ok()) return std::move(back.value);
    if (back.status == RecvStatus::Closed) return std::nullopt;
  }
}

void BufferPool::give_up(ChunkBuffer&& buffer) {
  ChunkBuffer gone = std::move(buffer);
  made_.fetch_sub(1, std::memory_order_relaxed);
  budget_.sub(buffer_size_);
}

}  // namespace tarlume
