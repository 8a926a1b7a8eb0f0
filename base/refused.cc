/*
 * Formats a refusal's status, code and message as debug text.
 */
#include "base/refused.h"

namespace tarlume {

std::string Refused::debug() const {
  return "Refused { status: " + std::to_string(status_) + ", code: \"" + code_ + "\", message: \"" + message_ + "\" }";
}

}  // namespace tarlume
