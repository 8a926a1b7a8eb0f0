// The records of a receive page as the server sends them, and the two calls that close
// a send: finish (retried while the files are still arriving) and the status poll that
// follows the server's virus scan.
//
//   receive_finish ──409 still_arriving──> every 1 s, up to 1 h ──> Receipt
//        │                                                            │
//        └─ receipt_scan_settled? ── no ──> receive_status: every 3 s, up to 15 min
//
// Both loops take a stop flag, looked at between short sleeps, so quitting or cancelling
// a job is never held by them.
//
// Records read from a server are strict: unknown keys skipped, a key twice refused, null
// refused except for the fields marked optional, integers only as non-negative whole
// numbers without fraction or exponent (base/json's reader refuses the rest).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"
#include "base/clock.h"
#include "receive/api/ticket_types.h"
#include "version/server_client.h"

namespace tarlume {

// The header that carries a receive page's upload token.
inline constexpr std::string_view kUploadHeader = "x-tarlume-upload";

// The receive-page API's path prefix.
inline constexpr std::string_view kReceiveApi = "/api/v1/receive/desktop/";

// The look of a page; every text empty when absent.
struct Branding {
  std::string company_name;
  std::string accent;
  std::string logo;
  std::string logo_dark;
  bool operator==(const Branding&) const = default;
};
void json_fields(json::Fields& f, Branding& b);

// The description of a receive page, in the server's key order. `show_badge`,
// `expires_at` and `limits` are carried, not interpreted.
struct SendInfo {
  std::string submission_id;
  std::string name;
  std::string message;
  std::string owner_name;
  Branding branding;
  bool show_badge = false;
  std::string sender_email;
  std::string sender_name;
  std::optional<uint64_t> max_bytes_per_submission;  // none: no limit
  std::optional<uint64_t> max_files;                 // none: no limit
  std::vector<std::string> allowed_types;            // ".pdf"; empty: every type
  std::optional<uint64_t> room_left;                 // none: no limit
  std::optional<std::string> expires_at;
  std::string limits;  // the server's own sentence, shown unchanged
  bool scanning = false;
  bool operator==(const SendInfo&) const = default;
};
void json_fields(json::Fields& f, SendInfo& s);

// What is kept of a page's description, so that a server's reply cannot grow every
// snapshot and transfers.json without end: names, owner, sender and ids to
// kMaxPageNameBytes, the message and the limits sentence to kMaxPageTextBytes (both by
// cut_text), a logo longer than kMaxPageLogoBytes dropped (a cut one would not draw),
// and the first kMaxPageTypes allowed types, each cut to kMaxPageTypeBytes (either only
// refuses more files).
inline constexpr size_t kMaxPageNameBytes = 256;
inline constexpr size_t kMaxPageTextBytes = 4096;
inline constexpr size_t kMaxPageLogoBytes = 256 * 1024;
inline constexpr size_t kMaxPageTypes = 64;
inline constexpr size_t kMaxPageTypeBytes = 32;

// `send` held to the bounds above. Fails: never. Thread: any.
SendInfo bounded_send_info(SendInfo send);

// The redeem call's reply: the page's upload token and its description. Both keys are
// required; the reply may also be the array of the two values in this order.
struct Redeemed {
  std::string upload_token;  // secret: never shown, logged or stored
  SendInfo send;
};
void json_fields(json::Fields& f, Redeemed& r);

// The ticket call's reply. All three keys are required, though only `ticket` is used;
// the array form holds them in this order.
struct ReceiveTicket {
  std::string ticket_id;
  std::string ticket;  // the transfer ticket's text, with its secret
  std::string expires_at;
};
void json_fields(json::Fields& f, ReceiveTicket& t);

// One stored file of a receipt.
struct ReceiptFile {
  std::string path;
  uint64_t bytes = 0;
  std::string checksum;  // the server's BLAKE3, as text
  std::optional<std::string> scan_result;
  bool operator==(const ReceiptFile&) const = default;
};
void json_fields(json::Fields& f, ReceiptFile& r);

// The server's account of a completed send. `scan_state` is empty, "scanning" or
// "pending" while the scan runs; any other text is final.
struct Receipt {
  std::string submission_id;
  std::vector<ReceiptFile> files;
  uint64_t bytes = 0;
  std::string scan_state;
  std::optional<std::string> emailed_to;
  bool operator==(const Receipt&) const = default;
};
void json_fields(json::Fields& f, Receipt& r);

// Adds `x-tarlume-upload: <token>`. A token holding a byte a header cannot carry (a
// control byte other than tab, or 0x7f) makes the client refuse the request before
// anything goes out; the failure is then describe_request_error's "Could not reach".
// Fails: never. Thread: any.
void add_upload_header(HttpRequest& request, std::string_view token);

// True when `scan_state` is final: not empty, not "scanning", not "pending" (exact).
// Fails: never. Thread: any.
bool receipt_scan_settled(std::string_view scan_state);

// How long the closing calls keep at it, and the pause between tries.
inline constexpr uint64_t kFinishLimitNs = uint64_t{3600} * 1'000'000'000;
inline constexpr uint64_t kFinishPauseNs = 1'000'000'000;
inline constexpr uint64_t kStatusLimitSeconds = 899;  // polling stops once elapsed exceeds it
inline constexpr uint64_t kStatusPauseNs = 3'000'000'000;

// Tells the server every file of the send has been copied (POST finish, body {}) and
// returns its receipt. A refusal with the code "still_arriving" is tried again every
// second for up to an hour after the first try; the stop flag, looked at between short
// sleeps, ends the waiting at once with that refusal.
// Fails: describe_request_error's Unreached; the Refused (or Mismatch) of the reply,
// the last "still_arriving" one after the hour or a stop; not_understood for a 2xx body
// that is no Receipt. Thread: any; blocks for its requests and pauses.
Result<Receipt> receive_finish(const ServerClient& client, std::string_view token, const std::atomic<bool>& stop,
                               const WaitClock& clock = WaitClock::system());

// Follows the server's scan: while `receipt`'s scan state is not settled and at most 899
// whole seconds have passed, waits 3 s and asks for the status; a status carrying a
// receipt replaces it whole. Any failure of a status call ends the polling silently;
// a stop ends it at once. Returns the newest receipt it knows.
// Fails: never. Thread: any; blocks for its requests and pauses.
Receipt receive_status(const ServerClient& client, std::string_view token, Receipt receipt,
                       const std::atomic<bool>& stop, const WaitClock& clock = WaitClock::system());

}  // namespace tarlume
