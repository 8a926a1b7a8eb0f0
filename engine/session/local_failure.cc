/*
 * Rebuilds a failure on a LocalFault root, which the retry rules then find by type.
 */
#include "engine/session/local_failure.h"

#include <utility>
#include <vector>

#include "proto/peer_error.h"

namespace tarlume {

std::string LocalFault::debug() const {
  return "LocalFault { code: " + std::to_string(code_) + ", message: \"" + message_ + "\" }";
}

Error local_failure(Error failure) {
  if (failure.holds<LocalFault>() || failure.holds<PeerError>()) return failure;
  Error out = Error::make<LocalFault>(failure.os_code(), failure.root_text());
  const std::vector<std::string>& phrases = failure.phrases();
  // Phrases are stored outermost first, so adding them from the back restores the same full text.
  for (auto phrase = phrases.rbegin(); phrase != phrases.rend(); ++phrase) (void)std::move(out).context(*phrase);
  return out;
}

}  // namespace tarlume
