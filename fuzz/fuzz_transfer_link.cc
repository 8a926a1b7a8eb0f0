// Feeds the desktop's link reader any text a user might paste. Byte 0 chooses the case:
// bit 0 clear, the rest is the text; bit 0 set, the rest is the JSON of a ticket, put in
// a link behind "tarlume://ticket/" (bit 1 set: in a command line after "--ticket "),
// so that the ticket checks are reached without guessing base64url. A refusal is one of
// the four sentences, whole; a ticket read keeps its canonical text, and that text (bare
// or as a link) reads back to the same ticket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64url.h"
#include "base/unicode_space.h"
#include "desktop/link/transfer_link.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool known_refusal(const tarlume::Error& e) {
  const std::string text = e.text();
  return e.phrases().empty() &&
         (text == tarlume::kLinkCarriesNoTransfer || text == tarlume::kLinkNeedsNewerDesktop ||
          text == tarlume::kLinkNotATransfer || text == tarlume::kLinkNamesNoServer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) != 0) {
    text = "tarlume://ticket/" + tarlume::base64url_encode({data + 1, size - 1});
    if ((data[0] & 2) != 0) text = "tarlume download --ticket " + text + " --to /tmp";
  }

  const tarlume::Result<tarlume::Ticket> got = tarlume::parse_transfer_link(text);
  if (!got.ok()) {
    check(known_refusal(got.error()));
    return 0;
  }
  const tarlume::Ticket& t = *got;
  check(!tarlume::trim_unicode_space(t.h).empty());

  tarlume::Ticket want = t;
  if (want.w == 443) want.w = 0;
  const std::string canonical = tarlume::canonical_ticket_text(t);
  for (const std::string& again : {canonical, "tarlume://ticket/" + canonical, "'" + canonical + "'"}) {
    const tarlume::Result<tarlume::Ticket> back = tarlume::parse_transfer_link(again);
    check(back.ok() && *back == want && tarlume::canonical_ticket_text(*back) == canonical);
  }
  return 0;
}
