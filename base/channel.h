// Carries values between threads: bounded, rendezvous and unbounded channels with any
// number of sending and receiving ends.
//
// Every value sent is received by exactly one receiving end, in the order sent. The
// ends are cheap copyable handles; a copy is one more end of the same channel. When
// the last Sender is gone (or any Sender calls `close`), receivers take what is queued
// and then see Closed. When the last Receiver is gone, the values still queued are
// destroyed and every send fails, handing its value back to the caller. Each
// operation takes one mutex: these channels carry chunks and buffers between pipeline
// stages, not single packets. After the queue has grown to its working size, sending
// and receiving allocate nothing.
#pragma once

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/ring.h"

namespace tarlume {

enum class SendStatus {
  Ok,
  Full,          // try_send only: no room (rendezvous: no receiver waiting)
  Timeout,       // the time limit passed first
  Disconnected,  // no receiving end is left, or the channel was closed
};

enum class RecvStatus {
  Ok,
  Empty,    // try_recv only: nothing queued yet, senders still there
  Timeout,  // the time limit passed first
  Closed,   // nothing queued and no sending end left (or closed)
};

// Outcome of a send. A value that was not sent comes back in `value`.
template <class T>
struct [[nodiscard]] SendResult {
  SendStatus status = SendStatus::Ok;
  std::optional<T> value;  // set exactly when status is not Ok
  bool ok() const { return status == SendStatus::Ok; }
};

// Outcome of a receive that can come back without a value.
template <class T>
struct [[nodiscard]] RecvResult {
  RecvStatus status = RecvStatus::Closed;
  std::optional<T> value;  // set exactly when status is Ok
  bool ok() const { return status == RecvStatus::Ok; }
};

namespace detail {

using ChannelClock = std::chrono::steady_clock;

// `now + d`, saturating instead of overflowing for very long limits.
template <class Rep, class Period>
ChannelClock::time_point channel_deadline(std::chrono::duration<Rep, Period> d) {
  const ChannelClock::time_point now = ChannelClock::now();
  if (d <= std::chrono::duration<Rep, Period>::zero()) return now;
  const auto room = ChannelClock::time_point::max() - now;
  if (d >= room) return ChannelClock::time_point::max();
  return now + std::chrono::duration_cast<ChannelClock::duration>(d);
}

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// The state shared by all ends of one channel.
template <class T>
class ChannelCore {
 public:
  // capacity: 0 for rendezvous, kUnbounded for unbounded.
  explicit ChannelCore(std::size_t capacity)
      : capacity_(capacity), queue_(capacity == 0 ? 1 : std::min<std::size_t>(capacity, 16)) {}

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void add_receiver() {
    std::lock_guard lock(mu_);
    ++receivers_;
  }

  void drop_sender() {
    {
      std::lock_guard lock(mu_);
      if (--senders_ > 0 || closed_) return;
      closed_ = true;
    }
    not_empty_.notify_all();
  }

