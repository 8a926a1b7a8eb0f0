// The record through which a route running beside a UDP receive on the same part file
// (the worker's HTTPS route) and the receive session tell each other how far they are.
// Shared by reference counting between the two; the list is touched only under its
// mutex, the three words are single atomics read and written without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "engine/disk/held_ranges.h"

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
  // Written by the route beside: the lowest start of a piece it wrote to its end; the
  // largest value while unknown.
  std::atomic<uint64_t> back{std::numeric_limits<uint64_t>::max()};
  // Written by the receive session: the end of the prefix it holds from offset 0.
  std::atomic<uint64_t> front{0};
  // Written by the receive session: kStateWrite or kStateStayOut once known.
  std::atomic<uint8_t> state{kStateUnknown};

  // Adds one range the route beside wrote. Fails: never. Thread: any.
  void add(uint64_t start, uint64_t end) {
    const std::lock_guard lock(mutex);
    ranges.emplace_back(start, end);
  }

  // Takes the whole pending list, leaving it empty. Fails: never. Thread: any.
  std::vector<ByteRange> take() {
    const std::lock_guard lock(mutex);
    std::vector<ByteRange> out;
    out.swap(ranges);
    return out;
  }
};

}  // namespace tarlume
