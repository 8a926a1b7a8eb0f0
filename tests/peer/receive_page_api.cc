/*
 * Registers four HTTP routes that share one handler shape: check the upload token where required,
 * log the request, take the next scripted reply, wait at the gate if the route has one, then send.
 * The handlers refer back to this object and its scripts, so it must outlive the server's use of
 * them.
 */
#include "tests/peer/receive_page_api.h"

#include <httplib.h>

#include <utility>

namespace tarlume::testpeer {

ReceivePageApi::ReceivePageApi(TicketPeerState& state, std::string token)
    : state_(state),
      token_(std::move(token)),
      redeem_({200, "{}"}),
      ticket_({200, "{}"}),
      finish_({200, "{}"}),
      status_({200, R"({"receipt":{"scanState":"clean"}})"}) {}

void ReceivePageApi::install(httplib::Server& server) {
  const auto route = [this](ReplyScript& script, bool token_needed, bool gated) {
    return [this, &script, token_needed, gated](const httplib::Request& req, httplib::Response& res) {
      const std::string token = req.get_header_value("x-tarlume-upload");
      // A refused request returns before the log and the script, so it uses up no scripted reply.
      if (token_needed && token != token_) {
        send_error(res, 401, "bad_upload_token", "");
        return;
      }
      state_.log(req);
      const ScriptedReply reply =
          script.take(ScriptedRequest{req.method, req.path, req.get_header_value("Content-Type"), token, req.body});
      if (gated && !gate_.pass()) return;
      send_json(res, reply.status, reply.body);
    };
  };
  server.Post("/api/v1/receive/desktop/redeem", route(redeem_, false, true));
  server.Post("/api/v1/receive/desktop/ticket", route(ticket_, true, true));
  server.Post("/api/v1/receive/desktop/finish", route(finish_, true, false));
  server.Get("/api/v1/receive/desktop/status", route(status_, true, false));
}

}  // namespace tarlume::testpeer
