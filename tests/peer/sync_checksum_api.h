// The sync test peer's checksum-job routes and the route by which a device leaves:
// POST checksums starts a job under an id the test may choose ("../self" too), GET
// checksums/<id> reads it ("running" for a planned number of answers, then the final
// status, optionally with an error, the counters advancing), DELETE checksums/<id>
// cancels it, DELETE self answers the status the test set. Every route takes scripted
// answers in place of its own, has a gate, and logs each request as sent.
//
//   SyncChecksumApi api;
//   SyncPeerOptions o; o.routes = api.routes();
//   SyncPeer peer(o); api.attach(peer);
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/peer/sync_peer.h"

namespace tarlume::testpeer {

enum class ChecksumRoute : uint8_t { Start, Read, Cancel, Leave };

// How the jobs started from now on answer.
struct ChecksumJobPlan {
  // Answers (the start's included) that say "running" before the final one.
  uint32_t running_answers = 1;
  std::string final_status = "done";
  std::optional<std::string> error;  // on the final answer; none: the key left out
  uint64_t files_total = 3;
  uint64_t bytes_total = 3000;
};

class SyncChecksumApi {
 public:
  SyncChecksumApi() = default;
  SyncChecksumApi(const SyncChecksumApi&) = delete;
  SyncChecksumApi& operator=(const SyncChecksumApi&) = delete;

  // For SyncPeerOptions::routes; the api must outlive the peer.
  std::function<void(httplib::Server&)> routes();
  // The peer whose tokens the routes accept. Before the first request.
  void attach(SyncPeer& peer);

  void set_plan(ChecksumJobPlan plan);
  // The id the next start hands out (after it, "job-N" again).
  void set_next_job_id(std::string id);
  // What DELETE self answers from now on (200 at first).
  void set_leave_status(int status);
  // The jobs cancelled, in order.
  std::vector<std::string> cancelled() const;

  // One control in JSON, also served at POST /test/sync/checksum/control:
  // {"action":"plan","running","status","error","files","bytes"},
  // {"action":"next-id","id"}, {"action":"leave-status","status"},
  // {"action":"script","route":"start"|"read"|"cancel"|"leave","status","body"}.
  // Answers 200 {} or 400 {"error":...}.
  std::pair<int, std::string> control(std::string_view json_text);

  // The next answer of the route (a queue per route), in place of its own.
  void script(ChecksumRoute route, int status, std::string body);
  PeerGate& gate(ChecksumRoute route);
  std::vector<SyncPeerRequest> requests_of(ChecksumRoute route) const;
  // Every request of these routes, in order.
  std::vector<SyncPeerRequest> requests() const;

 private:
  struct Job {
    std::string root_id;
    std::string path;
    ChecksumJobPlan plan;
    uint32_t answers = 0;
    bool cancelled = false;
  };
  struct Scripted {
    int status;
    std::string body;
  };
  static size_t index(ChecksumRoute r) { return static_cast<size_t>(r); }

  bool intake(ChecksumRoute route, const httplib::Request& req, httplib::Response& res);
  bool authorized(const httplib::Request& req, httplib::Response& res) const;
  void start(const httplib::Request& req, httplib::Response& res);
  void read(const httplib::Request& req, httplib::Response& res);
  void cancel(const httplib::Request& req, httplib::Response& res);
  void leave(const httplib::Request& req, httplib::Response& res);
  // The job's next answer; counts it. Under mu_.
  static std::string answer(const std::string& id, Job& job);

  mutable std::mutex mu_;
  SyncPeer* peer_ = nullptr;
  ChecksumJobPlan plan_;
  std::optional<std::string> next_id_;
  uint64_t made_ = 0;
  int leave_status_ = 200;
  std::map<std::string, Job> jobs_;
  std::vector<std::string> cancelled_;
  std::deque<Scripted> scripts_[4];
  PeerGate gates_[4];
  std::vector<std::pair<ChecksumRoute, SyncPeerRequest>> log_;
};

}  // namespace tarlume::testpeer
