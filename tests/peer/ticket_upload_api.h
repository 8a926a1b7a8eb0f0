// The loopback peer's upload area of the ticket API: creating (or finding again) an
// upload, its parts, its finish and its status, and the seed address of a delta upload.
//
//   POST uploads                      → View (the same upload again for the same file)
//   PUT  uploads/<id>/part/<n>?checksum=  the BLAKE3 of what arrived must match
//   POST uploads/<id>/finish          {"checksum"} against the BLAKE3 of the whole file
//   GET  uploads/<id>                 {"assembled": bytes or null}
//   POST seed?lane=&mtime=&progress=1 a chunk list, then empty bodies → Answer
//
// Parts are written to files of their own in the scratch folder ("<id>.part<n>"), so an
// upload of a gibibyte is held once, on disk, never in memory. Each part hashes its
// subtrees of the whole file's BLAKE3 tree on its own thread as it arrives, as a server
// does, and the finish joins them, reading back from the part files only what no part
// could hash alone (chunks cut by part edges; a file of one chunk). Tests script the
// refusals and the finish's behaviour through the setters.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/ticket_peer.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace tarlume::testpeer {

// How the next finishes behave.
enum class FinishMode {
  Normal,   // checks the whole file's BLAKE3 and answers
  Slow,     // assembles, then holds the reply at finish_gate() (status: "assembled")
  Silent,   // no reply before the client gives up (held until a later finish comes)
  Refused,  // answers 500
};

// One upload as the peer holds it.
struct PeerUpload {
  std::string id;
  uint64_t size = 0;
  std::string fingerprint;
  std::string path;
  uint64_t part_bytes = 1;
  std::set<uint64_t> received;
  bool finished = false;
  std::string blake3;  // of the assembled file, once finished
};

class TicketUploadApi {
 public:
  // Parts go into `scratch`, which must outlive the API.
  TicketUploadApi(TicketPeerState& state, std::filesystem::path scratch);
  ~TicketUploadApi();
  TicketUploadApi(const TicketUploadApi&) = delete;
  TicketUploadApi& operator=(const TicketUploadApi&) = delete;

  // Adds the routes, and enough server threads for many part connections at once.
  void install(httplib::Server& server);

  // What a new upload's View says: its part size (default 8 MiB) and maxInFlight (8).
  void set_part_bytes(uint64_t bytes);
  void set_max_in_flight(uint64_t n);
  // The next `count` creates answer `status` (409, 503) instead of a View.
  void refuse_creates(int status, size_t count);
  // Part n of every upload answers `status` instead of being stored.
  void refuse_part(uint64_t n, int status);
  // Runs on the server's thread before each part's body is read: a test holds parts
  // there until its own moment comes.
  void on_part(std::function<void()> hook);

  // The id the next new upload gets instead of "up<n>" (any text: "/", "%2F", "..").
  void set_next_id(std::string id);
  // Told of each finished upload, with the finish request (its ticket header names the
  // ticket), on the server's thread after the finish was accepted.
  void on_finished(std::function<void(const httplib::Request&, const PeerUpload&)> hook);
  // Writes the parts of a finished upload, in order, to `to`. Fails: the system's error.
  Status assemble(const std::string& id, const std::filesystem::path& to) const;
  // The raw targets of the DELETEs of uploads (answered 204, the upload dropped).
  std::vector<std::string> deletes() const;

  // The next `count` finishes behave as `mode`, later ones normally.
  void set_finish(FinishMode mode, size_t count = SIZE_MAX);
  // After a silent finish, this many status requests say "assembled".
  void set_assembling_polls(size_t n);
  // Where slow finishes wait.
  PeerGate& finish_gate() { return finish_gate_; }
  // Lets held silent finishes go (they answer to a client that has given up).
  void release_held();

  // The server's copy that seeding compares with; without one, /seed answers 404.
  void set_server_copy(std::filesystem::path copy);
  // Before "reused", this many answers say "still working" (SIZE_MAX: always), with
  // checking.done the same each time or growing.
  void set_seed_working(size_t answers, bool done_grows);
  // /seed answers `status` (404, 405) instead.
  void refuse_seed(int status);

  std::vector<PeerUpload> uploads() const;
  // Part numbers stored, in the order they arrived, over all uploads.
  std::vector<uint64_t> parts_stored() const;
  size_t finishes() const;
  size_t status_requests() const;
  size_t seed_posts() const;
  // The reused bytes of the last decoded list.
  std::optional<uint64_t> seed_reused() const;

 private:
  struct Upload;

  std::shared_ptr<Upload> find(const std::string& id) const;
  std::filesystem::path part_path(const std::string& id, uint64_t n) const;
  void create(const httplib::Request& req, httplib::Response& res);
  void finish(const httplib::Request& req, httplib::Response& res);
  void status(const httplib::Request& req, httplib::Response& res);
  void remove(const httplib::Request& req, httplib::Response& res);
  void seed(const httplib::Request& req, httplib::Response& res);

  TicketPeerState& state_;
  const std::filesystem::path scratch_;
  PeerGate finish_gate_;

  mutable std::mutex mu_;
  std::condition_variable held_cv_;
  uint64_t held_generation_ = 0;
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<Upload>> uploads_;
  uint64_t part_bytes_ = uint64_t{8} << 20;
  uint64_t max_in_flight_ = 8;
  int create_status_ = 0;
  size_t create_refusals_ = 0;
  std::map<uint64_t, int> part_refusals_;
  std::function<void()> part_hook_;
  FinishMode finish_mode_ = FinishMode::Normal;
  size_t finish_mode_count_ = 0;
  size_t assembling_polls_ = 0;
  size_t assembling_left_ = 0;
  std::vector<uint64_t> parts_stored_;
  size_t finishes_ = 0;
  size_t status_requests_ = 0;
  std::optional<std::filesystem::path> server_copy_;
  size_t seed_working_ = 0;
  bool seed_done_grows_ = false;
  int seed_status_ = 0;
  size_t seed_posts_ = 0;
  size_t seed_left_ = 0;
  uint64_t seed_done_ = 0;
  std::optional<uint64_t> seed_reused_;
  std::optional<std::string> next_id_;
  std::function<void(const httplib::Request&, const PeerUpload&)> finished_hook_;
  std::vector<std::string> deletes_;
};

}  // namespace tarlume::testpeer
