// A sink (and, from the engine, a source) that hands every call to a real one, for test doubles that change
// one or two of their answers (a slow check, the ranges claimed, a read not ready) and
// keep the rest true.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/data/data_sink.h"
#include "engine/data/data_source.h"
#include "engine/data/forwarding_source.h"

namespace tarlume::test {

class ForwardingSink : public DataSink {
 public:
  explicit ForwardingSink(std::unique_ptr<DataSink> inner) : inner_(std::move(inner)) {}

  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override { return inner_->write_at(offset, bytes); }
  std::unique_ptr<SinkWriter> writer() override { return inner_->writer(); }
  uint64_t held_bytes() const override { return inner_->held_bytes(); }
  std::shared_ptr<const std::atomic<uint64_t>> held_counter() const override { return inner_->held_counter(); }
  std::vector<ByteRange> have_ranges() const override { return inner_->have_ranges(); }
  void mark_held(uint64_t start, uint64_t end) override { inner_->mark_held(start, end); }
  void add_hashed(std::span<const TreeHashPiece> pieces) override { inner_->add_hashed(pieces); }
  uint64_t held_total() const override { return inner_->held_total(); }
  uint64_t held_prefix() const override { return inner_->held_prefix(); }
  void maybe_save_resume(uint64_t now_ns) override { inner_->maybe_save_resume(now_ns); }
  void stop_saving() override { inner_->stop_saving(); }
  std::optional<uint64_t> check_progress() const override { return inner_->check_progress(); }
  Status finish(bool verify, bool fsync) override { return inner_->finish(verify, fsync); }
  std::optional<FinishResult> poll_finish() override { return inner_->poll_finish(); }
  Status commit(std::optional<uint32_t> mode) override { return inner_->commit(mode); }
  std::string path_text() const override { return inner_->path_text(); }

 protected:
  DataSink& inner() { return *inner_; }

 private:
  std::unique_ptr<DataSink> inner_;
};

// The source side lives in the engine, where wrappers of real sources use it too.
using ::tarlume::ForwardingSource;

}  // namespace tarlume::test
