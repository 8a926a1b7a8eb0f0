// The HTTPS client of one server origin: the origin and the name users see it by, the
// program's identity, and one shared HTTP client through which every request of that
// origin goes, from any thread.
//
//   ServerClient ──copy──> ServerClient      (origin, address, identity copied;
//        │                     │              http, on_wait, on_check shared)
//        └──────── http ───────┘
//                   │  a pool of libcurl handles: each keeps its connection alive for
//                   │  the next request; TLS sessions and names are shared by the pool,
//                   │  never between clients
//                   └─ TLS: the configuration the client was made with
//
// A request's time limit covers it up to the reply's status and headers; the body is
// then read under the same limit counted again from that moment, unless the request
// asks for one deadline for the whole exchange. Redirects are never followed (requests
// carry secrets in their headers), loopback names never go through a proxy, and the
// HTTP client writes no diagnostics of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "tls/trust_config.h"
#include "version/client_identity.h"

namespace tarlume {

// Time to establish a connection (TCP and TLS).
inline constexpr uint32_t kConnectLimitSeconds = 20;
// A request's limit when it sets none of its own.
inline constexpr uint32_t kDefaultRequestLimitSeconds = 120;

// The kinds of the worker's step lines, with their words: "server", "compare",
// "reuse", "check", "settle". A server's progress report is a check or a settle.
enum class StepKind : uint8_t { Server, Compare, Reuse, Check, Settle };

// How far the server has got while it checks or settles what was sent.
struct StepReport {
  uint64_t done = 0;
  uint64_t total = 0;
  StepKind kind = StepKind::Check;
  bool operator==(const StepReport&) const = default;
};

// The HTTPS client gave up waiting: for the connection, for the reply's status and
// headers, or for the rest of its body. Callers find it by type anywhere in a failure.
class HttpTimeout final : public Fault {
 public:
  explicit HttpTimeout(std::string message) : message_(std::move(message)) {}
  std::string text() const override { return message_; }
  std::string debug() const override { return "HttpTimeout { " + message_ + " }"; }

 private:
  std::string message_;
};

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// A request body streamed from the caller, of a length known in advance (a part of a
// file, say).
struct HttpUpload {
  uint64_t length = 0;
  // Fills the front of `buffer` with the next bytes and answers how many; it is asked
  // again until `length` bytes have come, and a 0 before that is a failure. A failure
  // stops the request, which then fails with it.
  std::function<Result<size_t>(std::span<uint8_t> buffer)> read;
};

// One request. Headers go out as given, after the client's User-Agent; a name must be
// a token and a value may hold tabs and bytes 0x20..0x7e and 0x80..0xff only, else the
// request fails at once without contacting the server.
struct HttpRequest {
  std::string method = "GET";
  std::string target;  // path and query: "/api/v1/version"
  std::vector<HttpHeader> headers;
  // The whole body (a JSON object, a chunk list), or a streamed one; none of either
  // sends no body. A body without a Content-Type header goes out without one.
  std::optional<std::string> body;
  std::optional<HttpUpload> upload;
  // Whole seconds; none takes the client's default of 120. At least 1.
  std::optional<uint32_t> time_limit_s;
  // True: the body must also arrive before the one deadline (the version request);
  // false: the body gets the limit again from the moment the head has arrived.
  bool one_deadline = false;
};

// A reply, once its status and headers have arrived.
struct HttpReply {
  uint16_t status = 0;
  // Names in lower case, values without surrounding blanks, in arrival order.
  std::vector<HttpHeader> headers;
  // The gathered body; empty when the body went to a receiver.
  std::string body;
  // How reading the body ended: fine, or its failure (an HttpTimeout when the body did
  // not arrive in time, "the reply's body is larger than N bytes", a broken
  // connection, or the receiver's own failure).
  Status body_status;

  // The first header of that name (given in lower case), or nullptr.
  const std::string* header(std::string_view name) const;
};

// Takes a reply's body as it arrives, for bodies that are not gathered whole (ranges
// of a file written straight into the caller's buffers).
class BodyReceiver {
 public:
  virtual ~BodyReceiver() = default;
  // Once, with the status and headers, before any byte of the body. A failure stops
  // the request; the reply's body_status carries it.
  virtual Status head(const HttpReply& reply) = 0;
  // The next bytes of the body, in order. A failure stops reading likewise.
  virtual Status data(std::span<const uint8_t> bytes) = 0;
};

// The blocking HTTP client of one ServerClient. Safe for concurrent requests.
class HttpClient;

// What a client may set differently from the usual server client.
struct ServerClientOptions {
  // Time to establish a connection (TCP and TLS), whole seconds, at least 1.
  uint32_t connect_limit_s = kConnectLimitSeconds;
  // What the request limits go by (a test's, so that a held reply runs out at once).
  WaitClock clock = WaitClock::system();
};

struct ServerClient {
  // The origin exactly as given ("https://192.0.2.10:8443"); a request's URL is this
  // followed by its target.
  std::string origin;
  // The origin without its scheme ("192.0.2.10:8443", "[::1]:8080"): how every user
  // sentence names the server.
  std::string address;
  // The identity text read back; none when it does not follow the grammar.
  std::optional<ClientIdentity> identity;
  std::shared_ptr<const HttpClient> http;
  // Told true when a request loop starts pausing before it tries again, false when the
  // pause ends. Called from any thread.
  std::shared_ptr<const std::function<void(bool)>> on_wait;
  // Told how far the server has got checking or settling an upload. Any thread.
  std::shared_ptr<const std::function<void(const StepReport&)>> on_check;

  // Checks the origin and makes the HTTP client: the connection limit of `options` (20 s
  // unless told), the identity text as User-Agent, default request limit 120 s, and the
  // TLS configuration of tls_client_config at this moment (certificates trusted later
  // reach only clients made afterwards). Makes no request; on_wait and on_check stay
  // empty.
  // Fails: "<origin> is not a server address" (any origin but https://<host[:port]>,
  // or http:// with a loopback host); "could not set up HTTPS" over the cause (an
  // identity text that is no valid header value, or the HTTP library's refusal).
  // Thread: any.
  static Result<ServerClient> make(std::string_view origin, std::string_view identity_text,
                                   const ServerClientOptions& options = {});

  // Sends `request` to origin + target and gathers the reply's body, at most
  // `body_limit` bytes of it.
  // Fails, when no reply came: "no reply to <method> <target>" over the cause (an
  // HttpTimeout, the connection's or the TLS handshake's failure, a header that cannot
  // be sent, the upload's own failure). A reply of any status is no failure; a body
  // that failed is in the reply's body_status.
  // Thread: any, concurrently with other requests of this client and its copies.
  Result<HttpReply> send(const HttpRequest& request, uint64_t body_limit) const;

  // The same, handing the body to `receiver` as it arrives.
  // Fails: as above. Thread: any; `receiver` is called on the calling thread.
  Result<HttpReply> send(const HttpRequest& request, BodyReceiver& receiver) const;
};

// Whether the host of `rest` (what follows "http://" in an origin) is "localhost",
// "127.0.0.1" or "::1" (in brackets), letters compared without regard to case.
// Fails: never. Thread: any.
bool origin_host_is_loopback(std::string_view rest);

}  // namespace tarlume
