/*
 * Talks to the server about names it already holds, before they are overwritten. ticket_post
 * builds the request that both calls share, each adding its own JSON body with the ticket's first
 * lane. ticket_wait_clashes repeats ticket_find_clashes until no checksum is pending, the caller
 * declines or progress stalls; ticket_replace is a separate, single request.
 */
#include "receive/upload/ticket_clashes.h"

#include "base/json_write.h"
#include "receive/api/ticket_request.h"

namespace tarlume {
namespace {

constexpr uint32_t kClashesLimitSeconds = 30;

struct Found {
  std::vector<Clash> clashes;
};

void json_fields(json::Fields& f, Found& r) {
  f.name("Found");
  f.required("clashes", r.clashes);
}

struct Replacing {
  uint64_t replacing = 0;
};

void json_fields(json::Fields& f, Replacing& r) {
  f.name("Replacing");
  f.required("replacing", r.replacing);
}

// Leaves the time limit at the request's default; a caller that needs another one sets it on the
// result, as ticket_find_clashes does.
HttpRequest ticket_post(const Ticket& ticket, std::string_view call, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.target = std::string(kTicketApi) + std::string(call);
  add_ticket_header(request, ticket.s);
  request.headers.push_back(HttpHeader{"Content-Type", "application/json"});
  request.body = std::move(body);
  return request;
}

}  // namespace

void json_fields(json::Fields& f, Arriving& a) {
  f.name("Arriving");
  f.optional("bytes", a.bytes);
  f.optional("total", a.total);
  f.defaulted("done", a.done);
  f.defaulted("startedAt", a.started_at);
}

void json_fields(json::Fields& f, Clash& c) {
  f.name("Clash");
  f.defaulted("path", c.path);
  f.defaulted("folder", c.folder);
  f.optional("bytes", c.bytes);
  f.optional("modifiedAt", c.modified_at);
  f.optional("checksum", c.checksum);
  f.optional("checking", c.checking);
  f.optional("checksumUnavailable", c.checksum_unavailable);
  f.optional("arriving", c.arriving);
}

Result<std::vector<Clash>> ticket_find_clashes(const ServerClient& client, const Ticket& ticket,
                                               std::span<const PlannedFile> files, bool checksums) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  if (!checksums) w.field("checksum", false);
  w.field("files", ticket_files_json(files));
  w.field("lane", ticket.i.front());
  w.end_object();
  HttpRequest request = ticket_post(ticket, "clashes", std::move(body));
  request.time_limit_s = kClashesLimitSeconds;
  TL_ASSIGN(const HttpReply reply, ticket_send(client, request));
  Found found;
  TL_TRY(ticket_read_record(client, reply, found));
  return std::move(found.clashes);
}

Result<std::vector<Clash>> ticket_wait_clashes(const ServerClient& client, const Ticket& ticket,
                                               std::span<const PlannedFile> files, const ClashProgress& progress,
                                               const WaitClock& clock) {
  uint64_t moved_at = clock.now_ns();
  // Empty until the first answer, so even a first done of 0 differs from it and starts the stall
  // clock there.
  std::optional<uint64_t> last_done;
  while (true) {
    TL_ASSIGN(std::vector<Clash> clashes, ticket_find_clashes(client, ticket, files, true));
    uint64_t done = 0;
    uint64_t total = 0;
    bool checking = false;
    // Only clashes still being checked are summed: 100 of 400 and 50 of 100 give 150 of 500. One
    // that completes leaves the sum, so done can fall between rounds.
    for (const Clash& c : clashes) {
      if (!c.checking) continue;
      checking = true;
      done += c.checking->done;
      total += c.checking->total;
    }
    if (!checking) return clashes;
    const uint64_t now = clock.now_ns();
    // A change in either direction counts as movement, since a completed checksum lowers the sum.
    if (last_done != done) {
      moved_at = now;
      last_done = done;
    }
    if (!progress(done, total)) return clashes;
    // Whole seconds are cut off, so 29.9 s still gives 29 and waits on, while 30 s gives 30 and
    // ends the wait. The comparison keeps the unsigned difference from wrapping.
    const uint64_t still_s = now > moved_at ? (now - moved_at) / 1'000'000'000 : 0;
    if (still_s > kClashStallSeconds) return clashes;
    clock.sleep_ns(kClashPauseNs);
  }
}

Status ticket_replace(const ServerClient& client, const Ticket& ticket, std::span<const std::string> paths) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.field("lane", ticket.i.front());
  w.key("paths").begin_array();
  for (const std::string& p : paths) w.value(p);
  w.end_array();
  w.end_object();
  TL_ASSIGN(const HttpReply reply, ticket_send(client, ticket_post(ticket, "replace", std::move(body))));
  Replacing replacing;
  // The count is read only to prove that the reply is of the expected form; its value is dropped.
  return ticket_read_record(client, reply, replacing);
}

}  // namespace tarlume
