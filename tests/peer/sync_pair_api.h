// The sync test peer's pairing and token routes: POST pair/inspect and pair/redeem
// (refusing any Authorization header, bodies logged), GET me, and POST token (renewal)
// with scripted answers, a gate and a count. Pairing codes added here make their device
// on the peer when redeemed. "Refuse until renewed" plays a server that retired a
// device's token: the token answers 401 sync_token_replaced everywhere but at POST
// token, which renews it.
//
//   SyncPairApi api;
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

#include "base/json_write.h"
#include "tests/peer/sync_peer.h"

namespace tarlume::testpeer {

enum class PairRoute : uint8_t { Inspect, Redeem, Me, Token };

struct PairFolder {
  std::string root_id;
  std::string path;
  std::string label;
  bool can_write = true;
  std::string direction = "both";
};

// What a pairing code connects to.
struct PairOffer {
  std::string device_id;
  std::string kind = "personal";
  std::string company_name = "Studio North";
  std::string server_host = "sync.example.test";
  std::string device_name = "offered-desk";
  std::string account_email = "ana@example.test";
  std::optional<std::string> shared_by;
  std::optional<std::string> expires_at;
  std::vector<PairFolder> folders;
};

class SyncPairApi {
 public:
  SyncPairApi() = default;
  SyncPairApi(const SyncPairApi&) = delete;
  SyncPairApi& operator=(const SyncPairApi&) = delete;

  // For SyncPeerOptions::routes; the api must outlive the peer.
  std::function<void(httplib::Server&)> routes();
  // The peer that makes devices and tokens. Before the first request.
  void attach(SyncPeer& peer);

  void add_code(const std::string& code, PairOffer offer);
  // A device of an offer, paired at once; its token.
  std::string add_device(const PairOffer& offer);
  // The device's current token (empty when none).
  std::string current_token(const std::string& device_id) const;
  // What the renewal answers as tokenRenewSeconds.
  void set_renew_seconds(uint64_t seconds);
  // The device's current token is retired: 401 sync_token_replaced on every route until
  // POST token renews it.
  void refuse_until_renewed(const std::string& device_id);

  // One control in JSON, also served at POST /test/sync/pair/control:
  // {"action":"code","code","device"} (a code of a default offer for that device),
  // {"action":"refuse-until-renewed","device"}, {"action":"renew-seconds","seconds"},
  // {"action":"script","route":"inspect"|"redeem"|"me"|"token","status","body"}.
  // Answers 200 {} or 400 {"error":...}.
  std::pair<int, std::string> control(std::string_view json_text);

  // The next answer of the route (a queue per route), in place of its own.
  void script(PairRoute route, int status, std::string body);
  PeerGate& gate(PairRoute route);
  std::vector<SyncPeerRequest> requests_of(PairRoute route) const;

 private:
  struct Device {
    PairOffer offer;
    std::string token;
  };
  struct Scripted {
    int status;
    std::string body;
  };
  static size_t index(PairRoute r) { return static_cast<size_t>(r); }

  bool intake(PairRoute route, const httplib::Request& req, httplib::Response& res);
  void inspect(const httplib::Request& req, httplib::Response& res);
  void redeem(const httplib::Request& req, httplib::Response& res);
  void me(const httplib::Request& req, httplib::Response& res);
  void token(const httplib::Request& req, httplib::Response& res);
  std::string make_token(const std::string& device_id);  // under mu_
  static void write_folders(json::Writer& w, const PairOffer& offer);

  mutable std::mutex mu_;
  SyncPeer* peer_ = nullptr;
  std::map<std::string, PairOffer> codes_;
  std::map<std::string, Device> devices_;
  std::map<std::string, std::string> renewable_;  // retired token -> device
  uint64_t renew_seconds_ = 3600;
  std::deque<Scripted> scripts_[4];
  PeerGate gates_[4];
  std::vector<std::pair<PairRoute, SyncPeerRequest>> log_;
};

}  // namespace tarlume::testpeer
