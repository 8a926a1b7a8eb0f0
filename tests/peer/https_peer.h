// A loopback stand-in for a Tarlume Server's HTTPS API: serves /api/v1/version on
// 127.0.0.1 over TLS with a certificate the test made (or over plain http), with
// switches for what it answers, gates that hold a reply back until the test lets it
// go, and a log of every request and the connection it came on.
//
// Later requests add their routes through HttpsPeerOptions::routes, before the peer
// starts listening.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tarlume::testpeer {

struct HttpsPeerOptions {
  // The server's certificate and key, and the intermediates it sends after it; a null
  // certificate serves plain http. The peer takes its own references.
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::vector<X509*> chain;
  // Requests one connection may carry before the peer closes it.
  size_t keep_alive_max = 100;
  // Adds routes of later requests; called once before listening.
  std::function<void(httplib::Server&)> routes;
};

// One request as the peer saw it.
struct PeerRequest {
  std::string method;
  std::string target;      // path and query as sent
  std::string user_agent;  // empty when none was sent
  std::string connection;  // the client's "address:port": a new one is a new connection
};

// A gate a handler waits at until the test opens it (or the peer stops).
class PeerGate {
 public:
  void close();
  void open();
  // Waits while closed; true when the gate was opened, false when the peer stopped.
  bool pass();
  void stop();
  // Handlers waiting at the gate now.
  size_t waiting() const;
  // Waits until `n` handlers wait at the gate, at most `limit_ms`; true when they do.
  bool wait_for_waiting(size_t n, int limit_ms) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
  bool stopped_ = false;
  size_t waiting_ = 0;
};

class HttpsPeer {
 public:
  // Listens on 127.0.0.1 at a free port. Throws std::runtime_error when it cannot.
  explicit HttpsPeer(const HttpsPeerOptions& options);
  ~HttpsPeer();
  HttpsPeer(const HttpsPeer&) = delete;
  HttpsPeer& operator=(const HttpsPeer&) = delete;

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>", or "http://..." for a plain listener.
  std::string origin() const;

  // What /api/v1/version answers: {"version":"3.0.0","capabilities":[...]} with status
  // 200 unless changed.
  void set_capabilities(std::vector<std::string> words);
  void set_status(int status);
  // Sends `body` as it stands in place of the JSON record.
  void set_body(std::string body);
  // Answers with a 302 to `location` (the peer also serves /api/v1/moved).
  void set_redirect(std::string location);

  // Held before the status line is sent, and held after the headers, before the body.
  PeerGate& reply_gate() { return reply_gate_; }
  PeerGate& body_gate() { return body_gate_; }

  std::vector<PeerRequest> requests() const;
  // Waits until a request for `target` has been logged, at most `limit_ms`; tells
  // whether one was.
  bool wait_for_request(const std::string& target, int limit_ms) const;
  // Distinct connections the logged requests came on.
  size_t connections() const;

 private:
  void version(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  uint16_t port_ = 0;
  PeerGate reply_gate_;
  PeerGate body_gate_;

  mutable std::mutex mu_;
  mutable std::condition_variable logged_;
  std::vector<std::string> capabilities_;
  int status_ = 200;
  std::string body_;
  bool raw_body_ = false;
  std::string redirect_;
  std::vector<PeerRequest> log_;

  struct Listener;
  std::unique_ptr<Listener> listener_;
};

}  // namespace tarlume::testpeer
