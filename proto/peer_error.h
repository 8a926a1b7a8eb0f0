// Failures reported by the other side of a transfer, and the tidying of failure texts
// that cross between the two sides.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "proto/msg.h"

namespace tarlume {

// The other side's own report of a failure: a refusal or an error message. Callers tell
// it from local and network failures by type (`Error::holds<PeerError>()`), never by
// its wording.
class PeerError final : public Fault {
 public:
  explicit PeerError(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }
  // PeerError("the receiver refused the file: no room")
  std::string debug() const override;
  // The multi-line debug form: the quoted text on a line of its own, indented by four
  // spaces and followed by a comma.
  std::string debug_pretty() const;

 private:
  std::string text_;
};

// An Error whose root is a PeerError with this text.
Error peer_error(std::string text);

// A `reject` gives "the receiver refused the file: " + tidied reason, an `error` gives
// "the other side reported an error: " + tidied text; every other kind gives nothing.
// Never fails. Any thread.
std::optional<Error> peer_error_from_msg(const Msg& msg);

// Removes absolute paths from a failure text before it goes to the other side or is
// shown from it: pieces (split at ": ") that are only a path are dropped, and a path
// word inside a piece is cut to its last component. Never fails; may return "". Any
// thread.
std::string tidy_error_text(std::string_view text);

}  // namespace tarlume
