/*
 * Reads a hand-off envelope from JSON bytes and writes its ids back out. HandoffEnvelope::parse
 * first makes sure the text opens an object, then reads the record by the keys that json_fields
 * lists; Decode<HandoffIds> accepts either form of `i`. LinkTarget::origin applies the same
 * address rules as tickets do.
 */
#include "engine/ticket/handoff.h"

#include <string_view>

#include "engine/ticket/ticket.h"

namespace tarlume {

void json_write(json::Writer& w, const HandoffIds& ids) {
  std::visit([&](const auto& v) { w.value(v); }, ids.value);
}

void json_fields(json::Fields& f, HandoffEnvelope& e) {
  f.name("HandoffEnvelope");
  f.required("v", e.v);
  f.required("h", e.h);
  f.defaulted("w", e.w, uint16_t{0});
  f.required("q", e.q);
  f.required("p", e.p);
  f.required("i", e.i);
  f.required("s", e.s);
  f.required("d", e.d);
}

Result<HandoffEnvelope> HandoffEnvelope::parse(std::span<const uint8_t> json) {
  const std::string_view text(reinterpret_cast<const char*>(json.data()), json.size());
  // The record reader also takes the fields as an array; an envelope is an object only.
  json::Parser probe(text);
  // Only the opening is tested here; json::read starts again from the first byte.
  TL_TRY(probe.begin_map("struct HandoffEnvelope"));
  HandoffEnvelope envelope;
  TL_TRY(json::read(text, envelope));
  return envelope;
}

std::string LinkTarget::origin() const { return https_origin(split_server_address(host, port)); }

}  // namespace tarlume

namespace tarlume::json {

Status Decode<HandoffIds>::text(Parser& p, HandoffIds& out) {
  Value v;
  TL_TRY(p.parse_value(v));
  Status converted = value(v, out);
  // value() sees no text, so its error passes through the parser on the way out.
  if (!converted.ok()) return p.place(std::move(converted).error());
  return {};
}

Status Decode<HandoffIds>::value(const Value& v, HandoffIds& out) {
  if (const std::string* text = v.as_string()) {
    out.value = *text;
    return {};
  }
  if (v.as_array() == nullptr) return invalid_type(v, "a sequence of u32 or a string");
  std::vector<uint32_t> ids;
  // Converted into a local, so a bad element leaves `out` as it was.
  TL_TRY(from_value(v, ids));
  out.value = std::move(ids);
  return {};
}

}  // namespace tarlume::json
