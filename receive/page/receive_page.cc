/*
 * Holds the calls made with a page's upload token, the JSON mappings of the page's records, and
 * the bounds put on text a server supplies. Finishing a send repeats its POST while the server
 * answers that files are still arriving; the status call then polls from the receipt it is given
 * until the scan settles. Both loops sleep through the same sliced pause, so a stop flag set by
 * another thread ends either one early. They differ on failure: finishing returns the error, while
 * polling returns the latest receipt it has.
 */
#include "receive/page/receive_page.h"

#include <algorithm>

#include "base/path_text.h"
#include "receive/api/ticket_request.h"

namespace tarlume {
namespace {

// A stop is seen within this much of a pause.
constexpr uint64_t kStopSliceNs = 100'000'000;

// The status call's reply; `state` and `via` are read only to check the reply.
struct PageStatus {
  std::string state;
  std::string via;
  std::optional<Receipt> receipt;
};

void json_fields(json::Fields& f, PageStatus& s) {
  f.name("Status");
  f.defaulted("state", s.state);
  f.defaulted("via", s.via);
  f.optional("receipt", s.receipt);
}

// Sleeps `ns` in short slices; false as soon as `stop` is set (before or during).
bool pause_unless_stopped(const WaitClock& clock, uint64_t ns, const std::atomic<bool>& stop) {
  // A pause of 250 ms sleeps 100, 100 and 50 ms, with the flag read before each slice and once
  // more after the last. A zero pause still reads it.
  while (ns > 0) {
    if (stop.load(std::memory_order_relaxed)) return false;
    const uint64_t slice = std::min(ns, kStopSliceNs);
    clock.sleep_ns(slice);
    ns -= slice;
  }
  return !stop.load(std::memory_order_relaxed);
}

HttpRequest page_request(std::string method, std::string_view call, std::string_view token) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::string(kReceiveApi) + std::string(call);
  add_upload_header(request, token);
  return request;
}

// Picks out the one refusal worth repeating the finish call for; a failure without a Refused in
// it, or with another code, answers false.
bool still_arriving(const Error& e) {
  const Refused* refused = e.find<Refused>();
  return refused != nullptr && refused->code() == "still_arriving";
}

}  // namespace

SendInfo bounded_send_info(SendInfo send) {
  // Going through pointers rewrites each field in place under one shared bound.
  for (std::string* name : {&send.submission_id, &send.name, &send.owner_name, &send.branding.company_name,
                            &send.branding.accent, &send.sender_email, &send.sender_name}) {
    *name = cut_text(*name, kMaxPageNameBytes);
  }
  // Handled apart from the names because it may be absent, and absent must stay absent rather than
  // become empty text.
  if (send.expires_at) send.expires_at = cut_text(*send.expires_at, kMaxPageNameBytes);
  send.message = cut_text(send.message, kMaxPageTextBytes);
  send.limits = cut_text(send.limits, kMaxPageTextBytes);
  for (std::string* logo : {&send.branding.logo, &send.branding.logo_dark}) {
    // An oversized logo is dropped whole, unlike the text above, since part of a logo cannot stand
    // in for it.
    if (logo->size() > kMaxPageLogoBytes) logo->clear();
  }
  // A cut type matches no file and a shorter list is still a list: both only refuse more.
  if (send.allowed_types.size() > kMaxPageTypes) send.allowed_types.resize(kMaxPageTypes);
  for (std::string& type : send.allowed_types) type = cut_text(type, kMaxPageTypeBytes);
  return send;
}

void json_fields(json::Fields& f, Branding& b) {
  f.name("Branding");
  f.defaulted("companyName", b.company_name);
  f.defaulted("accent", b.accent);
  f.defaulted("logo", b.logo);
  f.defaulted("logoDark", b.logo_dark);
}

void json_fields(json::Fields& f, SendInfo& s) {
  f.name("SendInfo");
  f.defaulted("submissionId", s.submission_id);
  f.defaulted("name", s.name);
  f.defaulted("message", s.message);
  f.defaulted("ownerName", s.owner_name);
  f.defaulted("branding", s.branding);
  f.defaulted("showBadge", s.show_badge);
  f.defaulted("senderEmail", s.sender_email);
  f.defaulted("senderName", s.sender_name);
  f.optional("maxBytesPerSubmission", s.max_bytes_per_submission);
  f.optional("maxFiles", s.max_files);
  f.defaulted("allowedTypes", s.allowed_types);
  f.optional("roomLeft", s.room_left);
  f.optional("expiresAt", s.expires_at);
  f.defaulted("limits", s.limits);
  f.defaulted("scanning", s.scanning);
}

