// Tells a failure that happened on this machine (a local file or folder that could not
// be opened, made, read or used) from one of the server or the path to it, by its kind:
// such a failure is no missing answer, and trying again does not mend it.
#pragma once

#include <string>

#include "base/error.h"

namespace tarlume {

// The root of a local failure: the text of the root it replaced and, when that was an
// operating-system failure, its errno. Found by type anywhere in a failure:
// `error.holds<LocalFault>()`.
class LocalFault final : public Fault {
 public:
  LocalFault(int code, std::string message) : code_(code), message_(std::move(message)) {}
  // errno of the system failure beneath; 0 when there was none.
  int code() const { return code_; }
  std::string text() const override { return message_; }
  // LocalFault { code: 13, message: "..." }
  std::string debug() const override;

 private:
  int code_;
  std::string message_;
};

// `failure` as a local failure: the same phrases and full text, its root a LocalFault
// that keeps the root's text and errno. A failure that already is one, or that came
// from the other side (PeerError), is returned as it is.
// Fails: never. Thread: any.
Error local_failure(Error failure);

}  // namespace tarlume
