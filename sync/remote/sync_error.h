// The failure of every sync call, sync file transfer and token renewal: a kind that says
// what to do next and a text for the user; and the reading of a refused reply into one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarlume {

// In their declared order.
enum class SyncErrorKind : uint8_t {
  Revoked,
  TokenReplaced,
  Expired,
  UpgradeRequired,
  Conflict,
  Forbidden,
  NotFound,
  Unreachable,
  QuotaFull,
  DiskFull,
  InUse,
  Denied,
  Other,
};

// "Revoked", "TokenReplaced", ... "Other". Fails: never. Thread: any.
std::string_view sync_error_kind_name(SyncErrorKind kind);

// Found by type anywhere a failure travels: `error.find<SyncError>()`. A request that got
// no reply keeps the HTTPS client's failure as its cause (an HttpTimeout among others).
class SyncError final : public Fault {
 public:
  SyncError(SyncErrorKind kind, std::string message, std::optional<Error> cause = std::nullopt)
      : kind_(kind), message_(kind == SyncErrorKind::NotFound ? std::string() : std::move(message)),
        cause_(std::move(cause)) {}

  SyncErrorKind kind() const { return kind_; }
  // The text carried; empty for NotFound.
  const std::string& message() const { return message_; }
  // The failure beneath an Unreachable or Other made from a request's failure; null else.
  const Error* cause() const { return cause_ ? &*cause_ : nullptr; }

  // "not found" for NotFound, else the message alone.
  std::string text() const override;
  // "Conflict(the message)", "NotFound".
  std::string debug() const override;

 private:
  SyncErrorKind kind_;
  std::string message_;
  std::optional<Error> cause_;
};

// An Error whose root is that SyncError. Fails: never. Thread: any.
Error sync_error(SyncErrorKind kind, std::string message, std::optional<Error> cause = std::nullopt);

// The kind of the SyncError at the root of `error`; none when there is none there.
// Fails: never. Thread: any.
std::optional<SyncErrorKind> sync_error_kind(const Error& error);

// The SyncError of a reply whose status is outside 200..299: the body read as
// {"error": {"code", "message"}}; the kind by status, then by code (401: sync_revoked,
// sync_token_replaced, sync_expired, quota_full, no_room; 403, 404, 409, 426, 507 by
// status alone; any other status: quota_full or no_room); "HTTP <status>: <message>"
// for the rest. The message is the error's "message" text, else the whole body; either
// is cut to kMaxServerMessageBytes, so that a huge body never becomes a page line.
// Fails: never. Thread: any.
SyncError check_sync_reply(uint16_t status, std::string_view body);

}  // namespace tarlume
