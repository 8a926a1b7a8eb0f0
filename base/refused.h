// The failure of an HTTPS request that the server answered with an error status.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tarlume {

// Raised by the HTTPS client; the retry rules read `status` (found by type,
// `Error::find<Refused>()`), never the wording.
class Refused final : public Fault {
 public:
  Refused(uint16_t status, std::string message) : status_(status), message_(std::move(message)) {}
  // The HTTP status of the answer, e.g. 404 or 503.
  uint16_t status() const { return status_; }
  std::string text() const override { return message_; }
  // Refused { status: 404, message: "..." }
  std::string debug() const override;

 private:
  uint16_t status_;
  std::string message_;
};

}  // namespace tarlume