  void drop_receiver() {
    Ring<T> orphans(1);  // destroyed after the lock is released
    {
      std::lock_guard lock(mu_);
      if (--receivers_ > 0) return;
      // A rendezvous sender waiting for its value to be taken takes it back itself.
      if (!awaiting_pickup_) std::swap(orphans, queue_);
    }
    not_full_.notify_all();
    taken_.notify_all();
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  SendResult<T> send(T&& v, const ChannelClock::time_point* deadline) {
    std::unique_lock lock(mu_);
    const std::size_t room = capacity_ == 0 ? 1 : capacity_;
    auto can_go = [&] { return disconnected() || queue_.size() < room; };
    if (!wait(not_full_, lock, deadline, can_go)) return {SendStatus::Timeout, std::move(v)};
    if (disconnected()) return {SendStatus::Disconnected, std::move(v)};
    queue_.push_back(std::move(v));
    if (capacity_ != 0) {
      lock.unlock();
      not_empty_.notify_one();
      return {};
    }
    // Rendezvous: the one slot now holds our value; wait until a receiver takes it.
    awaiting_pickup_ = true;
    const uint64_t before = taken_count_;
    not_empty_.notify_one();
    auto taken = [&] { return taken_count_ != before || receivers_ == 0; };
    const bool in_time = wait(taken_, lock, deadline, taken);
    if (taken_count_ != before) return {};
    // Not taken, so the slot still holds our value alone.
    awaiting_pickup_ = false;
    SendResult<T> back{in_time ? SendStatus::Disconnected : SendStatus::Timeout, queue_.pop_back()};
    lock.unlock();
    not_full_.notify_one();
    return back;
  }

  SendResult<T> try_send(T&& v) {
    std::unique_lock lock(mu_);
    if (disconnected()) return {SendStatus::Disconnected, std::move(v)};
    const bool room =
        capacity_ == 0 ? queue_.empty() && waiting_receivers_ > 0 : queue_.size() < capacity_;
    if (!room) return {SendStatus::Full, std::move(v)};
    queue_.push_back(std::move(v));
    lock.unlock();
    not_empty_.notify_one();
    return {};
  }

  RecvResult<T> recv(const ChannelClock::time_point* deadline, bool wait_at_all) {
    std::unique_lock lock(mu_);
    if (queue_.empty() && !closed_) {
      if (!wait_at_all) return {RecvStatus::Empty, std::nullopt};
      ++waiting_receivers_;
      const bool in_time =
          wait(not_empty_, lock, deadline, [&] { return !queue_.empty() || closed_; });
      --waiting_receivers_;
      if (!in_time) return {RecvStatus::Timeout, std::nullopt};
    }
    if (queue_.empty()) return {RecvStatus::Closed, std::nullopt};
    RecvResult<T> out{RecvStatus::Ok, queue_.pop_front()};
    const bool rendezvous = capacity_ == 0;
    if (rendezvous) {
      ++taken_count_;
      awaiting_pickup_ = false;
    }
    lock.unlock();
    // Several senders can be waiting here at once: the one whose value was just taken,
    // and, since notifying after the unlock, the sender that already refilled the slot.
    if (rendezvous) taken_.notify_all();
    // Unbounded channels have no sender waiting for room.
    if (capacity_ != kUnbounded) not_full_.notify_one();
    return out;
  }

 private:
  bool disconnected() const { return closed_ || receivers_ == 0; }

  // Waits for `ready`, without limit when `deadline` is null. False only when the
  // deadline passed with `ready` still false.
  template <class Pred>
  static bool wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   const ChannelClock::time_point* deadline, Pred ready) {
    if (deadline == nullptr) {
      cv.wait(lock, ready);
      return true;
    }
    return cv.wait_until(lock, *deadline, ready);
  }

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_empty_;  // receivers wait here
  std::condition_variable not_full_;   // senders wait here for room
  std::condition_variable taken_;      // a rendezvous sender waits here for pickup
  Ring<T> queue_;                      // rendezvous: at most one value
  std::size_t senders_ = 1;
  std::size_t receivers_ = 1;
  std::size_t waiting_receivers_ = 0;  // receivers blocked in recv; rendezvous try_send needs one
  bool closed_ = false;                // no more sends: closed, or no sender left
  bool awaiting_pickup_ = false;       // rendezvous: the queued value's sender waits for it
  uint64_t taken_count_ = 0;           // rendezvous: values taken so far
};

}  // namespace detail

template <class T>
struct ChannelEnds;
template <class T>
ChannelEnds<T> bounded_channel(std::size_t capacity);
template <class T>
ChannelEnds<T> unbounded_channel();

// A sending end. Copies are more sending ends of the same channel; the channel closes
// for receivers when the last one is destroyed. All operations are safe from any
// number of threads at once, also on one shared Sender.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Sends `v`, waiting while the channel is full (rendezvous: until a receiver has
  // taken it). Fails with Disconnected, the value given back, when no receiving end is
  // left or the channel was closed. Any thread.
  SendResult<T> send(T v) const { return core().send(std::move(v), nullptr); }

