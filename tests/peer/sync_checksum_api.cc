/*
 * Answers a sync server's checksum job and leave routes from canned state, so a test decides what
 * its client sees. These handlers first go through one shared intake, which logs the request,
 * passes the route's gate, plays a queued scripted reply if there is one and otherwise checks the
 * bearer token. A job copies the current plan when it starts and then advances by the number of
 * answers given, not by time. Tests steer this by direct calls or by JSON posted to the control
 * route, which skips the intake. One mutex guards the shared state and is released while a request
 * passes a gate.
 */
#include "tests/peer/sync_checksum_api.h"

#include <httplib.h>

#include "base/json.h"
#include "base/json_write.h"

namespace tarlume::testpeer {
namespace {

std::string job_refusal(std::string_view code, std::string_view message) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("error").begin_object().field("code", code).field("message", message).end_object().end_object();
  return body;
}

void job_reply(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// Empty both for a missing header and for another scheme; the prefix match is case-sensitive, so
// "bearer x" gives no token either.
std::string job_bearer(const httplib::Request& req) {
  const std::string auth = req.get_header_value("Authorization");
  return auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
}

}  // namespace

// The handlers capture this object by pointer, so it must outlive the server they are installed
// on.
std::function<void(httplib::Server&)> SyncChecksumApi::routes() {
  return [this](httplib::Server& s) {
    s.Post("/api/v1/sync/checksums", [this](const httplib::Request& q, httplib::Response& r) { start(q, r); });
    // The path is matched decoded, so an escaped "../self" arrives here as the id.
    s.Get(R"(/api/v1/sync/checksums/(.*))", [this](const httplib::Request& q, httplib::Response& r) { read(q, r); });
    s.Delete(R"(/api/v1/sync/checksums/(.*))",
             [this](const httplib::Request& q, httplib::Response& r) { cancel(q, r); });
    s.Delete("/api/v1/sync/self", [this](const httplib::Request& q, httplib::Response& r) { leave(q, r); });
    s.Post("/test/sync/checksum/control", [this](const httplib::Request& q, httplib::Response& r) {
      const auto [status, body] = control(q.body);
      job_reply(r, status, body);
    });
  };
}

// The peer is borrowed, not owned. Until one is attached no token can match, so requests without a
// scripted reply get 401.
void SyncChecksumApi::attach(SyncPeer& peer) {
  const std::lock_guard lock(mu_);
  peer_ = &peer;
}

// Affects only jobs started afterwards, since a running job keeps its own copy.
void SyncChecksumApi::set_plan(ChecksumJobPlan plan) {
  const std::lock_guard lock(mu_);
  plan_ = std::move(plan);
}

void SyncChecksumApi::set_next_job_id(std::string id) {
  const std::lock_guard lock(mu_);
  next_id_ = std::move(id);
}

void SyncChecksumApi::set_leave_status(int status) {
  const std::lock_guard lock(mu_);
  leave_status_ = status;
}

std::vector<std::string> SyncChecksumApi::cancelled() const {
  const std::lock_guard lock(mu_);
  return cancelled_;
}

// Takes no lock itself: the setters it calls lock mu_, which would deadlock if it were already
// held here.
std::pair<int, std::string> SyncChecksumApi::control(std::string_view json_text) {
  Result<json::Value> parsed = json::parse(json_text);
  if (!parsed.ok() || parsed->as_object() == nullptr) return {400, job_refusal("bad_control", "not a JSON object")};
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* m = parsed->find(key);
    if (m == nullptr || m->as_string() == nullptr) return std::nullopt;
    return *m->as_string();
  };
  // A missing key gives the fallback, but a present value that is not an integer gives -1, which
  // the range checks below refuse. So {"action":"plan"} is accepted with the defaults, while
  // "running":"2" ends in 400.
  const auto number = [&](std::string_view key, int64_t fallback) {
    const json::Value* m = parsed->find(key);
    return m != nullptr ? m->as_i64().value_or(-1) : fallback;
  };
  const std::string action = text("action").value_or("");
  if (action == "plan" && number("running", 1) >= 0 && number("files", 3) >= 0 && number("bytes", 3000) >= 0) {
    ChecksumJobPlan p;
    p.running_answers = static_cast<uint32_t>(number("running", 1));
    p.final_status = text("status").value_or("done");
    p.error = text("error");
    p.files_total = static_cast<uint64_t>(number("files", 3));
    p.bytes_total = static_cast<uint64_t>(number("bytes", 3000));
    set_plan(std::move(p));
    return {200, "{}"};
  }
  if (action == "next-id" && text("id")) {
    set_next_job_id(*text("id"));
    return {200, "{}"};
  }
  if (action == "leave-status" && number("status", -1) >= 100) {
    set_leave_status(static_cast<int>(number("status", -1)));
    return {200, "{}"};
  }
  constexpr std::pair<std::string_view, ChecksumRoute> kChecksumRouteNames[] = {{"start", ChecksumRoute::Start},
                                                                                {"read", ChecksumRoute::Read},
                                                                                {"cancel", ChecksumRoute::Cancel},
                                                                                {"leave", ChecksumRoute::Leave}};
  if (action == "script") {
    for (const auto& [name, route] : kChecksumRouteNames) {
      // A missing or unknown route matches no name and falls through to the 400 at the end.
      if (name == text("route").value_or("") && number("status", -1) >= 100) {
        script(route, static_cast<int>(number("status", -1)), text("body").value_or(""));
        return {200, "{}"};
      }
    }
  }
  return {400, job_refusal("bad_control", "unknown control")};
}

