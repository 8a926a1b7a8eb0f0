/*
 * Turns a refused reply of the sync server into a SyncError and gives that failure its texts.
 * check_sync_reply looks in the body for a code and a message, then picks the kind by status first
 * and by code second. The other functions name a kind, wrap a SyncError in the general Error and
 * find it there again.
 */
#include "sync/remote/sync_error.h"

#include "base/json.h"
#include "base/path_text.h"
#include "receive/api/bounds.h"

namespace tarlume {

std::string_view sync_error_kind_name(SyncErrorKind kind) {
  switch (kind) {
    case SyncErrorKind::Revoked: return "Revoked";
    case SyncErrorKind::TokenReplaced: return "TokenReplaced";
    case SyncErrorKind::Expired: return "Expired";
    case SyncErrorKind::UpgradeRequired: return "UpgradeRequired";
    case SyncErrorKind::Conflict: return "Conflict";
    case SyncErrorKind::Forbidden: return "Forbidden";
    case SyncErrorKind::NotFound: return "NotFound";
    case SyncErrorKind::Unreachable: return "Unreachable";
    case SyncErrorKind::QuotaFull: return "QuotaFull";
    case SyncErrorKind::DiskFull: return "DiskFull";
    case SyncErrorKind::InUse: return "InUse";
    case SyncErrorKind::Denied: return "Denied";
    case SyncErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the enum; with no default in the switch, a compiler can still
  // warn of a kind left out.
  return "Other";
}

std::string SyncError::text() const { return kind_ == SyncErrorKind::NotFound ? "not found" : message_; }

std::string SyncError::debug() const {
  std::string out(sync_error_kind_name(kind_));
  if (kind_ != SyncErrorKind::NotFound) out += "(" + message_ + ")";
  return out;
}

Error sync_error(SyncErrorKind kind, std::string message, std::optional<Error> cause) {
  return Error::make<SyncError>(kind, std::move(message), std::move(cause));
}

std::optional<SyncErrorKind> sync_error_kind(const Error& error) {
  const SyncError* e = error.find<SyncError>();
  if (e == nullptr) return std::nullopt;
  return e->kind();
}

SyncError check_sync_reply(uint16_t status, std::string_view body) {
  std::string code;
  std::optional<std::string> message;
  // A body that is not JSON, or whose "error" is no object, leaves code empty and message unset,
  // so the status alone decides. Both strings are copied out because v ends with this if.
  if (Result<json::Value> v = json::parse(body); v.ok()) {
    if (const json::Value* error = v->find("error"); error != nullptr && error->as_object() != nullptr) {
      if (const json::Value* c = error->find("code"); c != nullptr && c->as_string() != nullptr) code = *c->as_string();
      if (const json::Value* m = error->find("message"); m != nullptr && m->as_string() != nullptr)
        message = *m->as_string();
    }
  }
  std::string text = cut_text(message ? std::string_view(*message) : body, kMaxServerMessageBytes);
  // Reads text by reference, so it must not run after a move of text; each branch below does one
  // or the other and returns. Status 500 with body "oops" gives "HTTP 500: oops", the prefix being
  // added after the cut.
  const auto other = [&] {
    return SyncError(SyncErrorKind::Other, "HTTP " + std::to_string(status) + ": " + text);
  };
  const bool quota = code == "quota_full" || code == "no_room";
  switch (status) {
    case 401:
      if (code == "sync_revoked") return SyncError(SyncErrorKind::Revoked, std::move(text));
      if (code == "sync_token_replaced") return SyncError(SyncErrorKind::TokenReplaced, std::move(text));
      if (code == "sync_expired") return SyncError(SyncErrorKind::Expired, std::move(text));
      if (quota) return SyncError(SyncErrorKind::QuotaFull, std::move(text));
      return other();
    case 403: return SyncError(SyncErrorKind::Forbidden, std::move(text));
    case 404: return SyncError(SyncErrorKind::NotFound, {});
    case 409: return SyncError(SyncErrorKind::Conflict, std::move(text));
    case 426: return SyncError(SyncErrorKind::UpgradeRequired, std::move(text));
    case 507: return SyncError(SyncErrorKind::QuotaFull, std::move(text));
    default:
      // 413 with no_room ends here as QuotaFull, while 403 with the same code has already returned
      // Forbidden.
      if (quota) return SyncError(SyncErrorKind::QuotaFull, std::move(text));
      return other();
  }
}

}  // namespace tarlume
