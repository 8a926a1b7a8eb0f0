/*
 * Holds one text in a function-local static, written under a once flag and published through an
 * atomic flag, so readers need no lock.
 */
#include "engine/net/client_name.h"

#include <atomic>
#include <mutex>

namespace tarlume {
namespace {

struct ClientName {
  std::once_flag once;
  std::string text;              // written once, inside `once`
  std::atomic<bool> set{false};  // release after `text` is written
};

ClientName& client_name() {
  static ClientName name;
  return name;
}

}  // namespace

bool hello_client_name_set(std::string text) {
  ClientName& name = client_name();
  // Stays false for a caller whose lambda call_once does not run.
  bool mine = false;
  std::call_once(name.once, [&] {
    name.text = std::move(text);
    name.set.store(true, std::memory_order_release);
    mine = true;
  });
  return mine;
}

std::optional<std::string_view> hello_client_name() {
  const ClientName& name = client_name();
  // Acquire pairs with the release store: a reader that sees true also sees the finished text.
  if (!name.set.load(std::memory_order_acquire)) return std::nullopt;
  return std::string_view(name.text);
}

}  // namespace tarlume
