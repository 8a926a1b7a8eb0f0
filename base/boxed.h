// Holds at most one T on the heap, with the value semantics of std::optional<T>: for a
// large record that most of its owners leave empty, so that each owner stays small and a
// table of them touches little memory.
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace tarlume {

template <class T>
class Boxed {
 public:
  using value_type = T;

  Boxed() = default;
  Boxed(std::nullopt_t) {}
  Boxed(const T& v) : p_(std::make_unique<T>(v)) {}
  Boxed(T&& v) : p_(std::make_unique<T>(std::move(v))) {}
  Boxed(const std::optional<T>& v) : p_(v ? std::make_unique<T>(*v) : nullptr) {}
  Boxed(const Boxed& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  ~Boxed() = default;

  Boxed& operator=(const Boxed& other) {
    if (this != &other) assign(other.p_.get());
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(std::nullopt_t) noexcept {
    p_.reset();
    return *this;
  }
  Boxed& operator=(const T& v) {
    assign(&v);
    return *this;
  }
  Boxed& operator=(T&& v) {
    if (p_) {
      *p_ = std::move(v);
    } else {
      p_ = std::make_unique<T>(std::move(v));
    }
    return *this;
  }
  Boxed& operator=(const std::optional<T>& v) {
    assign(v ? &*v : nullptr);
    return *this;
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    p_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *p_;
  }
  void reset() noexcept { p_.reset(); }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) { return a ? b && *a == *b : !b; }
  friend bool operator==(const Boxed& a, std::nullopt_t) { return !a; }
  friend bool operator==(const Boxed& a, const std::optional<T>& b) { return a ? b && *a == *b : !b; }

 private:
  void assign(const T* v) {
    if (v == nullptr) {
      p_.reset();
    } else if (p_) {
      *p_ = *v;
    } else {
      p_ = std::make_unique<T>(*v);
    }
  }

  std::unique_ptr<T> p_;
};

}  // namespace tarlume
