// The conventions every request of the ticket and receive-page API follows: how it
// carries its ticket, how a reply with an error status becomes a user sentence, and how
// a 2xx reply's body is read.
//
//   request ──send──> no reply ───────────────> describe_request_error → Unreached
//                     reply 2xx ──────────────> ticket_read_reply → JSON value / record
//                     reply 426 (identity) ───> Mismatch (version sentence)
//                     reply other ────────────> Refused {status, code, message}
//
// Callers tell failures apart by type anywhere in the chain: `find<Refused>()` (its
// status and code), `find<Mismatch>()`, `find<Unreached>()`. Nothing here keeps state,
// retries or logs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fields.h"
#include "base/refused.h"
#include "base/result.h"
#include "receive/api/bounds.h"
#include "receive/api/request_error.h"
#include "version/server_client.h"

namespace tarlume {

// The header that carries a ticket's shared secret.
inline constexpr std::string_view kTicketHeader = "x-tarlume-ticket";

// The ticket API's path prefix; every ticket request's target starts with it.
inline constexpr std::string_view kTicketApi = "/api/v1/transfers/ticket/";

// The server's error reply: {"error": {"code", "message", "component", "minimumVersion",
// "docsUrl"}}, each a text, an absent key the empty text.
struct ErrorDetail {
  std::string code;
  std::string message;
  std::string component;
  std::string minimum_version;
  std::string docs_url;
  bool operator==(const ErrorDetail&) const = default;
};
void json_fields(json::Fields& f, ErrorDetail& d);

// Adds `x-tarlume-ticket: <secret>` to `request`. A secret holding a byte the header
// cannot carry (a control byte or 0x7f) makes the client refuse the request before
// contacting the server; that failure goes through describe_request_error like any.
// Fails: never. Thread: any.
void add_ticket_header(HttpRequest& request, std::string_view secret);

// Reads an error reply's body as {"error": {...}}: unknown keys at both levels skipped,
// a key twice, a non-text value for one of the five keys, a missing "error" or trailing
// text make it unreadable. A body that did not arrive whole (reply.body_status) is
// unreadable too. The message is cut to kMaxServerMessageBytes (cut_text).
// Fails: never; nothing for an unreadable body. Thread: any.
std::optional<ErrorDetail> read_error_body(const HttpReply& reply);

// The failure of a reply whose status is not 2xx: a Mismatch for 426 when the client has
// an identity, else a Refused {status, the detail's code, the server's message or the
// sentence for the status: 401/403, 404, 429, 503, or "<address> refused: <status>
// <reason phrase>" ("<unknown status code>" for a status without one)}.
// Fails: always; that is its result. Thread: any.
Error ticket_reply_error(const ServerClient& client, const HttpReply& reply);

// "<address> answered in a way this version does not understand", over `cause`.
// Fails: never. Thread: any.
Error not_understood(const ServerClient& client, Error cause);

// Reads a reply of a ticket or receive-page request. 2xx: the whole body as one JSON
// value (only white space after it); else ticket_reply_error.
// Fails: not_understood over the cause for a 2xx body that did not arrive whole, came
// late, is empty or is not JSON; the ticket_reply_error of any other status.
// Thread: any.
Result<json::Value> ticket_read_reply(const ServerClient& client, const HttpReply& reply);

// The same for a typed reply: a 2xx body that does not match T is not understood.
template <json::Decodable T>
Status ticket_read_record(const ServerClient& client, const HttpReply& reply, T& out) {
  if (reply.status < 200 || reply.status > 299) return ticket_reply_error(client, reply);
  if (!reply.body_status.ok()) return not_understood(client, reply.body_status.error());
  if (Status read = json::read(reply.body, out); !read.ok()) return not_understood(client, read.error());
  return {};
}

// Sends `request` through `client`, gathering at most kMaxJsonReplyBytes of its body.
// Fails: describe_request_error (an Unreached) when no reply came. Thread: any.
Result<HttpReply> ticket_send(const ServerClient& client, const HttpRequest& request);

// How version sentences name a product: "Tarlume Desktop" or "the Tarlume command
// line". Fails: never. Thread: any.
std::string_view product_name(ClientProduct product);

// The sentence for a server that refused this program's version (426): names the
// product ("Tarlume Desktop" or "the Tarlume command line", the detail's component
// deciding when it is "desktop" or "cli"), the server's minimumVersion as written when it
// is a version triplet, the own version, and the detail's docsUrl when it is a plain
// https link of 8..200 bytes, else the product's download page.
// Fails: never. Thread: any.
std::string version_mismatch_message(ClientProduct product, std::string_view own_version, std::string_view address,
                                     const ErrorDetail& detail);

// "2.17.0" and "2.17.0-dev.17" give {2, 17, 0}: white space trimmed, anything from the
// first "-" or "+" dropped, exactly three parts, each an optional "+" and ASCII digits
// that fit in 64 bits.
// Fails: never; nothing for any other text. Thread: any.
std::optional<std::array<uint64_t, 3>> parse_version_triplet(std::string_view text);

// The product's download page on the product site: the site and "/download", the
// same for every product. Fails: never. Thread: any.
std::string download_page(ClientProduct product);

}  // namespace tarlume
