// Feeds the ticket reader. Byte 0 chooses the case: bit 0 clear, the rest is a ticket
// text as pasted; bit 0 set, the rest is the JSON inside a link, so that the record
// checks are reached without first guessing base64url. A ticket that parses must hold
// what its reader promises, read back equal from its own fields re-encoded and from its
// canonical text, which is its own canonical text. The text also goes through the
// base64url codec: what decodes is exactly what encoding writes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64url.h"
#include "base/json.h"
#include "engine/ticket/ticket.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool starts(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// Every refusal begins with one of the reader's own texts.
bool known_failure(const std::string& text) {
  return starts(text, "this does not look like a transfer ticket: ") ||
         starts(text, "this transfer ticket is not readable: ") ||
         (starts(text, "this ticket is version ") &&
          text.ends_with(", and this program understands up to version 2. Update tarlume.")) ||
         text == "this transfer ticket names no lanes" || text == "this transfer ticket names no port" ||
         text == "this transfer ticket does not say which way the file goes";
}

void check_base64url(std::span<const uint8_t> bytes) {
  const std::string text = tarlume::base64url_encode(bytes);
  const tarlume::Result<std::vector<uint8_t>> back = tarlume::base64url_decode(text);
  check(back.ok() && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));

  const std::string_view as_text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const tarlume::Result<std::vector<uint8_t>> decoded = tarlume::base64url_decode(as_text);
  if (decoded.ok()) check(tarlume::base64url_encode(*decoded) == as_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  check_base64url(rest);

  std::string text(reinterpret_cast<const char*>(rest.data()), rest.size());
  if ((data[0] & 1) != 0) text = "tarlume://ticket/" + tarlume::base64url_encode(rest);

  const tarlume::Result<tarlume::Ticket> ticket = tarlume::Ticket::parse(text);
  if (!ticket.ok()) {
    check(known_failure(ticket.error().text()));
    return 0;
  }
  const tarlume::Ticket& t = *ticket;
  check(t.v >= 1 && t.v <= 2 && !t.i.empty() && t.p != 0 && (t.d == "upload" || t.d == "download"));
  const std::string origin = t.origin();
  check(starts(origin, "https://") && origin.find_first_of("/?#@", 8) == std::string::npos);

  const std::string json = tarlume::json::to_text(t);
  const std::string again =
      tarlume::base64url_encode({reinterpret_cast<const uint8_t*>(json.data()), json.size()});
  const tarlume::Result<tarlume::Ticket> back = tarlume::Ticket::parse(again);
  check(back.ok() && *back == t);

  // The canonical text reads back to the same ticket (443 as 0, the same port) and is
  // its own canonical text.
  const std::string canonical = tarlume::canonical_ticket_text(t);
  const tarlume::Result<tarlume::Ticket> kept = tarlume::Ticket::parse(canonical);
  check(kept.ok());
  tarlume::Ticket want = t;
  if (want.w == 443) want.w = 0;
  check(*kept == want && tarlume::canonical_ticket_text(*kept) == canonical);
  check(kept->origin() == origin);
  return 0;
}
