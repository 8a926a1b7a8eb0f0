// Keeps the shell's managed state: one shared value of each type, registered once
// (set-up registers the application state, the sync start-up its bridge) and looked up
// by type from any thread, as the exit handler does.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>
#include <vector>

namespace tarlume {

class ManagedState {
 public:
  // Keeps `value` as the one T. Answers false, and drops `value`, when a T is already
  // kept: the first registration stays. Fails: never. Thread: any.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    for (const auto& [type, held] : items_) {
      if (type == std::type_index(typeid(T))) return false;
    }
    items_.emplace_back(std::type_index(typeid(T)), std::move(value));
    return true;
  }

  // The T kept, or null when none was registered. Fails: never. Thread: any.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    for (const auto& [type, held] : items_) {
      if (type == std::type_index(typeid(T))) return std::static_pointer_cast<T>(held);
    }
    return nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> items_;  // a handful
};

}  // namespace tarlume
