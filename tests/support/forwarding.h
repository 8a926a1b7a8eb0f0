// A sink and a source that hand every call to a real one, for test doubles that change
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

class ForwardingSource : public DataSource {
 public:
  explicit ForwardingSource(std::unique_ptr<DataSource> inner) : inner_(std::move(inner)) {}

  std::optional<uint64_t> size() const override { return inner_->size(); }
  std::string name() const override { return inner_->name(); }
  bool synthetic() const override { return inner_->synthetic(); }
  Status start(uint64_t block_size) override { return inner_->start(block_size); }
  void skip_ranges(std::span<const ByteRange> ranges) override { inner_->skip_ranges(ranges); }
  Result<ReadAtStatus> read_at(uint64_t offset, std::span<uint8_t> out) override {
    return inner_->read_at(offset, out);
  }
  Result<std::unique_ptr<ChunkStream>> chunk_stream() override { return inner_->chunk_stream(); }
  uint64_t end_blocks() const override { return inner_->end_blocks(); }
  Result<std::optional<std::string>> finish() override { return inner_->finish(); }
  std::optional<uint32_t> mode() const override { return inner_->mode(); }
  std::optional<int64_t> mtime() const override { return inner_->mtime(); }
  uint64_t index_len() const override { return inner_->index_len(); }
  bool is_tree() const override { return inner_->is_tree(); }

 protected:
  DataSource& inner() { return *inner_; }

 private:
  std::unique_ptr<DataSource> inner_;
};

}  // namespace tarlume::test
