// Feeds the sync client's readers any body: byte 0 chooses the listing page, the
// change-feed page, the reply check (status from bytes 1 and 2, 100 to 999) or the
// checksum job. A record that reads must read back equal once written (a page's usage
// too); the reply check always gives a kind, keeps the status rules (403 Forbidden, 404
// "not found", 409 Conflict, 426 UpgradeRequired, 507 QuotaFull) and holds the server's
// message to its bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_write.h"
#include "fuzz/fuzz_check.h"
#include "receive/api/bounds.h"
#include "sync/remote/sync_error.h"
#include "sync/remote/sync_records.h"

namespace {

using tarlume::fuzz::check;

template <class T>
void round_trip(const tarlume::Result<T>& read, tarlume::Result<T> (*reader)(std::string_view)) {
  if (!read.ok()) {
    check(!read.error().text().empty());
    return;
  }
  const tarlume::Result<T> again = reader(tarlume::json::to_text(*read));
  check(again.ok() && *again == *read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 3), size - 3);
  switch (data[0] % 4) {
    case 0: {
      const tarlume::Result<tarlume::ServerListPage> page = tarlume::read_list_page(body);
      round_trip(page, &tarlume::read_list_page);
      if (page.ok() && page->usage) {
        tarlume::ServerUsage back;
        check(tarlume::json::read(tarlume::server_usage_json(*page->usage), back).ok() && back == *page->usage);
      }
      break;
    }
    case 1:
      round_trip(tarlume::read_changes_page(body), &tarlume::read_changes_page);
      break;
    case 3:
      round_trip(tarlume::read_checksum_job(body), &tarlume::read_checksum_job);
      break;
    default: {
      const auto status = static_cast<uint16_t>(100 + (data[1] | data[2] << 8) % 900);
      const tarlume::SyncError e = tarlume::check_sync_reply(status, body);
      using K = tarlume::SyncErrorKind;
      check(e.kind() != K::Unreachable && e.kind() != K::DiskFull && e.kind() != K::InUse && e.kind() != K::Denied);
      check(e.text().size() <= std::string_view("HTTP 999: ").size() + tarlume::kMaxServerMessageBytes);
      if (status == 403) check(e.kind() == K::Forbidden);
      if (status == 404) check(e.kind() == K::NotFound && e.text() == "not found");
      if (status == 409) check(e.kind() == K::Conflict);
      if (status == 426) check(e.kind() == K::UpgradeRequired);
      if (status == 507) check(e.kind() == K::QuotaFull);
      break;
    }
  }
  return 0;
}
