#include "engine/data/data_sink.h"

#include <algorithm>

#include "base/path_text.h"

namespace tarlume {
namespace {


// Write buffers of queues that have ended, kept for the next queue of the process. Fresh
// memory costs far more on its first fill than a copy into a buffer already in use (page
// faults, and under a hypervisor the host's own), and a worker that retries or receives
// several files would otherwise pay it each time. At most WRITE_BUFFER_LIMIT are kept.
class BufferStash {
 public:
  static BufferStash& process() {
    static BufferStash stash;
    return stash;
  }
  std::optional<WriteBuffer> take() {
    std::lock_guard lock(mu_);
    if (buffers_.empty()) return std::nullopt;
    WriteBuffer out = std::move(buffers_.back());
    buffers_.pop_back();
    return out;
  }
  void keep(WriteBuffer buffer) {
    std::lock_guard lock(mu_);
    if (buffers_.size() >= WRITE_BUFFER_LIMIT || buffer.capacity() < RUN_MAX_BYTES) return;
    buffer.clear();
    buffers_.push_back(std::move(buffer));
  }

 private:
  std::mutex mu_;
  std::vector<WriteBuffer> buffers_;
};

}  // namespace

WriteQueue::~WriteQueue() {
  for (RecvResult<WriteBuffer> got = free_rx.try_recv(); got.ok(); got = free_rx.try_recv()) {
    BufferStash::process().keep(std::move(*got.value));
  }
}

void WriteQueue::set_error(std::string text) {
  std::lock_guard lock(error_mu_);
  error_ = std::move(text);
}

std::optional<std::string> WriteQueue::error_text() const {
  std::lock_guard lock(error_mu_);
  return error_;
}

Error WriteQueue::failure(std::string_view text) const {
  std::string out = tarlume::path_text(part_path);
  out += ": ";
  out += text;
  return Error::msg(std::move(out));
}

Result<WriteBuffer> WriteQueue::take_buffer() {
  RecvResult<WriteBuffer> got = free_rx.try_recv();
  if (got.ok()) return std::move(*got.value);
  if (buffers_made.fetch_add(1, std::memory_order_relaxed) < buffer_limit) {
    if (std::optional<WriteBuffer> kept = BufferStash::process().take()) return std::move(*kept);
    WriteBuffer fresh;
    fresh.reserve(RUN_MAX_BYTES);
    return fresh;
  }
  buffers_made.fetch_sub(1, std::memory_order_relaxed);
  if (got.status != RecvStatus::Closed) got = free_rx.recv_for(buffer_wait);
  if (got.ok()) return std::move(*got.value);
  return Error::msg("the disk did not accept data for 30 s");
}

WriteQueueEnds write_queue_new(std::filesystem::path part_path, std::chrono::nanoseconds buffer_wait,
                               uint64_t buffer_limit) {
  auto [queue_tx, queue_rx] = unbounded_channel<WriteItem>();
  auto [free_tx, free_rx] = unbounded_channel<WriteBuffer>();
  auto queue = std::make_shared<WriteQueue>(std::move(queue_tx), std::move(free_rx), std::move(part_path),
                                            buffer_wait, buffer_limit);
  return WriteQueueEnds{std::move(queue), std::move(queue_rx), std::move(free_tx)};
}

SinkWriter::~SinkWriter() { (void)flush(); }

Status SinkWriter::sink_queue_write(uint64_t offset, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  const uint64_t n = bytes.size();
  for (std::optional<OpenRun>* slot : {&a_, &b_}) {
    OpenRun* run = slot->has_value() ? &**slot : nullptr;
    if (run != nullptr && run->end() == offset && run->buffer.size() + n <= RUN_MAX_BYTES) {
      run->buffer.insert(run->buffer.end(), bytes.begin(), bytes.end());
      return {};
    }
  }
  if (std::optional<std::string> failed = queue_->error_text()) return queue_->failure(*failed);
  TL_ASSIGN(WriteBuffer buffer, queue_->take_buffer());
  buffer.assign(bytes.begin(), bytes.end());
  OpenRun fresh{std::move(buffer), offset};
  // A write below run A (a resend behind the fresh blocks) must not cut run A short.
  std::optional<OpenRun>& slot = a_ && offset < a_->end() ? b_ : a_;
  std::optional<OpenRun> replaced = std::exchange(slot, std::move(fresh));
  if (!replaced) return {};
  return hand_over(std::move(*replaced));
}

Status SinkWriter::flush() {
  for (std::optional<OpenRun>* slot : {&a_, &b_}) {
    std::optional<OpenRun> run = std::exchange(*slot, std::nullopt);
    if (!run) continue;
    TL_TRY(hand_over(std::move(*run)));
  }
  return {};
}

Status SinkWriter::hand_over(OpenRun run) {
  if (run.buffer.empty()) return {};
  if (queue_->queue_tx.send(WriteItem{std::move(run.buffer), run.offset, false}).ok()) return {};
  if (std::optional<std::string> failed = queue_->error_text()) return queue_->failure(*failed);
  return Error::msg("writer stopped");
}

std::pair<ByteRange, ByteRange> SinkWriter::open_runs() const {
  const auto view = [](const std::optional<OpenRun>& r) {
    return r ? ByteRange{r->offset, r->buffer.size()} : ByteRange{0, 0};
  };
  return {view(a_), view(b_)};
}

}  // namespace tarlume
