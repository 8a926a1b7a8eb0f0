// Feeds the reader of a job's "receive" value any text. What reads writes back, in the
// compact and the indented layout, to texts that read again to the same record and
// write again to the same texts; an upload token on the record changes nothing that
// is written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fields.h"
#include "desktop/jobs/receive_record.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string entry_text(const std::optional<tarlume::Receive>& receive, tarlume::json::Style style) {
  std::string out;
  tarlume::json::Writer w(out, style);
  w.begin_object();
  tarlume::write_receive_entry(w, receive);
  w.end_object();
  check(w.finish().ok());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tarlume::Result<std::optional<tarlume::Receive>> got = tarlume::read_receive(text);
  if (!got.ok()) return 0;
  std::optional<tarlume::Receive> record = *got;
  check(!record || !record->upload_token);

  for (const tarlume::json::Style style : {tarlume::json::Style::Compact, tarlume::json::Style::Pretty}) {
    const std::string written = tarlume::json::to_text(record, style);
    const tarlume::Result<std::optional<tarlume::Receive>> back = tarlume::read_receive(written);
    check(back.ok() && *back == record);
    check(tarlume::json::to_text(*back, style) == written);

    const std::string entry = entry_text(record, style);
    std::optional<tarlume::Receive> from_entry;
    check(tarlume::json::read_record(entry, [&](tarlume::json::Fields& f) { f.defaulted("receive", from_entry); })
              .ok() &&
          from_entry == record);
    if (record) {
      tarlume::Receive with_token = *record;
      with_token.upload_token = std::string(text.substr(0, 16));
      check(entry_text(with_token, style) == entry);
    }
  }
  return 0;
}
