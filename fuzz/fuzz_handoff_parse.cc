// Feeds the hand-off envelope reader with arbitrary JSON bytes. An envelope that reads
// must read back equal from its own fields re-encoded, and its host must give an origin
// whatever it holds; the host text and its port also go through split_server_address,
// whose host is always the front of the trimmed text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/unicode_space.h"
#include "engine/ticket/handoff.h"
#include "engine/ticket/ticket.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_split(std::string_view host, uint16_t given) {
  const tarlume::ServerAddress address = tarlume::split_server_address(host, given);
  check(address.port != 0);
  if (given != 0 && given != 443) check(address.port == given);
  check(tarlume::trim_unicode_space(host).starts_with(address.host));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> json(data, size);
  if (size >= 2) {
    const std::string_view host(reinterpret_cast<const char*>(data + 2), size - 2);
    check_split(host, static_cast<uint16_t>(data[0] << 8 | data[1]));
  }

  const tarlume::Result<tarlume::HandoffEnvelope> envelope = tarlume::HandoffEnvelope::parse(json);
  if (!envelope.ok()) {
    check(envelope.error().holds<tarlume::json::JsonFault>());
    return 0;
  }
  const tarlume::HandoffEnvelope& e = *envelope;
  check_split(e.h, e.w);
  const tarlume::LinkTarget target{e.h, e.q, e.w == 0 ? uint16_t{443} : e.w};
  check(target.origin().starts_with("https://"));

  const std::string again = tarlume::json::to_text(e);
  const tarlume::Result<tarlume::HandoffEnvelope> back =
      tarlume::HandoffEnvelope::parse({reinterpret_cast<const uint8_t*>(again.data()), again.size()});
  check(back.ok() && *back == e);
  return 0;
}
