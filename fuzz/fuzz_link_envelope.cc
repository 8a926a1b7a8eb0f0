// Feeds the router's envelope reading with arbitrary link texts, under both quotation
// rules. An envelope it accepts must have a host and a code the router may hand on, and
// must read back equal from its own fields re-encoded into a link.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/base64url.h"
#include "base/json_write.h"
#include "desktop/link/link_router.h"
#include "engine/ticket/handoff.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const tarlume::LinkQuotes quotes : {tarlume::LinkQuotes::Both, tarlume::LinkQuotes::DoubleOnly}) {
    const std::optional<tarlume::HandoffEnvelope> e = tarlume::read_link_envelope(text, quotes);
    if (!e) continue;
    check(tarlume::acceptable_link_host(e->h));
    check(tarlume::acceptable_link_code(e->q));
    check(tarlume::envelope_origin(*e).starts_with("https://"));
    const std::string json = tarlume::json::to_text(*e);
    const std::string link =
        "tarlume://ticket/" +
        tarlume::base64url_encode(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
    const std::optional<tarlume::HandoffEnvelope> back = tarlume::read_link_envelope(link, quotes);
    check(back && *back == *e);
  }
  return 0;
}
