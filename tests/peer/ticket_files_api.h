// The loopback peer's ticket listing, stop notice and server-file requests:
//   GET  /api/v1/transfers/ticket/files  the listing set by the test, or a status and a
//                                        raw body of its own (hostile listings)
//   POST /api/v1/transfers/ticket/stop   {"stopped": ...} or a status and raw body
//   POST /api/v1/transfers/ticket/file   a scripted sequence of answers, one a request
// with the bodies the client posted kept for the tests to read.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/peer/https_peer.h"
#include "tests/peer/ticket_peer.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace tarlume::testpeer {

// One file of the peer's listing.
struct PeerListed {
  std::string path;
  uint64_t bytes = 0;
  std::optional<int64_t> modified;  // none: the key is left out
};

// A status and a body sent as it stands (application/json).
struct PeerAnswer {
  int status = 200;
  std::string body;
};

class TicketFilesApi {
 public:
  explicit TicketFilesApi(TicketPeerState& state) : state_(state) {}
  ~TicketFilesApi() { stop_gate_.stop(); }
  TicketFilesApi(const TicketFilesApi&) = delete;
  TicketFilesApi& operator=(const TicketFilesApi&) = delete;

  void install(httplib::Server& server);

  // What GET .../files answers: 200 with {"files":[...]} of `files` unless changed.
  void set_listing(std::vector<PeerListed> files);
  // A 2xx status sends the listing (204: no body at all), any other an error body
  // {"error":{}}; a raw body is sent as it stands in place of either.
  void set_files_answer(int status, std::optional<std::string> raw_body = std::nullopt);

  // What POST .../stop answers: 200 with {"stopped":true} unless changed.
  void set_stop_answer(PeerAnswer answer);
  // Held before the stop's answer is sent; the peer's own gates are the version's.
  PeerGate& stop_gate() { return stop_gate_; }
  // The bodies of the stop requests, in order.
  std::vector<std::string> stop_bodies() const;
  // Called as each stop request arrives, before its gate; set before any arrives.
  void on_stop(std::function<void()> hook) { on_stop_ = std::move(hook); }

  // What POST .../file answers: each request takes the next answer; once they run out,
  // the last one is repeated (none set: 200 with {"file":null}).
  void script_file(std::vector<PeerAnswer> answers);
  // The bodies of the file requests, in order.
  std::vector<std::string> file_bodies() const;

 private:
  TicketPeerState& state_;
  PeerGate stop_gate_;
  mutable std::mutex mu_;
  std::vector<PeerListed> listing_;
  int files_status_ = 200;
  std::optional<std::string> files_body_;
  PeerAnswer stop_answer_{200, R"({"stopped":true})"};
  std::vector<std::string> stop_bodies_;
  std::function<void()> on_stop_;
  std::vector<PeerAnswer> file_script_;
  size_t file_next_ = 0;
  std::vector<std::string> file_bodies_;
};

}  // namespace tarlume::testpeer
