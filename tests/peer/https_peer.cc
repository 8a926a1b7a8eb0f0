#include "tests/peer/https_peer.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/json_write.h"
#include "base/thread.h"

namespace tarlume::testpeer {

void PeerGate::close() {
  std::lock_guard<std::mutex> g(mu_);
  closed_ = true;
}

void PeerGate::open() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = false;
  }
  cv_.notify_all();
}

void PeerGate::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool PeerGate::pass() {
  std::unique_lock<std::mutex> lk(mu_);
  ++waiting_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return !closed_ || stopped_; });
  --waiting_;
  return !stopped_;
}

size_t PeerGate::waiting() const {
  std::lock_guard<std::mutex> g(mu_);
  return waiting_;
}

bool PeerGate::wait_for_waiting(size_t n, int limit_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(limit_ms), [&] { return waiting_ >= n; });
}

struct HttpsPeer::Listener {
  Thread<void> thread;
};

HttpsPeer::HttpsPeer(const HttpsPeerOptions& options) : tls_(options.cert != nullptr) {
  if (tls_) {
    X509* cert = options.cert;
    EVP_PKEY* key = options.key;
    const std::vector<X509*> chain = options.chain;
    server_ = std::make_unique<httplib::SSLServer>([cert, key, chain](SSL_CTX& ctx) {
      if (SSL_CTX_use_certificate(&ctx, cert) != 1 || SSL_CTX_use_PrivateKey(&ctx, key) != 1) return false;
      for (X509* c : chain) {
        if (SSL_CTX_add1_chain_cert(&ctx, c) != 1) return false;
      }
      return true;
    });
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("the https peer's TLS context was refused");
  server_->set_keep_alive_max_count(options.keep_alive_max);
  server_->set_keep_alive_timeout(30);
  // The status line and headers go out in a write of their own before the body: with
  // Nagle's rule on, the body would wait out the client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    PeerRequest r{req.method, req.target, req.get_header_value("User-Agent"),
                  req.remote_addr + ":" + std::to_string(req.remote_port)};
    {
      std::lock_guard<std::mutex> g(mu_);
      log_.push_back(std::move(r));
    }
    logged_.notify_all();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_->Get("/api/v1/version", [this](const httplib::Request& req, httplib::Response& res) { version(req, res); });
  server_->Get("/api/v1/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"capabilities":["moved"]})", "application/json");
  });
  if (options.routes) options.routes(*server_);

  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the https peer could not bind a port");
  port_ = static_cast<uint16_t>(port);
  Result<Thread<void>> t = spawn_thread("tl-peer-https", [this] { server_->listen_after_bind(); });
  if (!t.ok()) throw std::runtime_error(t.error().text());
  listener_ = std::make_unique<Listener>(Listener{std::move(t).value()});
  // listen_after_bind accepts from the bound socket, so a connection made before the
  // thread runs waits in the backlog; no wait for readiness is needed.
}

namespace {

// The server's worker threads look at the stop only between waits for a kept-alive
// connection's next request, each up to the keep-alive time; shutting the accepted
// sockets down (never closing them: the workers own them) ends those waits at once.
void shut_accepted_sockets(uint16_t port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    sockaddr_in local{};
    sockaddr_in remote{};
    socklen_t len = sizeof local;
    socklen_t rlen = sizeof remote;
    const int sock = static_cast<int>(fd);
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port) {
      continue;
    }
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&remote), &rlen) != 0) continue;  // the listener
    ::shutdown(sock, SHUT_RDWR);
  }
  ::closedir(dir);
}

}  // namespace

HttpsPeer::~HttpsPeer() {
  reply_gate_.stop();
  body_gate_.stop();
  // The server's stop does nothing until its listener has begun, which then accepts for
  // ever: a peer that got no request may be torn down before its thread first ran.
  if (listener_) {
    while (!server_->is_running() && !listener_->thread.finished()) std::this_thread::yield();
  }
  server_->stop();
  shut_accepted_sockets(port_);
  if (listener_) (void)listener_->thread.join();
}

std::string HttpsPeer::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void HttpsPeer::set_capabilities(std::vector<std::string> words) {
  std::lock_guard<std::mutex> g(mu_);
  capabilities_ = std::move(words);
}

void HttpsPeer::set_status(int status) {
  std::lock_guard<std::mutex> g(mu_);
  status_ = status;
}

void HttpsPeer::set_body(std::string body) {
  std::lock_guard<std::mutex> g(mu_);
  body_ = std::move(body);
  raw_body_ = true;
}

void HttpsPeer::set_redirect(std::string location) {
  std::lock_guard<std::mutex> g(mu_);
  redirect_ = std::move(location);
}

std::vector<PeerRequest> HttpsPeer::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

bool HttpsPeer::wait_for_request(const std::string& target, int limit_ms) const {
  std::unique_lock<std::mutex> g(mu_);
  return logged_.wait_for(g, std::chrono::milliseconds(limit_ms), [&] {
    for (const PeerRequest& r : log_)
      if (r.target == target) return true;
    return false;
  });
}

size_t HttpsPeer::connections() const {
  std::lock_guard<std::mutex> g(mu_);
  std::set<std::string> seen;
  for (const PeerRequest& r : log_) seen.insert(r.connection);
  return seen.size();
}

void HttpsPeer::version(const httplib::Request&, httplib::Response& res) {
  if (!reply_gate_.pass()) return;
  std::string body;
  std::string redirect;
  {
    std::lock_guard<std::mutex> g(mu_);
    res.status = status_;
    redirect = redirect_;
    if (raw_body_) {
      body = body_;
    } else {
      json::Writer w(body);
      w.begin_object().field("version", "3.0.0").field("capabilities", capabilities_).end_object();
    }
  }
  if (!redirect.empty()) {
    res.set_redirect(redirect);
    return;
  }
  if (body.empty()) {
    // A provider of no bytes is never called, and the reply would never end.
    res.set_content("", "application/json");
    return;
  }
  // The provider runs after the status line and headers are out: holding it holds the
  // body alone.
  auto shared = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(shared->size(), "application/json",
                           [this, shared](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (offset == 0 && !body_gate_.pass()) return false;
                             return sink.write(shared->data() + offset, length);
                           });
}

}  // namespace tarlume::testpeer
