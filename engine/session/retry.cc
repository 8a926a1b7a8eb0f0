#include "engine/session/retry.h"

#include <cerrno>
#include <string>
#include <string_view>

#include "base/refused.h"
#include "engine/net/handshake.h"
#include "engine/session/local_failure.h"
#include "proto/peer_error.h"

namespace tarlume {
namespace {

// In the order they are tried; the first hit decides.
constexpr std::string_view kPermanentPhrases[] = {
    "permission denied",
    "no space left",
    "no such file",
    "not a regular file",
    "is a directory",
    "authentication",
    "publickey",
    "host key verification",
    "protocol version",
    "speaks version",
    "climbs out of the folder",
    "absolute path",
    "drive letter",
    "nul byte",
    "hash differs",
    "check failed",
    "key file",
    "ask for a new one",
    "is already there",
    "are reserved",
    "cannot be stored here",
    "update it and try again",
    "stopped by an administrator",
    "quota is full",
    "can't take more files",
};

constexpr std::string_view kPeerPhrases[] = {"receiver: ", "sender: "};

constexpr std::string_view kHttpsFinalPhrases[] = {
    "receiver: ", "sender: ", "cannot write", "cannot read", "cannot create", "cannot size", "cannot move",
};

constexpr int kNoSpace = 28;  // ENOSPC
constexpr int kQuota = 122;   // EDQUOT

// Every phrase is ASCII, so lower-casing the ASCII bytes finds each one wherever
// Unicode lower-casing would: the bytes of other characters are all 0x80 and up and
// stay as they are, and an ASCII capital between them is still lowered.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

template <size_t N>
bool holds_any(std::string_view text, const std::string_view (&phrases)[N]) {
  for (const std::string_view phrase : phrases) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool error_is_permanent(const Error& e) {
  if (e.holds<LocalFault>() || e.holds<HelloRefused>()) return true;
  if (const auto* os = e.find<OsFault>()) {
    const int code = os->code();
    if (code == ENOENT || code == EACCES || code == EPERM || code == kNoSpace || code == kQuota) return true;
  }
  return holds_any(ascii_lower(e.text()), kPermanentPhrases);
}

bool error_is_from_peer(const Error& e) {
  if (e.holds<PeerError>()) return true;
  return holds_any(e.text(), kPeerPhrases);
}

bool error_was_answered(const Error& e) {
  return e.holds<LocalFault>() || e.holds<HelloRefused>() || error_is_from_peer(e);
}

bool https_error_is_retryable(const Error& e) {
  if (e.holds<PeerError>() || e.holds<LocalFault>()) return false;
  if (const auto* refused = e.find<Refused>()) {
    const uint16_t status = refused->status();
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
  }
  return !holds_any(e.text(), kHttpsFinalPhrases);
}

}  // namespace tarlume
