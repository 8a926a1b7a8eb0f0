// How a request of the ticket and receive-page API that got no reply, or an answer
// this version cannot go on with, becomes a user sentence that callers can tell apart
// by kind.
#pragma once

#include <string>

#include "base/error.h"
#include "version/server_client.h"

namespace tarlume {

// The server refused this program's version (status 426). Found by type anywhere in a
// failure: `error.find<Mismatch>()`.
class Mismatch final : public Fault {
 public:
  explicit Mismatch(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  std::string text() const override { return message_; }
  // Mismatch { message: "..." }
  std::string debug() const override;

 private:
  std::string message_;
};

// A request got no reply at all: the server was not reached, the TLS handshake
// failed, it did not answer in time, or the request could not be sent.
class Unreached final : public Fault {
 public:
  explicit Unreached(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  std::string text() const override { return message_; }
  // Unreached { message: "..." }
  std::string debug() const override;

 private:
  std::string message_;
};

// The user sentence for a request of `client` that produced no reply, as an Unreached
// failure (`failure` is not kept as its cause). The detail is the failure's whole
// text. A detail naming "certificate" or "UnknownIssuer" gives "{address}'s security
// certificate could not be verified, so nothing was sent. ..." with the detail, even
// when the request also timed out; else a time-out in the failure (HttpTimeout, or an
// OS error ETIMEDOUT) gives "{address} took too long to answer. Check your connection,
// then try again."; anything else "Could not reach {address}. Check your connection,
// then try again. ({detail})".
// Fails: never. Thread: any.
Error describe_request_error(const ServerClient& client, const Error& failure);

}  // namespace tarlume
