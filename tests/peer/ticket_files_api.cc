/*
 * Answers the ticket listing, stop and file requests from values a test sets beforehand, and keeps
 * the posted bodies of the last two. Setters, getters and handlers meet at one mutex, so a test
 * may change answers or read bodies while the server runs. The stop route alone lets go of the
 * mutex before it answers, because it can wait at a gate.
 */
#include "tests/peer/ticket_files_api.h"

#include <httplib.h>

#include <algorithm>

#include "base/json_write.h"

namespace tarlume::testpeer {
namespace {

const std::string kApi = "/api/v1/transfers/ticket/";

std::string listing_json(const std::vector<PeerListed>& files) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("files").begin_array();
  for (const PeerListed& f : files) {
    w.begin_object().field("path", f.path).field("bytes", f.bytes);
    if (f.modified) w.field("modified", *f.modified);
    w.end_object();
  }
  w.end_array().end_object();
  return body;
}

}  // namespace

void TicketFilesApi::install(httplib::Server& server) {
  server.Get(kApi + "files", [this](const httplib::Request& req, httplib::Response& res) {
    if (!state_.ticket_allowed(req, res)) return;
    std::lock_guard<std::mutex> g(mu_);
    // A raw body wins over everything else, whatever the status, so even a 204 set with one goes
    // through send_json.
    if (files_body_) {
      send_json(res, files_status_, *files_body_);
    } else if (files_status_ == 204) {
      res.status = 204;
    } else if (files_status_ >= 200 && files_status_ <= 299) {
      send_json(res, files_status_, listing_json(listing_));
    } else {
      send_error(res, files_status_, "", "");
    }
  });
  server.Post(kApi + "stop", [this](const httplib::Request& req, httplib::Response& res) {
    if (!state_.ticket_allowed(req, res)) return;
    PeerAnswer answer;
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_bodies_.push_back(req.body);
      // Copied under the lock, so a stop already waiting keeps its answer when set_stop_answer
      // runs. The hook and gate come after the lock is released; held across them, it would block
      // stop_bodies() until the gate opened.
      answer = stop_answer_;
    }
    if (on_stop_) on_stop_();
    if (!stop_gate_.pass()) return;
    send_json(res, answer.status, std::move(answer.body));
  });
  server.Post(kApi + "file", [this](const httplib::Request& req, httplib::Response& res) {
    if (!state_.ticket_allowed(req, res)) return;
    std::lock_guard<std::mutex> g(mu_);
    file_bodies_.push_back(req.body);
    if (file_script_.empty()) {
      send_json(res, 200, R"({"file":null})");
      return;
    }
    // The index stops at the last answer: with two scripted, requests one to four take 0, 1, 1 and
    // 1. The empty case has returned above, so size() - 1 cannot wrap.
    const PeerAnswer& answer = file_script_[std::min(file_next_, file_script_.size() - 1)];
    ++file_next_;
    send_json(res, answer.status, answer.body);
  });
}

void TicketFilesApi::set_listing(std::vector<PeerListed> files) {
  std::lock_guard<std::mutex> g(mu_);
  listing_ = std::move(files);
}

void TicketFilesApi::set_files_answer(int status, std::optional<std::string> raw_body) {
  std::lock_guard<std::mutex> g(mu_);
  files_status_ = status;
  files_body_ = std::move(raw_body);
}

void TicketFilesApi::set_stop_answer(PeerAnswer answer) {
  std::lock_guard<std::mutex> g(mu_);
  stop_answer_ = std::move(answer);
}

std::vector<std::string> TicketFilesApi::stop_bodies() const {
  std::lock_guard<std::mutex> g(mu_);
  return stop_bodies_;
}

void TicketFilesApi::script_file(std::vector<PeerAnswer> answers) {
  std::lock_guard<std::mutex> g(mu_);
  file_script_ = std::move(answers);
  // A new script starts at its first answer, however many requests came before; the kept bodies
  // stay.
  file_next_ = 0;
}

std::vector<std::string> TicketFilesApi::file_bodies() const {
  std::lock_guard<std::mutex> g(mu_);
  return file_bodies_;
}

}  // namespace tarlume::testpeer
