// A source that hands every call to another one, for wrappers that change one or two of
// its answers (the name offered, a read not ready) and keep the rest true.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "engine/data/data_source.h"

namespace tarlume {

// Every call goes to `inner`, which it owns. Threads: as the inner source's.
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

}  // namespace tarlume