// Replies queue per route and are used once each, in the order they were added.
void SyncChecksumApi::script(ChecksumRoute route, int status, std::string body) {
  const std::lock_guard lock(mu_);
  scripts_[index(route)].push_back({status, std::move(body)});
}

PeerGate& SyncChecksumApi::gate(ChecksumRoute route) { return gates_[index(route)]; }

std::vector<SyncPeerRequest> SyncChecksumApi::requests_of(ChecksumRoute route) const {
  const std::lock_guard lock(mu_);
  std::vector<SyncPeerRequest> out;
  for (const auto& [r, q] : log_) {
    if (r == route) out.push_back(q);
  }
  return out;
}

std::vector<SyncPeerRequest> SyncChecksumApi::requests() const {
  const std::lock_guard lock(mu_);
  std::vector<SyncPeerRequest> out;
  for (const auto& entry : log_) out.push_back(entry.second);
  return out;
}

// Returns true when the reply is already settled and the handler must stop, false when it should
// go on. The order matters: a request is logged even if it is then refused, and a scripted reply
// is used up even by a request without a valid token.
bool SyncChecksumApi::intake(ChecksumRoute route, const httplib::Request& req, httplib::Response& res) {
  SyncPeerRequest r;
  r.method = req.method;
  r.target = req.target;
  r.user_agent = req.get_header_value("User-Agent");
  r.content_type = req.get_header_value("Content-Type");
  r.body = req.body;
  {
    const std::lock_guard lock(mu_);
    if (req.has_header("Authorization")) {
      const std::string t = job_bearer(req);
      // -2 marks an Authorization header that holds no bearer token, or one that arrives before a
      // peer is attached.
      r.token_index = t.empty() || peer_ == nullptr ? -2 : peer_->token_index(t);
    }
    log_.emplace_back(route, std::move(r));
  }
  // Passed without mu_, so a request held here does not block other routes or the test's own
  // calls. A failed pass leaves the script queue untouched.
  if (!gates_[index(route)].pass()) {
    res.status = 503;
    return true;
  }
  std::optional<Scripted> s;
  {
    const std::lock_guard lock(mu_);
    auto& q = scripts_[index(route)];
    if (!q.empty()) {
      s = std::move(q.front());
      q.pop_front();
    }
  }
  if (!s) return !authorized(req, res);
  job_reply(res, s->status, s->body);
  return true;
}

bool SyncChecksumApi::authorized(const httplib::Request& req, httplib::Response& res) const {
  const std::string t = job_bearer(req);
  const std::lock_guard lock(mu_);
  if (!t.empty() && peer_ != nullptr && peer_->token_index(t) >= 0) return true;
  job_reply(res, 401, job_refusal("unauthorized", "This device is not paired with the server."));
  return false;
}

