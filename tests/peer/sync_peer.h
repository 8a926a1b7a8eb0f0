// A loopback stand-in for a sync server's API, on HttpsPeer (plain http on 127.0.0.1, or
// TLS under a test authority): shared roots that are real folders (size and time read
// from the file, BLAKE3 of its content, a version per path), devices that hold tokens,
// a change feed, and the routes GET list, GET changes, POST op, POST report, POST ticket
// under /api/v1/sync/. A ticket is a real ticket text with a secret of its own that
// opens the ticket API's upload and content areas over the same folders: a finished
// upload stands in the root's folder with a new version. A test edits as another device, scripts a route's status and body,
// holds a route's reply at a gate, reads the log of requests and turns on faults.
//
// The same controls also come as JSON, for the program form and scripts: POST
// /test/sync/control with one object, {"action": ...} and its arguments (see control()).
//
// The log keeps which issued token a request carried (its index), never the token.
// Later requests add their routes through SyncPeerOptions::routes.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/peer/https_peer.h"
#include "tests/peer/ticket_content_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/peer/ticket_upload_api.h"

namespace tarlume::testpeer {

enum class SyncRoute : uint8_t { List, Changes, Op, Report, Ticket };

// Faults a route's answer can carry, each until switched off.
enum class SyncFault : uint8_t {
  CutMidJson,         // list, changes: the JSON ends halfway
  HeadBelowSince,     // changes: headSeq one below the asked since
  RepeatedSeq,        // changes: the last change sent twice
  ListingShifts,      // list: a new file appears in the folder after each page
  RepeatedCursor,     // list: every page's next is the first cursor handed out
  DuplicateKey,       // list, changes: "headSeq" twice
  TrailingText,       // list, changes: text after the object
  NumberOutOfRange,   // list: a size of 2^64; changes: a seq of 2^63
  PathDotDot,         // list: an entry "../outside"
  PathLeadingSlash,   // list: an entry "/abs"
  PathBackslash,      // list: an entry "a\b"
  PathNul,            // list: an entry holding NUL
  PathOutside,        // list: an entry of another root's folder ("../<other>/x")
  HugeBody,           // list: 200 with 300 MiB of blanks, streamed
  HugeRefusal,        // list: 500 with 300 MiB of "x", streamed
};

// One request as the peer saw it.
struct SyncPeerRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string user_agent;
  std::string content_type;
  std::string body;
  // The index of the issued token the request carried (SyncPeer::issue_token's order);
  // -1 without an Authorization header, -2 for anything that is no issued bearer token.
  int token_index = -1;
};

struct SyncPeerOptions {
  HttpsPeerOptions https;  // certificate and key, or none for plain http
  // Later requests add their routes here (with the peer to answer from).
  std::function<void(httplib::Server&)> routes;
};

class SyncPeer {
 public:
  // Starts listening. Throws std::runtime_error as HttpsPeer does.
  explicit SyncPeer(SyncPeerOptions options = {});
  ~SyncPeer();
  SyncPeer(const SyncPeer&) = delete;
  SyncPeer& operator=(const SyncPeer&) = delete;

  std::string origin() const { return https_->origin(); }
  HttpsPeer& https() { return *https_; }

  // Shares `folder` (made when missing) as root `root_id`.
  void add_root(const std::string& root_id, const std::filesystem::path& folder);
  // A device with a fresh current token, which is returned.
  std::string add_device(const std::string& device_id);
  // A new current token of the device; its old ones now answer 401 sync_token_replaced.
  std::string issue_token(const std::string& device_id);
  // The device's tokens answer 401 sync_revoked / sync_expired from now on.
  void revoke_device(const std::string& device_id);
  void expire_device(const std::string& device_id);
  // The index of `token` among the issued ones; -2 when it is none.
  int token_index(const std::string& token) const;

  // Edits as `device_id`: the file written (folders made), a path removed, each with its
  // change in the feed; the change's seq is returned.
  int64_t write_file(const std::string& device_id, const std::string& root_id, const std::string& path,
                     const std::string& content);
  int64_t remove_path(const std::string& device_id, const std::string& root_id, const std::string& path);
  // A change of the feed with nothing done to the folder.
  int64_t add_change(const std::string& device_id, const std::string& root_id, const std::string& path,
                     const std::string& event_kind);
  int64_t head_seq() const;
  // What changes answers as minSeq and resetRequired.
  void set_min_seq(int64_t seq);
  void set_reset_required(bool on);
  // The usage object a listing carries (JSON text; empty: none), on the first page only
  // or on every page.
  void set_usage(std::string usage_json, bool every_page);

  // The next answer of the route: `status` with `body` as it stands (a queue per route).
  void script(SyncRoute route, int status, std::string body, std::string content_type = "application/json");
  // Every later answer of the route has this status and body, until cleared.
  void script_always(SyncRoute route, int status, std::string body);
  void clear_scripts();
  void set_fault(SyncFault fault, bool on = true);
  // Held before the route answers; closed gates let nothing through until opened.
  PeerGate& gate(SyncRoute route);

  // One control in JSON: {"action":"write","device","root","path","content"},
  // {"action":"remove","device","root","path"}, {"action":"device","device"} (answers
  // {"token":...}), {"action":"revoke"|"expire","device"}, {"action":"script","route":
  // "list"|"changes"|"op"|"report"|"ticket","status","body"}, {"action":"fault","fault":
  // "cut-mid-json"|...,"on"}, {"action":"reset","on"}. Answers the reply's status and
  // JSON body: 200 {"seq":N} or {"token":"..."} or {}, 400 {"error":...} for anything else.
  std::pair<int, std::string> control(std::string_view json_text);

  // What the ticket replies say as "fast" (none: the key is left out; default false).
  void set_ticket_fast(std::optional<bool> fast);
  // The secret the next ticket carries instead of a made-up one (a test's marker).
  void set_next_ticket_secret(std::string secret);
  // The ticket API's areas behind the tickets, to script their answers and read their
  // log (TicketPeerState's log keeps no secret).
  TicketPeerState& ticket_state();
  TicketUploadApi& ticket_uploads();
  TicketContentApi& ticket_content();

  std::vector<SyncPeerRequest> requests() const;
  std::vector<SyncPeerRequest> requests_of(SyncRoute route) const;
  // The report bodies posted, in order.
  std::vector<std::string> reports() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<HttpsPeer> https_;
};

}  // namespace tarlume::testpeer
