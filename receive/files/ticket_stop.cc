/*
 * Sends one stop notice for a ticket's first lane and reduces the outcome to a bool, where false
 * covers a ticket without lanes, a 404 and a server that answers it stopped nothing.
 */
#include "receive/files/ticket_stop.h"

#include "base/json_write.h"
#include "receive/api/ticket_request.h"

namespace tarlume {
namespace {

constexpr uint32_t kStopLimitSeconds = 5;

struct Stopped {
  bool stopped = false;
};

void json_fields(json::Fields& f, Stopped& s) {
  f.name("Stopped");
  // Required because a default would let a reply without the key pass for a plain false.
  f.required("stopped", s.stopped);
}

}  // namespace

Result<bool> ticket_stop(const ServerClient& client, const Ticket& ticket, bool cancelled) {
  if (ticket.i.empty()) return false;
  HttpRequest request;
  request.method = "POST";
  request.target = std::string(kTicketApi) + "stop";
  request.time_limit_s = kStopLimitSeconds;
  add_ticket_header(request, ticket.s);
  request.headers.push_back(HttpHeader{"Content-Type", "application/json"});
  std::string body;
  json::Writer(body)
      .begin_object()
      .field("lane", ticket.i.front())
      .field("reason", cancelled ? "canceled" : "paused")
      .end_object();
  request.body = std::move(body);

  TL_ASSIGN(const HttpReply reply, ticket_send(client, request));
  Stopped stopped;
  // A 404 shows up only once the reply is read, as a Refused carrying the status, so it is picked
  // out here before other errors go to the caller.
  if (Status read = ticket_read_record(client, reply, stopped); !read.ok()) {
    const Refused* refused = read.error().find<Refused>();
    if (refused != nullptr && refused->status() == 404) return false;
    return std::move(read).error();
  }
  return stopped.stopped;
}

}  // namespace tarlume
