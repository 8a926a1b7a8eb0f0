/*
 * Serves three ticket routes through one shared handler shape: check the ticket, take the next
 * scripted reply, send it. The handlers refer to this object's scripts, so it must outlive the
 * server's use of them.
 */
#include "tests/peer/ticket_clash_api.h"

#include <httplib.h>

namespace tarlume::testpeer {

TicketClashApi::TicketClashApi(TicketPeerState& state)
    : state_(state),
      clashes_({200, R"({"clashes":[]})"}),
      replace_({200, R"({"replacing":0})"}),
      placed_({200, "{}"}) {}

void TicketClashApi::install(httplib::Server& server) {
  const auto route = [this](ReplyScript& script) {
    return [this, &script](const httplib::Request& req, httplib::Response& res) {
      // Checked before the script is touched, so a refused request neither uses up a reply nor
      // appears among the script's requests.
      if (!state_.ticket_allowed(req, res)) return;
      const ScriptedReply reply = script.take(ScriptedRequest{req.method, req.path,
                                                              req.get_header_value("Content-Type"),
                                                              req.get_header_value("x-tarlume-ticket"), req.body});
      send_json(res, reply.status, reply.body);
    };
  };
  server.Post("/api/v1/transfers/ticket/clashes", route(clashes_));
  server.Post("/api/v1/transfers/ticket/replace", route(replace_));
  server.Post("/api/v1/transfers/ticket/placed", route(placed_));
}

}  // namespace tarlume::testpeer
