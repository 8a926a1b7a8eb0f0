// The loopback peer's single-file ticket route of the ticket API: a scripted sequence of
// replies (a ticket for the peer, or 404, 405, 426, 429, 503), keeping the bodies it was
// sent.
#pragma once

#include "tests/peer/scripted_replies.h"
#include "tests/peer/ticket_peer.h"

namespace httplib {
class Server;
}

namespace tarlume::testpeer {

class TicketSingleApi {
 public:
  // Until scripted: 404, as a server that issues no such tickets.
  explicit TicketSingleApi(TicketPeerState& state);

  // POST single under the ticket API, behind the ticket check.
  void install(httplib::Server& server);

  ReplyScript& single() { return single_; }

 private:
  TicketPeerState& state_;
  ReplyScript single_;
};

}  // namespace tarlume::testpeer