// The caller holds mu_, because each call counts as one answer and moves the job on. With
// running_answers 2 and 3 files, successive calls report 0, 1 and 3 files done, the last with the
// final status.
std::string SyncChecksumApi::answer(const std::string& id, Job& job) {
  const ChecksumJobPlan& p = job.plan;
  const bool running = !job.cancelled && job.answers < p.running_answers;
  // Running answers step the counters up from zero; the final one has them whole.
  const uint64_t steps = uint64_t{p.running_answers} + 1;
  // A cancelled job also takes the full step, so its counters read as complete beside the status
  // "cancelled".
  const uint64_t step = running ? job.answers : steps;
  ++job.answers;
  std::string body;
  json::Writer w(body);
  w.begin_object()
      .field("id", id)
      .field("rootId", job.root_id)
      .field("folderPath", job.path)
      .field("status", job.cancelled ? std::string("cancelled") : running ? std::string("running") : p.final_status)
      .field("filesTotal", p.files_total)
      .field("filesDone", p.files_total * step / steps)
      .field("bytesTotal", p.bytes_total)
      .field("bytesDone", p.bytes_total * step / steps);
  if (!running && p.error) w.field("error", *p.error);
  w.end_object();
  return body;
}

void SyncChecksumApi::start(const httplib::Request& req, httplib::Response& res) {
  if (intake(ChecksumRoute::Start, req, res)) return;
  Job job;
  if (!json::read_record(req.body, [&](json::Fields& f) {
         f.required("rootId", job.root_id);
         f.required("path", job.path);
       }).ok()) {
    job_reply(res, 400, job_refusal("bad_request", "The checksum body does not read."));
    return;
  }
  const std::lock_guard lock(mu_);
  // The argument of value_or is evaluated even when a preset id is used, so made_ still advances:
  // job-1, then a preset id, then job-3.
  std::string id = next_id_.value_or("job-" + std::to_string(++made_));
  next_id_.reset();
  job.plan = plan_;
  // A repeated id replaces the earlier job. The reply below is already the first answer, so with
  // running_answers 1 the first read gets the final status.
  Job& kept = jobs_[id] = std::move(job);
  job_reply(res, 200, answer(id, kept));
}

void SyncChecksumApi::read(const httplib::Request& req, httplib::Response& res) {
  if (intake(ChecksumRoute::Read, req, res)) return;
  const std::lock_guard lock(mu_);
  const auto it = jobs_.find(req.matches[1].str());
  if (it == jobs_.end()) {
    job_reply(res, 404, job_refusal("not_found", "No such checksum job."));
    return;
  }
  job_reply(res, 200, answer(it->first, it->second));
}

void SyncChecksumApi::cancel(const httplib::Request& req, httplib::Response& res) {
  if (intake(ChecksumRoute::Cancel, req, res)) return;
  const std::lock_guard lock(mu_);
  const std::string id = req.matches[1].str();
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) {
    job_reply(res, 404, job_refusal("not_found", "No such checksum job."));
    return;
  }
  // The job stays in the map, so later reads report it as cancelled, even if it had already
  // reached its final status. Cancelling it again adds its id to the list again.
  it->second.cancelled = true;
  cancelled_.push_back(id);
  res.status = 204;
}

void SyncChecksumApi::leave(const httplib::Request& req, httplib::Response& res) {
  if (intake(ChecksumRoute::Leave, req, res)) return;
  const std::lock_guard lock(mu_);
  // Only the reply is chosen here; jobs and pairing stay as they are. A 401 from this branch
  // carries "sync_revoked", unlike the "unauthorized" that the intake sends for an unknown token.
  if (leave_status_ == 204) {
    res.status = 204;  // a body here would be read as the next reply
  } else if (leave_status_ >= 200 && leave_status_ <= 299) {
    job_reply(res, leave_status_, "{}");
  } else if (leave_status_ == 401) {
    job_reply(res, 401, job_refusal("sync_revoked", "This device's access was withdrawn."));
  } else {
    job_reply(res, leave_status_, job_refusal("server_error", "The server could not remove the device."));
  }
}

}  // namespace tarlume::testpeer
