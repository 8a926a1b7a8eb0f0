// The loopback peer's range area of the ticket API: PUT /range places the bytes an
// upload lane sends beside the fast route into one assembled file, and answers 204 with
// the fast route's front in x-tarlume-front, or "session_not_ready" a set number of
// times first.
//
//   TicketPeerState state("secret");  TicketRangeApi ranges(state, dir / "assembled");
//   ranges.set_not_ready(3);  ranges.set_front([&] { return udp_front(); });
//   options.routes = [&](httplib::Server& s) { ranges.install(s); };
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/peer/ticket_peer.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace tarlume::testpeer {

// One PUT /range as the peer saw it.
struct RangePut {
  std::string content_range;
  std::string lane;
  bool taken = false;  // answered 204
  std::chrono::steady_clock::time_point at;
};

class TicketRangeApi {
 public:
  // Places the ranges into `assembled` (created at the first range, sized to the
  // Content-Range's total).
  TicketRangeApi(TicketPeerState& state, std::filesystem::path assembled)
      : state_(state), assembled_(std::move(assembled)) {}

  // The next `n` puts are answered 409 {"error":{"code":"session_not_ready"}}.
  void set_not_ready(size_t n);
  // What x-tarlume-front says (empty: the header is left out).
  void set_front(std::function<std::string()> front);
  // Bytes per second the peer reads a range's body at; 0: as fast as it comes.
  void set_rate(double bytes_per_second);

  std::vector<RangePut> puts() const;
  // Distinct ranges taken, and their bytes.
  std::set<std::pair<uint64_t, uint64_t>> taken() const;

  void install(httplib::Server& server);

 private:
  void put(const httplib::Request& req, httplib::Response& res);

  TicketPeerState& state_;
  const std::filesystem::path assembled_;
  mutable std::mutex mu_;
  size_t not_ready_ = 0;
  std::function<std::string()> front_;
  double rate_ = 0;
  std::vector<RangePut> puts_;
  std::set<std::pair<uint64_t, uint64_t>> taken_;
};

}  // namespace tarlume::testpeer
