// Shared pieces of the loopback peer's ticket and receive-page API. Each area of the
// API (listing, content, uploads, receive pages, ...) is a class of its own in its own
// file with `void install(httplib::Server&)`; a test composes the areas it needs:
//
//   TicketFilesApi files(state);  TicketContentApi content(state);
//   options.routes = [&](httplib::Server& s) { files.install(s); content.install(s); };
//
// Every ticket route first calls `ticket_allowed`, which answers 401 unless the request
// carries the ticket's secret.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tarlume::testpeer {

// One ticket request as the API saw it, with what the tests look at.
struct TicketLogEntry {
  std::string method;
  std::string path;   // without the query
  std::string query;  // as sent, without "?"
  std::string range;  // the Range header, empty when none
  uint64_t body_bytes = 0;
};

// What every area of one peer shares: the secret and a log of ticket requests.
class TicketPeerState {
 public:
  explicit TicketPeerState(std::string secret) : secret_(std::move(secret)) {}

  const std::string& secret() const { return secret_; }
  // Another secret that opens every area from now on (one per ticket a sync peer hands
  // out). Thread: any.
  void allow_secret(std::string secret);

  // True when `req` carries x-tarlume-ticket with the secret; else answers 401 with an
  // error body and logs nothing. Logs the request when allowed.
  bool ticket_allowed(const httplib::Request& req, httplib::Response& res);
  void log(const httplib::Request& req);

  std::vector<TicketLogEntry> log_entries() const;
  // Entries whose path ends with `suffix` ("/content", "/done").
  std::vector<TicketLogEntry> entries_for(std::string_view suffix) const;

 private:
  const std::string secret_;
  mutable std::mutex mu_;
  std::set<std::string> allowed_;
  std::vector<TicketLogEntry> log_;
};

// Answers `status` with {"error":{"code":code,"message":message}}; an empty code or
// message leaves that key out.
void send_error(httplib::Response& res, int status, std::string_view code, std::string_view message);

// Answers `status` with `body` as application/json.
void send_json(httplib::Response& res, int status, std::string body);

}  // namespace tarlume::testpeer