void json_fields(json::Fields& f, Redeemed& r) {
  f.name("Redeemed");
  // Both parts are required: without the token no later call could carry its header, so a reply
  // lacking it fails to read.
  f.required("uploadToken", r.upload_token);
  f.required("send", r.send);
}

void json_fields(json::Fields& f, ReceiveTicket& t) {
  f.name("ReceiveTicket");
  f.required("ticketId", t.ticket_id);
  f.required("ticket", t.ticket);
  f.required("expiresAt", t.expires_at);
}

void json_fields(json::Fields& f, ReceiptFile& r) {
  f.name("ReceiptFile");
  f.defaulted("path", r.path);
  f.defaulted("bytes", r.bytes);
  f.defaulted("checksum", r.checksum);
  f.optional("scanResult", r.scan_result);
}

void json_fields(json::Fields& f, Receipt& r) {
  f.name("Receipt");
  f.defaulted("submissionId", r.submission_id);
  f.defaulted("files", r.files);
  f.defaulted("bytes", r.bytes);
  f.defaulted("scanState", r.scan_state);
  f.optional("emailedTo", r.emailed_to);
}

void add_upload_header(HttpRequest& request, std::string_view token) {
  request.headers.push_back(HttpHeader{std::string(kUploadHeader), std::string(token)});
}

bool receipt_scan_settled(std::string_view scan_state) {
  // An empty state counts as unsettled, so a receipt that says nothing yet is polled further. Any
  // word other than these two settles it, which keeps an unfamiliar state from holding the loop
  // until its time limit.
  return !scan_state.empty() && scan_state != "scanning" && scan_state != "pending";
}

Result<Receipt> receive_finish(const ServerClient& client, std::string_view token, const std::atomic<bool>& stop,
                               const WaitClock& clock) {
  // The deadline is fixed before the first request but tested only after a refusal, so at least
  // one attempt is made, and a success that comes late is still returned.
  const uint64_t deadline = clock.now_ns() + kFinishLimitNs;
  HttpRequest request = page_request("POST", "finish", token);
  request.headers.push_back(HttpHeader{"Content-Type", "application/json"});
  request.body = "{}";
  while (true) {
    TL_ASSIGN(const HttpReply reply, ticket_send(client, request));
    Receipt receipt;
    const Status read = ticket_read_record(client, reply, receipt);
    if (read.ok()) return receipt;
    // When time runs out or `stop` is set, the caller gets the server's own "still_arriving"
    // refusal, not a separate time-out or stop error.
    if (!still_arriving(read.error()) || clock.now_ns() >= deadline) return read.error();
    if (!pause_unless_stopped(clock, kFinishPauseNs, stop)) return read.error();
  }
}

Receipt receive_status(const ServerClient& client, std::string_view token, Receipt receipt,
                       const std::atomic<bool>& stop, const WaitClock& clock) {
  const uint64_t began = clock.now_ns();
  const HttpRequest request = page_request("GET", "status", token);
  while (!receipt_scan_settled(receipt.scan_state)) {
    const uint64_t now = clock.now_ns();
    // The comparison guards the unsigned subtraction: a clock reading at or before `began` counts
    // as 0 s instead of wrapping to a huge time. Division drops fractions, so 2.9 s counts as 2.
    const uint64_t elapsed_s = now > began ? (now - began) / 1'000'000'000 : 0;
    if (elapsed_s > kStatusLimitSeconds) break;
    // The pause precedes the request, so the first poll comes one pause after the call, and a
    // receipt already settled on entry causes no request at all.
    if (!pause_unless_stopped(clock, kStatusPauseNs, stop)) break;
    const Result<HttpReply> reply = ticket_send(client, request);
    if (!reply.ok()) break;
    PageStatus status;
    if (!ticket_read_record(client, *reply, status).ok()) break;
    // A reply without a receipt leaves the previous one in place, and polling goes on from its
    // state.
    if (status.receipt) receipt = std::move(*status.receipt);
  }
  return receipt;
}

}  // namespace tarlume
