// The content side of the loopback peer's ticket API: /content (ranges answered by the
// handler itself, so that switches decide status, Content-Range and body), /done and
// /manifest (the file's chunk list made with the engine's chunker). Files are served
// from disk with pread, so a gibibyte is never held in memory by the peer.
//
//   TicketPeerState state("secret");  TicketContentApi content(state);
//   content.add_file("", server_dir / "big.bin", 1700000000000000000);
//   options.routes = [&](httplib::Server& s) { content.install(s); };
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/peer/https_peer.h"
#include "tests/peer/ticket_peer.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace tarlume::testpeer {

// What /content does to the next requests instead of answering them rightly.
enum class ContentFault : uint8_t {
  None,
  Status,        // `status` with an error body (and Retry-After when given)
  OtherRange,    // 206 whose Content-Range names the bytes one further on
  WholeFile,     // 200 with the whole file
  Short,         // a Content-Length of `after_bytes` only: the body ends early, cleanly
  Overlong,      // 4 KiB more than asked for
  CloseMidBody,  // `after_bytes` of the body, then the connection closes
  Endless,       // a chunked body that never ends (until the client leaves)
};

struct ContentSwitch {
  ContentFault fault = ContentFault::None;
  int status = 0;
  std::string retry_after;  // sent when not empty
  std::string message;      // the error body's message (Status)
  uint64_t after_bytes = 0;
  // Requests the fault applies to; later ones are answered rightly.
  size_t times = std::numeric_limits<size_t>::max();
};

class TicketContentApi {
 public:
  explicit TicketContentApi(TicketPeerState& state) : state_(state) {}

  // Serves `file` under the listed `path` ("" is the ticket's single file, which the
  // manifest describes); `modified` is the manifest's x-tarlume-mtime.
  void add_file(const std::string& path, const std::filesystem::path& file, int64_t modified = 0);
  // When set, the file of a request comes from its ticket secret instead (none: 404),
  // for a server that hands out a ticket per file.
  void set_file_for(std::function<std::optional<std::filesystem::path>(const std::string& secret)> file_for);
  void set_fault(ContentSwitch s);
  // Content requests after the first `n` wait at the gate until it opens.
  void hold_after(size_t n);
  PeerGate& gate() { return gate_; }

  // The manifest: `checking` answers 202 {"checking": ...} `times` times first; a
  // status answers it with an error; `chunk` 0 picks the engine's size for the file.
  void set_manifest_checking(uint64_t done, uint64_t total, size_t times);
  void set_manifest_status(int status);
  void set_manifest_chunk(uint32_t chunk);

  // Body bytes /content has sent.
  uint64_t bytes_served() const { return served_.load(); }

  // The x-tarlume-lane and x-tarlume-source headers of each content request, in order
  // (empty texts when absent).
  std::vector<std::pair<std::string, std::string>> lane_headers() const;
  // Range bodies of later requests stop after `after_bytes` and wait at body_gate()
  // before the rest goes.
  void hold_body_after(uint64_t after_bytes);
  PeerGate& body_gate() { return body_gate_; }
  // Bytes per second each content reply is sent at; 0: as fast as it goes.
  void set_rate(double bytes_per_second);

  // Adds the routes, and a pool wide enough that every connection of a download gets a
  // thread of its own (each keeps one while it lives).
  void install(httplib::Server& server);

 private:
  struct File {
    std::filesystem::path local;
    int64_t modified = 0;
  };
  void content(const httplib::Request& req, httplib::Response& res);
  void manifest(const httplib::Request& req, httplib::Response& res);

  TicketPeerState& state_;
  PeerGate gate_;
  PeerGate body_gate_;
  std::atomic<uint64_t> served_{0};

  mutable std::mutex mu_;
  std::map<std::string, File> files_;
  std::function<std::optional<std::filesystem::path>(const std::string&)> file_for_;
  ContentSwitch switch_;
  size_t hold_after_ = std::numeric_limits<size_t>::max();
  size_t content_requests_ = 0;
  uint64_t checking_done_ = 0;
  uint64_t checking_total_ = 0;
  size_t checking_times_ = 0;
  int manifest_status_ = 0;
  uint32_t manifest_chunk_ = 0;
  std::vector<std::pair<std::string, std::string>> lane_headers_;
  uint64_t hold_body_after_ = std::numeric_limits<uint64_t>::max();
  double rate_ = 0;
};

}  // namespace tarlume::testpeer