  // As send, but gives up at `deadline` with Timeout and the value given back.
  SendResult<T> send_until(T v, std::chrono::steady_clock::time_point deadline) const {
    return core().send(std::move(v), &deadline);
  }
  template <class Rep, class Period>
  SendResult<T> send_for(T v, std::chrono::duration<Rep, Period> limit) const {
    const auto deadline = detail::channel_deadline(limit);
    return core().send(std::move(v), &deadline);
  }

  // Sends `v` only if that needs no wait: Full when the channel is full (rendezvous:
  // when no receiver is waiting in recv), Disconnected as for send; the value is given
  // back on either. Any thread.
  SendResult<T> try_send(T v) const { return core().try_send(std::move(v)); }

  // Ends sending for every sending end: sends fail from now on (waiting senders wake
  // with Disconnected) and receivers see Closed once they have taken what is queued. A
  // rendezvous sender already waiting for pickup keeps waiting. Any thread.
  void close() const { core().close(); }

 private:
  template <class U>
  friend ChannelEnds<U> bounded_channel(std::size_t capacity);
  template <class U>
  friend ChannelEnds<U> unbounded_channel();

  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  detail::ChannelCore<T>& core() const {
    assert(core_ && "use of a moved-from Sender");
    return *core_;
  }
  void release() {
    if (core_) core_->drop_sender();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A receiving end. Copies are more receiving ends of the same channel; each value goes
// to exactly one of them. When the last one is destroyed, queued values are destroyed
// and sends fail. All operations are safe from any number of threads at once, also on
// one shared Receiver.
template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : core_(other.core_) {
    if (core_) core_->add_receiver();
  }
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(const Receiver& other) {
    if (this != &other) *this = Receiver(other);
    return *this;
  }
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next value, waiting as long as needed; nullopt once the channel is closed and
  // drained. Any thread.
  std::optional<T> recv() const { return std::move(core().recv(nullptr, true).value); }

  // The next value if one is queued: Ok, Empty, or Closed (closed and drained). Never
  // waits. Any thread.
  RecvResult<T> try_recv() const { return core().recv(nullptr, false); }

  // The next value, waiting until `deadline`: Ok, Timeout, or Closed. A value already
  // queued is taken even when the deadline has passed. Any thread.
  RecvResult<T> recv_until(std::chrono::steady_clock::time_point deadline) const {
    return core().recv(&deadline, true);
  }
  template <class Rep, class Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> limit) const {
    const auto deadline = detail::channel_deadline(limit);
    return core().recv(&deadline, true);
  }

 private:
  template <class U>
  friend ChannelEnds<U> bounded_channel(std::size_t capacity);
  template <class U>
  friend ChannelEnds<U> unbounded_channel();

  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  detail::ChannelCore<T>& core() const {
    assert(core_ && "use of a moved-from Receiver");
    return *core_;
  }
  void release() {
    if (core_) core_->drop_receiver();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// The first two ends of a new channel: `auto [tx, rx] = bounded_channel<Chunk>(32);`
template <class T>
struct ChannelEnds {
  Sender<T> tx;
  Receiver<T> rx;
};

// A channel that holds at most `capacity` values; with capacity 0 it is a rendezvous
// channel, where a send waits until a receiver has taken the value. Storage grows to
// the capacity as it is used. Never fails; any thread.
template <class T>
ChannelEnds<T> bounded_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return ChannelEnds<T>{Sender<T>(core), Receiver<T>(core)};
}

// A channel without a limit: sends never wait. Never fails; any thread.
template <class T>
ChannelEnds<T> unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>(detail::kUnbounded);
  return ChannelEnds<T>{Sender<T>(core), Receiver<T>(core)};
}

}  // namespace tarlume
