// A FIFO ring that grows by doubling and never shrinks, so that a queue or a sample
// window that has reached its working size allocates nothing more.
//
// Fails: never (allocation failure aside). Thread: one at a time; the owner locks.
#pragma once

#include <cassert>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace tarlume {

template <class T>
class Ring {
 public:
  // first_size: the slots made at the first push (at least 1).
  explicit Ring(std::size_t first_size) : first_size_(first_size == 0 ? 1 : first_size) {}

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // i: 0 is the oldest, size() - 1 the newest.
  T& operator[](std::size_t i) {
    assert(i < count_);
    return *slots_[slot(i)];
  }
  const T& operator[](std::size_t i) const {
    assert(i < count_);
    return *slots_[slot(i)];
  }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[count_ - 1]; }
  const T& back() const { return (*this)[count_ - 1]; }

  void push_back(T&& v) {
    if (count_ == slots_.size()) grow();
    slots_[slot(count_)].emplace(std::move(v));
    ++count_;
  }
  void push_back(const T& v) { push_back(T(v)); }

  T pop_front() {
    assert(count_ > 0);
    std::optional<T>& s = slots_[head_];
    T v = std::move(*s);
    s.reset();
    if (++head_ == slots_.size()) head_ = 0;
    --count_;
    return v;
  }

  T pop_back() {
    assert(count_ > 0);
    std::optional<T>& s = slots_[slot(count_ - 1)];
    T v = std::move(*s);
    s.reset();
    --count_;
    return v;
  }

 private:
  std::size_t slot(std::size_t i) const {
    std::size_t at = head_ + i;
    if (at >= slots_.size()) at -= slots_.size();
    return at;
  }

  void grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? first_size_ : 2 * slots_.size());
    for (std::size_t i = 0; i < count_; ++i) bigger[i].emplace(std::move(*slots_[slot(i)]));
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::size_t first_size_;
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;   // 0..slots_.size()-1 once storage exists
  std::size_t count_ = 0;  // 0..slots_.size()
};

}  // namespace tarlume
