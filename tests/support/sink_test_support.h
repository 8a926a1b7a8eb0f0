// What the sink tests share beyond the file helpers: a bounded wait for a sink's finish.
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include "engine/data/data_sink.h"
#include "tests/support/files.h"

namespace tarlume::test {

// poll_finish until it answers, for at most `limit`.
inline std::optional<FinishResult> wait_finish(DataSink& sink, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::optional<FinishResult> r = sink.poll_finish()) return r;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

}  // namespace tarlume::test
