#include "engine/data/data_sink.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "base/path_text.h"
#include "base/thread.h"

namespace tarlume {
namespace {

using Clock = std::chrono::steady_clock;

// Appends within the capacity, as one copy (see HugePageAllocator).
void append(WriteBuffer& run, std::span<const uint8_t> bytes) {
  const size_t at = run.size();
  run.resize(at + bytes.size());
  std::memcpy(run.data() + at, bytes.data(), bytes.size());
}

// Write buffers of queues that have ended, kept for the next queue of the process (see
// data_sink.h for why and for how long). At most WRITE_BUFFER_LIMIT are kept.
class BufferStash {
 public:
  static BufferStash& process() {
    static BufferStash stash;
    return stash;
  }
  BufferStash() = default;
  BufferStash(const BufferStash&) = delete;
  BufferStash& operator=(const BufferStash&) = delete;
  ~BufferStash() {
    // A forked child has no such thread, only its copy of the parent's owner: it is
    // neither woken nor joined.
    if (::getpid() != owner_pid_) {
      (void)idle_thread_.release();
      return;
    }
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    wake_.notify_all();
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
  size_t size() {
    std::lock_guard lock(mu_);
    return buffers_.size();
  }

  void queue_opened() {
    std::lock_guard lock(mu_);
    ++open_queues_;
    release_at_.reset();
  }
  // The last queue to end sets the time of the release, and starts the thread that
  // waits for it unless one already does.
  void queue_ended(std::chrono::nanoseconds idle) {
    std::lock_guard lock(mu_);
    if (--open_queues_ != 0 || buffers_.empty()) return;
    release_at_ = Clock::now() + idle;
    // A forked child leaves the thread alone: the parent's may look alive in its copy.
    if (::getpid() != owner_pid_) return;
    if (idle_waiting_) {
      // It may sleep towards a later time.
      wake_.notify_all();
      return;
    }
    // The previous thread, if any, cleared idle_waiting_ on its way out; replacing its
    // owner joins it.
    Result<Thread<void>> started = spawn_thread("tarlume-stash", [this] { wait_idle(); });
    if (!started.ok()) return;  // kept until release_write_buffers or the next queue's end
    idle_waiting_ = true;
    idle_thread_ = std::make_unique<Thread<void>>(std::move(started).value());
  }

  size_t release() {
    std::vector<WriteBuffer> gone;
    {
      std::lock_guard lock(mu_);
      release_at_.reset();
      gone.swap(buffers_);
      // The idle thread has nothing left to wait for: it ends now, not at the old time.
      if (idle_waiting_ && ::getpid() == owner_pid_) wake_.notify_all();
    }
    return give_back(std::move(gone));
  }

 private:
  // Frees the buffers outside the lock; malloc_trim because glibc keeps freed blocks of
  // this size in the arenas of the lane threads that made them.
  static size_t give_back(std::vector<WriteBuffer> gone) {
    const size_t n = gone.size();
    gone.clear();
    gone.shrink_to_fit();
    if (n > 0) (void)::malloc_trim(0);
    return n;
  }

  // The "tarlume-stash" thread: sleeps until the release time, which a queue opened
  // meanwhile clears (then it ends) and a later end moves on (then it sleeps again).
  void wait_idle() {
    std::unique_lock lock(mu_);
    while (!closing_ && release_at_) {
      const Clock::time_point at = *release_at_;
      if (Clock::now() < at) {
        wake_.wait_until(lock, at);
        continue;
      }
      release_at_.reset();
      std::vector<WriteBuffer> gone;
      gone.swap(buffers_);
      lock.unlock();
      (void)give_back(std::move(gone));
      lock.lock();
    }
    idle_waiting_ = false;
  }

  std::mutex mu_;
  // Wakes the idle thread for a new release time and for the end of the process; never
  // signalled in a forked child, where no thread waits on it.
  std::condition_variable wake_;
  std::vector<WriteBuffer> buffers_;
  uint64_t open_queues_ = 0;
  // When the buffers go back; set only while no queue is open.
  std::optional<Clock::time_point> release_at_;
  // The idle thread runs wait_idle and will look at release_at_ again.
  bool idle_waiting_ = false;
  bool closing_ = false;
  const pid_t owner_pid_ = ::getpid();
  std::unique_ptr<Thread<void>> idle_thread_;
};

// The queue's failure, without taking the lock while there is none.
std::optional<Error> stored_failure(const WriteQueue& q) {
  if (!q.first_failure.failed()) return std::nullopt;
  return q.first_failure.peek();
}

}  // namespace

WriteQueue::WriteQueue(Sender<WriteItem> queue, Receiver<WriteBuffer> free, std::filesystem::path part,
                       const WriteQueueOptions& options)
    : queue_tx(std::move(queue)),
      free_rx(std::move(free)),
      part_path(std::move(part)),
      buffer_limit(options.buffer_limit),
      buffer_wait(options.buffer_wait),
      buffer_idle(options.buffer_idle) {
  BufferStash::process().queue_opened();
}

WriteQueue::~WriteQueue() {
  BufferStash& stash = BufferStash::process();
  for (RecvResult<WriteBuffer> got = free_rx.try_recv(); got.ok(); got = free_rx.try_recv()) {
    stash.keep(std::move(*got.value));
  }
  stash.queue_ended(buffer_idle);
}

Error WriteQueue::failure(Error cause) const { return std::move(cause).context(tarlume::path_text(part_path)); }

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

WriteQueueEnds write_queue_new(std::filesystem::path part_path, const WriteQueueOptions& options) {
  auto [queue_tx, queue_rx] = unbounded_channel<WriteItem>();
  auto [free_tx, free_rx] = unbounded_channel<WriteBuffer>();
  auto queue = std::make_shared<WriteQueue>(std::move(queue_tx), std::move(free_rx), std::move(part_path), options);
  return WriteQueueEnds{std::move(queue), std::move(queue_rx), std::move(free_tx)};
}

size_t release_write_buffers() { return BufferStash::process().release(); }

size_t write_buffers_kept() { return BufferStash::process().size(); }

SinkWriter::~SinkWriter() { (void)flush(); }

Status SinkWriter::sink_queue_write(uint64_t offset, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  const uint64_t n = bytes.size();
  for (std::optional<OpenRun>* slot : {&a_, &b_}) {
    OpenRun* run = slot->has_value() ? &**slot : nullptr;
    if (run != nullptr && run->end() == offset && run->buffer.size() + n <= RUN_MAX_BYTES) {
      append(run->buffer, bytes);
      return {};
    }
  }
  if (std::optional<Error> failed = stored_failure(*queue_)) return queue_->failure(std::move(*failed));
  TL_ASSIGN(WriteBuffer buffer, queue_->take_buffer());
  buffer.clear();
  append(buffer, bytes);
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
  if (std::optional<Error> failed = stored_failure(*queue_)) return queue_->failure(std::move(*failed));
  return Error::msg("writer stopped");
}

std::pair<ByteRange, ByteRange> SinkWriter::open_runs() const {
  const auto view = [](const std::optional<OpenRun>& r) {
    return r ? ByteRange{r->offset, r->buffer.size()} : ByteRange{0, 0};
  };
  return {view(a_), view(b_)};
}

}  // namespace tarlume
