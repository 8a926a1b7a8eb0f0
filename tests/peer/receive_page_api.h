// The loopback peer's receive-page API (/api/v1/receive/desktop/): redeem, ticket,
// finish and status, each answering a scripted sequence of replies. Every call but
// redeem must carry x-tarlume-upload with the page's token, else it gets a 401.
#pragma once

#include <string>

#include "tests/peer/https_peer.h"
#include "tests/peer/scripted_replies.h"
#include "tests/peer/ticket_peer.h"

namespace httplib {
class Server;
}

namespace tarlume::testpeer {

class ReceivePageApi {
 public:
  // Until scripted: every call answers {} (status: a scan that is "clean").
  ReceivePageApi(TicketPeerState& state, std::string token);
  ~ReceivePageApi() { gate_.stop(); }
  ReceivePageApi(const ReceivePageApi&) = delete;
  ReceivePageApi& operator=(const ReceivePageApi&) = delete;

  // POST redeem, ticket and finish, GET status. Requests that pass are logged in the
  // shared state's log.
  void install(httplib::Server& server);

  // The upload token the calls after the redeem must carry.
  const std::string& token() const { return token_; }
  ReplyScript& redeem() { return redeem_; }
  ReplyScript& ticket() { return ticket_; }
  ReplyScript& finish() { return finish_; }
  ReplyScript& status() { return status_; }
  // Holds each redeem and ticket answer, after the request is noted in its script.
  PeerGate& gate() { return gate_; }

 private:
  TicketPeerState& state_;
  const std::string token_;
  ReplyScript redeem_;
  ReplyScript ticket_;
  ReplyScript finish_;
  ReplyScript status_;
  PeerGate gate_;
};

}  // namespace tarlume::testpeer
