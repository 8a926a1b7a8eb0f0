// The loopback peer's clash, replace and placement routes of the ticket API, each
// answering a scripted sequence of replies and keeping the bodies it was sent.
#pragma once

#include <string>
#include <vector>

#include "tests/peer/scripted_replies.h"
#include "tests/peer/ticket_peer.h"

namespace httplib {
class Server;
}

namespace tarlume::testpeer {

class TicketClashApi {
 public:
  // Until scripted: clashes {"clashes":[]}, replace {"replacing":0}, placed {}.
  explicit TicketClashApi(TicketPeerState& state);

  // POST clashes, replace and placed under the ticket API, behind the ticket check.
  void install(httplib::Server& server);

  ReplyScript& clashes() { return clashes_; }
  ReplyScript& replace() { return replace_; }
  ReplyScript& placed() { return placed_; }

 private:
  TicketPeerState& state_;
  ReplyScript clashes_;
  ReplyScript replace_;
  ReplyScript placed_;
};

}  // namespace tarlume::testpeer
