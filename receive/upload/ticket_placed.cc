/*
 * Polls the server until it has placed the files that arrived, then returns those it renamed. An
 * empty list stands for no renames, for a 404 and for giving up, so callers cannot tell these
 * apart.
 */
#include "receive/upload/ticket_placed.h"

#include "receive/api/ticket_request.h"

namespace tarlume {
namespace {

constexpr uint32_t kPlacedLimitSeconds = 5;

struct Placed {
  bool placing = false;
  std::vector<Renamed> renamed;
};

void json_fields(json::Fields& f, Placed& p) {
  f.name("Placed");
  // A reply without this key counts as finished, which ends the polling at once.
  f.defaulted("placing", p.placing);
  f.defaulted("renamed", p.renamed);
}

}  // namespace

void json_fields(json::Fields& f, Renamed& r) {
  f.name("Renamed");
  f.defaulted("path", r.path);
  f.defaulted("savedAs", r.saved_as);
}

Result<std::vector<Renamed>> ticket_placed(const ServerClient& client, std::string_view secret,
                                           const WaitClock& clock) {
  HttpRequest request;
  request.method = "POST";
  request.target = std::string(kTicketApi) + "placed";
  add_ticket_header(request, secret);
  request.headers.push_back(HttpHeader{"Content-Type", "application/json"});
  request.body = "{}";
  request.time_limit_s = kPlacedLimitSeconds;
  // The one request is sent unchanged each round; a failed send or an unreadable reply ends the
  // loop, since only "placing" answers are repeated.
  for (int answers = 0;;) {
    TL_ASSIGN(const HttpReply reply, ticket_send(client, request));
    Placed placed;
    if (const Status read = ticket_read_record(client, reply, placed); !read.ok()) {
      const Refused* refused = read.error().find<Refused>();
      if (refused != nullptr && refused->status() == 404) return std::vector<Renamed>{};
      return read.error();
    }
    // Names listed while placing still goes on are passed over, as the list may not be complete
    // yet.
    if (!placed.placing) return std::move(placed.renamed);
    ++answers;
    clock.sleep_ns(kPlacedPauseNs);
    if (answers == kPlacedTries) return std::vector<Renamed>{};
  }
}

}  // namespace tarlume
