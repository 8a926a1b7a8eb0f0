// Feeds the listing reader any 2xx body. The record reader of the reply and the JSON
// reader agree; a listing that reads reads back equal from its own fields re-encoded,
// and its mapping into a folder either refuses it with the mapping's sentence or keeps
// every target inside the folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json_fields.h"
#include "fuzz/listed_path_check.h"
#include "receive/files/ticket_listing.h"
#include "receive/api/ticket_request.h"
#include "version/client_identity.h"

using fuzzcheck::check;

namespace {

const tarlume::ServerClient& client() {
  static const tarlume::ServerClient c =
      tarlume::ServerClient::make("https://192.0.2.10:8443", tarlume::user_agent_text()).value();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarlume::HttpReply reply;
  reply.status = 200;
  reply.body.assign(reinterpret_cast<const char*>(data), size);

  tarlume::Listing listing;
  const tarlume::Status read = tarlume::ticket_read_record(client(), reply, listing);
  tarlume::Listing direct;
  const tarlume::Status read_direct = tarlume::json::read(reply.body, direct);
  check(read.ok() == read_direct.ok());
  if (!read.ok()) {
    check(read.error().text().starts_with("192.0.2.10:8443 answered in a way this version does not understand: "));
    return 0;
  }
  check(listing == direct);

  tarlume::Listing back;
  check(tarlume::json::read(tarlume::json::to_text(listing), back).ok() && back == listing);

  const std::filesystem::path base = "/nonexistent-tarlume-fuzz/Share";
  const std::filesystem::path held = base / ".tarlume-held";
  const tarlume::Result<std::vector<tarlume::DownloadItem>> items =
      tarlume::ticket_check_listed_path(listing.files, base, held, false);
  if (items.ok()) {
    fuzzcheck::check_items(listing.files, *items, base, held);
  } else {
    check(items.error().text().starts_with("the server listed a file as ") &&
          (items.error().root_text() == "not a name inside the folder" ||
           items.error().root_text() == "another listed file gets the same name here"));
  }
  return 0;
}
