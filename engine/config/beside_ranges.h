// The record through which a route running beside a UDP receive on the same part file
// (the worker's HTTPS route) and the receive session tell each other how far they are.
// Shared by reference counting between the two; the lists are touched only under its
// mutex, the three words are single atomics read and written without it. A writer may
// hand over the BLAKE3 subtrees of what it wrote, so that the session's check joins
// them instead of reading those bytes back.
//
// Before the session hashes the file it closes the record: from then on no write of
// the route beside lands in the part file. A writer brackets each write with
// begin_write / end_write; close waits for the writes in flight, and begin_write
// refuses once closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/rate_budget.h"
#include "engine/disk/held_ranges.h"
#include "engine/treehash/treehash.h"

namespace tarlume {

struct BesideRanges {
  // What `state` says to the route beside.
  static constexpr uint8_t kStateUnknown = 0;
  static constexpr uint8_t kStateWrite = 1;    // it may write into the session's part file
  static constexpr uint8_t kStateStayOut = 2;  // it must not run

  std::mutex mutex;
  // Under `mutex`: byte ranges [start, end) the route beside wrote into the part file
  // and the receive session has not yet taken.
  std::vector<ByteRange> ranges;
  // Under `mutex`: subtrees of those bytes, hashed by the route beside as it wrote them
  // (treehash_add with the file's size), not yet taken.
  std::vector<TreeHashPiece> hashed;
  // Written by the route beside: the lowest start of a piece it wrote to its end; the
  // largest value while unknown.
  std::atomic<uint64_t> back{std::numeric_limits<uint64_t>::max()};
  // Written by the receive session: the end of the prefix it holds from offset 0.
  std::atomic<uint64_t> front{0};
  // Written by the receive session: kStateWrite or kStateStayOut once known.
  std::atomic<uint8_t> state{kStateUnknown};
  // Set before either side starts: the job's speed limit, which the route beside and
  // the session take from together; null: no limit.
  std::shared_ptr<RateBudget> budget;

  // Adds one range the route beside wrote, with the subtrees it hashed of it (none,
  // some or all of its whole chunks). Fails: never. Thread: any.
  void add(uint64_t start, uint64_t end, std::span<const TreeHashPiece> pieces = {}) {
    const std::lock_guard lock(mutex);
    ranges.emplace_back(start, end);
    hashed.insert(hashed.end(), pieces.begin(), pieces.end());
  }

  // Takes the whole pending list, leaving it empty. Fails: never. Thread: any.
  std::vector<ByteRange> take() {
    const std::lock_guard lock(mutex);
    std::vector<ByteRange> out;
    out.swap(ranges);
    return out;
  }

  // Takes the pending subtrees, leaving none. Fails: never. Thread: any.
  std::vector<TreeHashPiece> take_hashed() {
    const std::lock_guard lock(mutex);
    std::vector<TreeHashPiece> out;
    out.swap(hashed);
    return out;
  }

  // Raises `front` to `to` when that is larger; it never goes down. Fails: never.
  // Thread: any.
  void raise_front(uint64_t to) {
    uint64_t now = front.load(std::memory_order_relaxed);
    while (now < to && !front.compare_exchange_weak(now, to, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

  // Lowers `back` to `to` when that is smaller. Fails: never. Thread: any.
  void lower_back(uint64_t to) {
    uint64_t now = back.load(std::memory_order_relaxed);
    while (now > to && !back.compare_exchange_weak(now, to, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

  // Answers false once closed: the caller writes nothing and ends. True: the caller
  // writes, then calls end_write. Fails: never. Thread: any.
  bool begin_write() {
    const std::lock_guard lock(mutex);
    if (closed_) return false;
    ++writing_;
    return true;
  }

  // Ends a write that begin_write let through. Fails: never. Thread: any.
  void end_write() {
    const std::lock_guard lock(mutex);
    if (--writing_ == 0) idle_.notify_all();
  }

  // Closes the record and waits until no write is in flight: afterwards the part file
  // holds every byte it will get from the route beside. Fails: never. Thread: the
  // receive session's, before it asks its sink to finish.
  void close() {
    std::unique_lock lock(mutex);
    closed_ = true;
    idle_.wait(lock, [this] { return writing_ == 0; });
  }

  // Fails: never. Thread: any.
  bool closed() {
    const std::lock_guard lock(mutex);
    return closed_;
  }

 private:
  // Under `mutex`.
  bool closed_ = false;
  uint64_t writing_ = 0;
  std::condition_variable idle_;
};

}  // namespace tarlume
