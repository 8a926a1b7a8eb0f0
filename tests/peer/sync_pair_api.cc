/*
 * Serves the pairing, identity and token renewal routes beside a SyncPeer, which issues the tokens
 * and supplies headSeq. Each handler first goes through intake, which logs the request, passes the
 * route's gate and may answer from a script; otherwise the handler builds its own answer. An offer
 * waits in codes_ until redeem moves it into devices_, and token exchanges a current or retired
 * token for a new one. mu_ guards the maps, the scripts and the log, and the peer's own lock is
 * taken while mu_ is held, so that order must be kept. attach has to come before anything that
 * makes a token.
 */
#include "tests/peer/sync_pair_api.h"

#include <httplib.h>

#include "base/json.h"
#include "base/json_write.h"

namespace tarlume::testpeer {
namespace {

std::string refusal(std::string_view code, std::string_view message) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("error").begin_object().field("code", code).field("message", message).end_object().end_object();
  return body;
}

void reply(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// Gives an empty string both for a missing header and for another scheme, so callers must test for
// empty before they compare tokens. The match is case-sensitive, and 7 is the length of "Bearer "
// with its space.
std::string bearer_of(const httplib::Request& req) {
  const std::string auth = req.get_header_value("Authorization");
  return auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
}

}  // namespace

std::function<void(httplib::Server&)> SyncPairApi::routes() {
  return [this](httplib::Server& s) {
    s.Post("/api/v1/sync/pair/inspect", [this](const httplib::Request& q, httplib::Response& r) { inspect(q, r); });
    s.Post("/api/v1/sync/pair/redeem", [this](const httplib::Request& q, httplib::Response& r) { redeem(q, r); });
    s.Get("/api/v1/sync/me", [this](const httplib::Request& q, httplib::Response& r) { me(q, r); });
    s.Post("/api/v1/sync/token", [this](const httplib::Request& q, httplib::Response& r) { token(q, r); });
    s.Post("/test/sync/pair/control", [this](const httplib::Request& q, httplib::Response& r) {
      const auto [status, body] = control(q.body);
      reply(r, status, body);
    });
  };
}

void SyncPairApi::attach(SyncPeer& peer) {
  const std::lock_guard lock(mu_);
  peer_ = &peer;
}

void SyncPairApi::add_code(const std::string& code, PairOffer offer) {
  const std::lock_guard lock(mu_);
  codes_[code] = std::move(offer);
}

// Skips the code and redeem steps: the offer is stored and a token made under one lock, so me
// knows the device as soon as this returns. Calling it again for the same device replaces its
// offer and its token.
std::string SyncPairApi::add_device(const PairOffer& offer) {
  const std::lock_guard lock(mu_);
  devices_[offer.device_id].offer = offer;
  return make_token(offer.device_id);
}

// The peer marks the device's earlier current token as replaced when it issues this one. The copy
// in devices_ must change in the same step, or me would go on accepting a token that the peer's
// own routes refuse.
std::string SyncPairApi::make_token(const std::string& device_id) {
  const std::string t = peer_->issue_token(device_id);
  devices_[device_id].token = t;
  return t;
}

std::string SyncPairApi::current_token(const std::string& device_id) const {
  const std::lock_guard lock(mu_);
  const auto it = devices_.find(device_id);
  return it == devices_.end() ? std::string() : it->second.token;
}

void SyncPairApi::set_renew_seconds(uint64_t seconds) {
  const std::lock_guard lock(mu_);
  renew_seconds_ = seconds;
}

// The old token goes into renewable_ before it is overwritten, because token looks it up there.
// For device "d" alone on a fresh peer: add_device gives "tok-d-0-secret", this call issues
// "tok-d-1-secret" and hands it to no client, and POST token with the first one answers
// "tok-d-2-secret".
void SyncPairApi::refuse_until_renewed(const std::string& device_id) {
  const std::lock_guard lock(mu_);
  Device& d = devices_[device_id];
  renewable_[d.token] = device_id;
  // A token nobody holds takes its place, so the peer's own routes refuse the old one.
  d.token = peer_->issue_token(device_id);
}

std::pair<int, std::string> SyncPairApi::control(std::string_view json_text) {
  Result<json::Value> parsed = json::parse(json_text);
  if (!parsed.ok() || parsed->as_object() == nullptr) return {400, refusal("bad_control", "not a JSON object")};
  // A missing key and a value that is no string both read as empty, which the conditions below
  // take as not given.
  const auto text = [&](std::string_view key) {
    const json::Value* m = parsed->find(key);
    return m != nullptr && m->as_string() != nullptr ? *m->as_string() : std::string();
  };
  // A missing key or a value that is no integer reads as -1, which fails both the seconds and the
  // status test below.
  const auto number = [&](std::string_view key) {
    const json::Value* m = parsed->find(key);
    return m != nullptr ? m->as_i64().value_or(-1) : -1;
  };
  const std::string action = text("action");
  if (action == "code" && !text("code").empty() && !text("device").empty()) {
    PairOffer offer;
    offer.device_id = text("device");
    add_code(text("code"), std::move(offer));
    return {200, "{}"};
  }
  if (action == "refuse-until-renewed" && !text("device").empty()) {
    refuse_until_renewed(text("device"));
    return {200, "{}"};
  }
  if (action == "renew-seconds" && number("seconds") >= 0) {
    set_renew_seconds(static_cast<uint64_t>(number("seconds")));
    return {200, "{}"};
  }
  constexpr std::pair<std::string_view, PairRoute> kPairRouteNames[] = {
      {"inspect", PairRoute::Inspect}, {"redeem", PairRoute::Redeem}, {"me", PairRoute::Me}, {"token", PairRoute::Token}};
  if (action == "script") {
    // An unknown route name or a status under 100 matches no pass of this loop and falls through
    // to the 400 at the end.
    for (const auto& [name, route] : kPairRouteNames) {
      if (name == text("route") && number("status") >= 100) {
        script(route, static_cast<int>(number("status")), text("body"));
        return {200, "{}"};
      }
    }
  }
  return {400, refusal("bad_control", "unknown control")};
}

void SyncPairApi::script(PairRoute route, int status, std::string body) {
  const std::lock_guard lock(mu_);
  scripts_[index(route)].push_back({status, std::move(body)});
}

PeerGate& SyncPairApi::gate(PairRoute route) { return gates_[index(route)]; }

std::vector<SyncPeerRequest> SyncPairApi::requests_of(PairRoute route) const {
  const std::lock_guard lock(mu_);
  std::vector<SyncPeerRequest> out;
  for (const auto& [r, q] : log_) {
    if (r == route) out.push_back(q);
  }
  return out;
}

// Returns true when the response is already filled, and the handler must then stop. The request is
// logged before the gate, so a test can see that it arrived even when the gate turns it away.
bool SyncPairApi::intake(PairRoute route, const httplib::Request& req, httplib::Response& res) {
  SyncPeerRequest r;
  r.method = req.method;
  r.target = req.target;
  r.user_agent = req.get_header_value("User-Agent");
  r.content_type = req.get_header_value("Content-Type");
  r.body = req.body;
  {
    const std::lock_guard lock(mu_);
    if (req.has_header("Authorization")) {
      const std::string t = bearer_of(req);
      // -2 marks a header that is present but names no token the peer has issued; without the
      // header the field keeps its default.
      r.token_index = t.empty() || peer_ == nullptr ? -2 : peer_->token_index(t);
    }
    log_.emplace_back(route, std::move(r));
  }
  // The gate is passed with mu_ released, so however long that takes, the other routes and the
  // test's own calls can go on.
  if (!gates_[index(route)].pass()) {
    res.status = 503;
    return true;
  }
  // The queue is read only after the gate, so an answer scripted while a request is still at the
  // gate applies to that request. The entry is moved out under the lock and sent after it.
  std::optional<Scripted> s;
  {
    const std::lock_guard lock(mu_);
    auto& q = scripts_[index(route)];
    if (!q.empty()) {
      s = std::move(q.front());
      q.pop_front();
    }
  }
  if (!s) return false;
  reply(res, s->status, s->body);
  return true;
}

void SyncPairApi::write_folders(json::Writer& w, const PairOffer& offer) {
  w.key("folders").begin_array();
  for (const PairFolder& f : offer.folders) {
    w.begin_object()
        .field("rootId", f.root_id)
        .field("path", f.path)
        .field("label", f.label)
        .field("canWrite", f.can_write)
        .field("direction", f.direction)
        .end_object();
  }
  w.end_array();
}

void SyncPairApi::inspect(const httplib::Request& req, httplib::Response& res) {
  if (intake(PairRoute::Inspect, req, res)) return;
  if (req.has_header("Authorization")) {
    reply(res, 400, refusal("unexpected_authorization", "Pairing takes no token."));
    return;
  }
  // The result of the read is dropped, unlike in redeem: a body that does not read gets no 400
  // here but goes on to the lookup with whatever code then holds.
  std::string code;
  (void)json::read_record(req.body, [&](json::Fields& f) { f.required("code", code); });
  const std::lock_guard lock(mu_);
  const auto it = codes_.find(code);
  if (it == codes_.end()) {
    reply(res, 404, refusal("not_found", "No such pairing code."));
    return;
  }
  const PairOffer& o = it->second;
  std::string body;
  json::Writer w(body);
  w.begin_object()
      .field("kind", o.kind)
      .field("companyName", o.company_name)
      .field("serverHost", o.server_host)
      .field("deviceName", o.device_name)
      .field("accountEmail", o.account_email);
  // Here the keys for unset optionals are left out, whereas redeem passes the optionals themselves
  // to the writer.
  if (o.shared_by) w.field("sharedBy", *o.shared_by);
  if (o.expires_at) w.field("expiresAt", *o.expires_at);
  write_folders(w, o);
  w.end_object();
  reply(res, 200, body);
}

void SyncPairApi::redeem(const httplib::Request& req, httplib::Response& res) {
  if (intake(PairRoute::Redeem, req, res)) return;
  if (req.has_header("Authorization")) {
    reply(res, 400, refusal("unexpected_authorization", "Pairing takes no token."));
    return;
  }
  std::string code;
  std::string client_version;
  std::string device_name;
  if (!json::read_record(req.body, [&](json::Fields& f) {
         f.required("clientVersion", client_version);
         f.required("code", code);
         f.required("deviceName", device_name);
       }).ok()) {
    reply(res, 400, refusal("bad_request", "The redeem body does not read."));
    return;
  }
  const std::lock_guard lock(mu_);
  const auto it = codes_.find(code);
  if (it == codes_.end()) {
    reply(res, 404, refusal("not_found", "No such pairing code."));
    return;
  }
  // Copied, not referenced, since the next line destroys the map entry while the offer is still
  // needed for the answer. Erasing makes a code good for one redeem: a second one gets 404.
  // Requests refused above leave the code in place.
  const PairOffer o = it->second;
  codes_.erase(it);
  devices_[o.device_id].offer = o;
  const std::string token = make_token(o.device_id);
  std::string body;
  json::Writer w(body);
  w.begin_object()
      .field("token", token)
      .field("deviceId", o.device_id)
      .field("kind", o.kind)
      .field("companyName", o.company_name)
      .field("serverHost", o.server_host)
      .field("accountEmail", o.account_email)
      .field("headSeq", peer_->head_seq())
      .field("sharedBy", o.shared_by)
      .field("expiresAt", o.expires_at);
  write_folders(w, o);
  w.end_object();
  reply(res, 200, body);
}

void SyncPairApi::me(const httplib::Request& req, httplib::Response& res) {
  if (intake(PairRoute::Me, req, res)) return;
  const std::string t = bearer_of(req);
  const std::lock_guard lock(mu_);
  for (const auto& [id, d] : devices_) {
    // A device entry can have an empty token, so a request without a bearer token must not be
    // compared at all, or it could match that entry.
    if (t.empty() || d.token != t) continue;
    std::string body;
    json::Writer w(body);
    w.begin_object()
        .field("deviceId", id)
        .field("kind", d.offer.kind)
        .field("companyName", d.offer.company_name)
        .field("serverHost", d.offer.server_host)
        .field("accountEmail", d.offer.account_email)
        .field("headSeq", peer_->head_seq())
        .field("minSeq", 0)
        .field("serverTime", 1750000000)
        .field("expiresAt", d.offer.expires_at)
        .field("needsFullCompare", false);
    write_folders(w, d.offer);
    w.end_object();
    reply(res, 200, body);
    return;
  }
  // The peer keeps the tokens it has replaced, so an index of 0 or more here means a token that
  // was issued once but is not the current one of any device in this map.
  if (!t.empty() && peer_->token_index(t) >= 0) {
    reply(res, 401, refusal("sync_token_replaced", "A newer token was issued for this device."));
    return;
  }
  reply(res, 401, refusal("unauthorized", "This device is not paired with the server."));
}

void SyncPairApi::token(const httplib::Request& req, httplib::Response& res) {
  if (intake(PairRoute::Token, req, res)) return;
  const std::string t = bearer_of(req);
  const std::lock_guard lock(mu_);
  std::optional<std::string> device;
  // A retired token is looked up first and its entry erased, so it renews once; sent again, it
  // gets the sync_token_replaced answer below.
  if (const auto it = renewable_.find(t); it != renewable_.end()) {
    device = it->second;
    renewable_.erase(it);
  }
  // The usual renewal: the caller holds the device's current token. The search has no effect when
  // the retired token has already named the device.
  for (const auto& [id, d] : devices_) {
    if (!device && !t.empty() && d.token == t) device = id;
  }
  if (!device) {
    const bool known = !t.empty() && peer_->token_index(t) >= 0;
    reply(res, 401, known ? refusal("sync_token_replaced", "A newer token was issued for this device.")
                          : refusal("unauthorized", "This device is not paired with the server."));
    return;
  }
  // From here the token that was sent is no longer accepted by me or by the peer, so the client
  // has to keep the one in this answer.
  const std::string fresh = make_token(*device);
  std::string body;
  json::Writer(body).begin_object().field("token", fresh).field("tokenRenewSeconds", renew_seconds_).end_object();
  reply(res, 200, body);
}

}  // namespace tarlume::testpeer
