/*
 * Both notices parse the ticket on the caller's thread, so an unreadable one costs no thread, and
 * build the client on the new thread, where a bad origin just ends the notice. They differ in who
 * keeps the thread: the stop notice returns it to be watched, while the outcome notice lets go of
 * its own.
 */
#include "desktop/jobs/ticket_notices.h"

#include <utility>

#include "base/json_write.h"
#include "engine/ticket/ticket.h"
#include "receive/api/ticket_request.h"
#include "receive/files/ticket_stop.h"
#include "version/client_identity.h"

namespace tarlume {

Result<ServerClient> make_server_client(std::string_view origin) {
  return ServerClient::make(origin, user_agent_text());
}

std::optional<Thread<void>> ticket_post_stop(const std::optional<std::string>& ticket_text, StopReason reason) {
  if (!ticket_text) return std::nullopt;
  Result<Ticket> ticket = Ticket::parse(*ticket_text);
  if (!ticket.ok()) return std::nullopt;
  // The closure owns the parsed ticket and a plain flag, so it needs nothing of the caller's once
  // started. Every reason but kStopCancel, kNoStop included, gives a false flag.
  Result<Thread<void>> notice =
      spawn_thread("tarlume-stop", [ticket = std::move(ticket).value(), cancelled = reason == kStopCancel] {
        const Result<ServerClient> client = make_server_client(ticket.origin());
        if (client.ok()) (void)ticket_stop(*client, ticket, cancelled);
      });
  if (!notice.ok()) return std::nullopt;
  return std::move(notice).value();
}

void ticket_post_outcome(std::string_view ticket_text, std::string_view outcome, uint64_t bytes) {
  // The empty-lane check below also guards the later front() call, which is undefined on an empty
  // container.
  Result<Ticket> ticket = Ticket::parse(ticket_text);
  // The server knows a transfer by its first lane.
  if (!ticket.ok() || ticket->i.empty()) return;
  HttpRequest request;
  request.method = "POST";
  request.target = std::string(kTicketApi) + "outcome";
  request.time_limit_s = kOutcomeLimitSeconds;
  add_ticket_header(request, ticket->s);
  request.headers.push_back(HttpHeader{"Content-Type", "application/json"});
  std::string body;
  // The outcome view is written into the body here, before the thread starts, so the caller's text
  // need not outlive this call.
  json::Writer(body)
      .begin_object()
      .field("bytes", bytes)
      .field("lane", ticket->i.front())
      .field("outcome", outcome)
      .end_object();
  request.body = std::move(body);
  Result<Thread<void>> notice =
      spawn_thread("tarlume-outcome", [origin = ticket->origin(), request = std::move(request)] {
        const Result<ServerClient> client = make_server_client(origin);
        if (!client.ok()) return;
        const Result<HttpReply> reply = ticket_send(*client, request);
        if (reply.ok()) (void)ticket_read_reply(*client, *reply);
      });
  if (notice.ok()) release_thread(std::move(notice).value());
}

}  // namespace tarlume
