// The loopback peer's outcome notices, POST /api/v1/transfers/ticket/outcome: a scripted
// sequence of replies, a gate that holds each answer until the test opens it (a slow or
// silent server), and each request's raw body with its ticket header kept (no secret is
// checked, so the test reads the header it was sent).
#pragma once

#include "tests/peer/https_peer.h"
#include "tests/peer/scripted_replies.h"
#include "tests/peer/ticket_peer.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace tarlume::testpeer {

class TicketOutcomeApi {
 public:
  // Until scripted: every notice answers 200 with {}.
  explicit TicketOutcomeApi(TicketPeerState& state) : state_(state), outcome_({200, "{}"}) {}
  ~TicketOutcomeApi() { gate_.stop(); }
  TicketOutcomeApi(const TicketOutcomeApi&) = delete;
  TicketOutcomeApi& operator=(const TicketOutcomeApi&) = delete;

  // POST …/outcome; each request is logged in the shared state's log and noted in the
  // script (token: the x-tarlume-ticket header) before it waits at the gate.
  void install(httplib::Server& server);

  ReplyScript& outcome() { return outcome_; }
  // Held before each answer is sent.
  PeerGate& gate() { return gate_; }

 private:
  TicketPeerState& state_;
  ReplyScript outcome_;
  PeerGate gate_;
};

}  // namespace tarlume::testpeer
