/*
 * Each POST that passes the ticket check takes a reply from the script and hands in its method,
 * path, content type, ticket and body; a refused one leaves the script untouched.
 */
#include "tests/peer/ticket_single_api.h"

#include <httplib.h>

namespace tarlume::testpeer {

TicketSingleApi::TicketSingleApi(TicketPeerState& state)
    : state_(state), single_({404, R"({"error":{"code":"not_found"}})"}) {}

void TicketSingleApi::install(httplib::Server& server) {
  server.Post("/api/v1/transfers/ticket/single", [this](const httplib::Request& req, httplib::Response& res) {
    if (!state_.ticket_allowed(req, res)) return;
    const ScriptedReply reply = single_.take(ScriptedRequest{req.method, req.path, req.get_header_value("Content-Type"),
                                                             req.get_header_value("x-tarlume-ticket"), req.body});
    send_json(res, reply.status, reply.body);
  });
}

}  // namespace tarlume::testpeer
