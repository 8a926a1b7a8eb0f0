// Feeds the reader of transfers.json any text, as start-up reads the file: UTF-8 as a
// whole, then one array of jobs. What reads writes back to a text that reads again to
// the same jobs and writes again to the same text; the reader told that the text is UTF-8
// reads it as the one that checks each string, and so does the reading in parts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "desktop/jobs/job_record.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarlume::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!tarlume::json::valid_utf8(text)) return 0;
  const tarlume::Result<std::vector<tarlume::Job>> got = tarlume::read_transfers_text(text);
  // A text known to be UTF-8 reads the same without its strings checked again.
  const tarlume::Result<std::vector<tarlume::Job>> known =
      tarlume::read_transfers_text(text, tarlume::json::TextUtf8::Valid);
  // Read in parts at once, it answers the same, a failure's text included.
  const tarlume::Result<std::vector<tarlume::Job>> in_parts = tarlume::read_transfers_in_parts(text, 3);
  check(known.ok() == got.ok() && in_parts.ok() == got.ok());
  if (!got.ok()) {
    check(known.error().text() == got.error().text() && in_parts.error().text() == got.error().text());
    return 0;
  }
  check(*known == *got && *in_parts == *got);
  std::string written;
  // A path read from the file is UTF-8, so it always writes.
  check(tarlume::write_jobs_json(*got, written).ok());
  const tarlume::Result<std::vector<tarlume::Job>> back = tarlume::read_transfers_text(written);
  check(back.ok() && *back == *got);
  std::string again;
  check(tarlume::write_jobs_json(*back, again).ok() && again == written);
  return 0;
}
