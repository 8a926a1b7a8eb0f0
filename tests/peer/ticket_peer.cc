/*
 * Holds what the ticket routes have in common: the check of the secret, the request log and the
 * JSON replies. A handler calls ticket_allowed first; on false the 401 is already written and the
 * handler just returns. Accepted secrets and log entries share one mutex, and readers get copies.
 */
#include "tests/peer/ticket_peer.h"

#include <httplib.h>

#include "base/json_write.h"

namespace tarlume::testpeer {

bool TicketPeerState::ticket_allowed(const httplib::Request& req, httplib::Response& res) {
  const std::string given = req.get_header_value("x-tarlume-ticket");
  // The first secret is const and needs no lock; the added ones can change while requests run, so
  // they are looked up under it.
  bool allowed = given == secret_;
  if (!allowed) {
    std::lock_guard<std::mutex> g(mu_);
    allowed = allowed_.count(given) != 0;
  }
  if (!allowed) {
    send_error(res, 401, "bad_ticket", "");
    return false;
  }
  // log() locks mu_ itself, so the lock above has to be released by now.
  log(req);
  return true;
}

void TicketPeerState::allow_secret(std::string secret) {
  std::lock_guard<std::mutex> g(mu_);
  allowed_.insert(std::move(secret));
}

void TicketPeerState::log(const httplib::Request& req) {
  TicketLogEntry entry;
  entry.method = req.method;
  const size_t q = req.target.find('?');
  // A target "/a/content?path=x" splits into "/a/content" and "path=x". Without a "?" q is npos,
  // and substr then keeps the whole target.
  entry.path = req.target.substr(0, q);
  if (q != std::string::npos) entry.query = req.target.substr(q + 1);
  entry.range = req.get_header_value("Range");
  entry.body_bytes = req.body.size();
  std::lock_guard<std::mutex> g(mu_);
  log_.push_back(std::move(entry));
}

std::vector<TicketLogEntry> TicketPeerState::log_entries() const {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

std::vector<TicketLogEntry> TicketPeerState::entries_for(std::string_view suffix) const {
  std::vector<TicketLogEntry> out;
  std::lock_guard<std::mutex> g(mu_);
  for (const TicketLogEntry& e : log_) {
    // The size test comes first because the unsigned subtraction would wrap for a path shorter
    // than the suffix.
    if (e.path.size() >= suffix.size() && std::string_view(e.path).substr(e.path.size() - suffix.size()) == suffix) {
      out.push_back(e);
    }
  }
  return out;
}

void send_error(httplib::Response& res, int status, std::string_view code, std::string_view message) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("error");
  w.begin_object();
  if (!code.empty()) {
    w.key("code");
    w.value(code);
  }
  if (!message.empty()) {
    w.key("message");
    w.value(message);
  }
  w.end_object();
  w.end_object();
  send_json(res, status, std::move(body));
}

void send_json(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json");
}

}  // namespace tarlume::testpeer
