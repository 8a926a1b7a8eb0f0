/*
 * Answers outcome notices from a script, holding each reply at a gate. The request is logged and
 * taken into the script first, so a test can inspect it while the answer waits.
 */
#include "tests/peer/ticket_outcome_api.h"

#include <httplib.h>

namespace tarlume::testpeer {

void TicketOutcomeApi::install(httplib::Server& server) {
  server.Post("/api/v1/transfers/ticket/outcome", [this](const httplib::Request& req, httplib::Response& res) {
    state_.log(req);
    const ScriptedReply reply = outcome_.take(ScriptedRequest{req.method, req.path, req.get_header_value("Content-Type"),
                                                              req.get_header_value("x-tarlume-ticket"), req.body});
    if (!gate_.pass()) return;
    send_json(res, reply.status, reply.body);
  });
}

}  // namespace tarlume::testpeer
