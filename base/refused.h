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
  Refused(uint16_t status, std::string code, std::string message)
      : status_(status), code_(std::move(code)), message_(std::move(message)) {}
  // The HTTP status of the answer, e.g. 404 or 503.
  uint16_t status() const { return status_; }
  // The server's own word for the refusal ("session_not_ready"); empty when it gave none.
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  std::string text() const override { return message_; }
  // Refused { status: 404, code: "...", message: "..." }
  std::string debug() const override;

 private:
  uint16_t status_;
  std::string code_;
  std::string message_;
};

}  // namespace tarlume
