/*
 * Asks the server about its copy of the file on a ticket's first lane, either once or repeatedly
 * until the checksum is no longer being computed. The waiting form is a loop around the single
 * question, so the missing-lane check and every failure come from there. Nothing is kept between
 * rounds except the last answer, the last count seen and the time that count changed.
 */
#include "receive/files/ticket_server_file.h"

#include "base/json_write.h"
#include "receive/api/ticket_request.h"

namespace tarlume {
namespace {

constexpr uint32_t kServerFileLimitSeconds = 30;
constexpr uint64_t kServerFilePollNs = 1'000'000'000;

struct Answer {
  std::optional<RemoteFile> file;
};

void json_fields(json::Fields& f, Answer& a) {
  f.name("Answer");
  f.defaulted("file", a.file);
}

// True only when there is a file and it has a `checking` part, so the wait loop may dereference
// both after this test.
bool still_checking(const std::optional<RemoteFile>& file) { return file && file->checking; }

}  // namespace

void json_fields(json::Fields& f, RemoteFile& r) {
  f.name("RemoteFile");
  f.defaulted("bytes", r.bytes);
  f.defaulted("modifiedAt", r.modified_at);
  f.defaulted("checksum", r.checksum);
  f.defaulted("checksumUnavailable", r.checksum_unavailable);
  f.defaulted("checking", r.checking);
}

Result<std::optional<RemoteFile>> ticket_server_file(const ServerClient& client, const Ticket& ticket, uint64_t bytes,
                                                     bool want_checksum) {
  if (ticket.i.empty()) return Error::msg("the ticket names no lane");
  HttpRequest request;
  request.method = "POST";
  request.target = std::string(kTicketApi) + "file";
  request.time_limit_s = kServerFileLimitSeconds;
  add_ticket_header(request, ticket.s);
  request.headers.push_back(HttpHeader{"Content-Type", "application/json"});
  std::string body;
  json::Writer w(body);
  w.begin_object().field("bytes", bytes);
  if (!want_checksum) w.field("checksum", false);
  w.field("lane", ticket.i.front()).end_object();
  request.body = std::move(body);

  TL_ASSIGN(const HttpReply reply, ticket_send(client, request));
  Answer answer;
  // An error status ends here too: the reply has arrived by then, and reading it as an Answer is
  // what turns it into an error.
  TL_TRY(ticket_read_record(client, reply, answer));
  return std::move(answer.file);
}

Result<std::optional<RemoteFile>> ticket_wait_server_file(const ServerClient& client, const Ticket& ticket,
                                                          uint64_t bytes, const ServerFileProgress& progress,
                                                          const WaitClock& clock) {
  TL_ASSIGN(std::optional<RemoteFile> last, ticket_server_file(client, ticket, bytes, true));
  if (!still_checking(last)) return last;
  uint64_t noted = last->checking->done;
  // The stall window opens after the first answer and reopens at each change: a count that stands
  // at 10 for 29 s and then reads 11 gets a full 30 s again.
  uint64_t stall_start = clock.now_ns();
  while (true) {
    // Progress is told before the stall test, so the caller also hears the count of the round that
    // gives up.
    if (!progress(last->checking->done, last->checking->total)) return last;
    if (clock.now_ns() - stall_start >= kServerFileStallNs) return last;
    clock.sleep_ns(kServerFilePollNs);
    TL_ASSIGN(last, ticket_server_file(client, ticket, bytes, true));
    if (!still_checking(last)) return last;
    // Any difference counts as movement, a lower count included, so a server that starts its
    // computation over is not taken for a stalled one.
    if (last->checking->done != noted) {
      noted = last->checking->done;
      stall_start = clock.now_ns();
    }
  }
}

}  // namespace tarlume
