// The client against the loopback peer over real TLS: trust, reuse, deadlines,
// redirects, bodies both ways and concurrent requests.
#include <httplib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/thread.h"
#include "base/unique_fd.h"
#include "tests/peer/https_peer.h"
#include "tests/support/https_peer_fixture.h"
#include "tests/support/test_pki.h"
#include "version/server_client.h"

namespace tarlume {
namespace {

using testpeer::HttpsPeer;
using testpeer::HttpsPeerOptions;

// 1 MiB, the most that a gathered reply body may hold. The JSON replies here are far below it, so
// it does not decide a test unless one passes a smaller limit.
constexpr uint64_t kBodyLimit = 1 << 20;

class ServerClientPeerTest : public test::HttpsPeerTest {
 protected:
  // Sets the target and leaves the rest at the defaults of HttpRequest; the error texts expected
  // below show that the default method is GET.
  static HttpRequest get(std::string target = "/api/v1/version") {
    HttpRequest r;
    r.target = std::move(target);
    return r;
  }
};

// A peer that never got a request ends at once, also when its listener had not yet
// begun: its stop used to be lost then, and the teardown waited in accept for ever.
TEST_F(ServerClientPeerTest, APeerWithoutRequestsEndsAtOnce) {
  // Whether the stop comes before the listener has begun is a matter of timing, so one round would
  // prove little. Of the 50 rounds 25 use the TLS options and 25 the default ones, and each peer
  // is destroyed at the end of its round.
  for (int i = 0; i < 50; ++i) {
    HttpsPeer peer(i % 2 == 0 ? leaf_options() : HttpsPeerOptions{});
  }
}

TEST_F(ServerClientPeerTest, RequestsShareOneConnectionAndCarryTheIdentity) {
  HttpsPeer peer(leaf_options());
  peer.set_capabilities({"ticket-https"});
  const ServerClient client = client_of(peer.origin());
  // The number in the query tells the requests apart, so that the log can show they arrived in
  // order: entry 3 must be n=3.
  for (int i = 0; i < 5; ++i) {
    const Result<HttpReply> reply = client.send(get("/api/v1/version?n=" + std::to_string(i)), kBodyLimit);
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->body_status.ok());
    EXPECT_EQ(reply->body, R"({"version":"3.0.0","capabilities":["ticket-https"]})");
    ASSERT_NE(reply->header("content-type"), nullptr);
    EXPECT_EQ(*reply->header("content-type"), "application/json");
  }
  const std::vector<testpeer::PeerRequest> log = peer.requests();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[3].target, "/api/v1/version?n=3");
  EXPECT_EQ(log[0].user_agent, "tarlume-desktop/2.17.0-dev.17 (linux; x86_64)");
  // Five requests on one connection: the client kept it open between the calls and did not shake
  // hands again.
  EXPECT_EQ(peer.connections(), 1u);
}

TEST_F(ServerClientPeerTest, ClientKeepsTheTrustItWasMadeWith) {
  HttpsPeer peer(leaf_options());
  const ServerClient trusting = client_of(peer.origin());
  // The trusted certificates are state shared by the process, and a client takes them over when it
  // is made. This call therefore changes what the next client trusts and leaves the one above
  // alone.
  set_trusted_certificates({});
  const ServerClient wary = client_of(peer.origin());

  const Result<HttpReply> ok = trusting.send(get(), kBodyLimit);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->status, 200);
  const Result<HttpReply> refused = wary.send(get(), kBodyLimit);
  ASSERT_FALSE(refused.ok());
  // Only a word of the message is checked: enough to tell a refused certificate from another
  // failure to connect.
  EXPECT_NE(refused.error().text().find("certificate"), std::string::npos) << refused.error().text();

  // Trusting the authority again reaches only the clients made afterwards.
  set_trusted_certificates({pki_->root.der()});
  // This client was made while the list was empty and goes on refusing, although the same peer is
  // accepted by a client made on the next line.
  EXPECT_FALSE(wary.send(get(), kBodyLimit).ok());
  EXPECT_TRUE(client_of(peer.origin()).send(get(), kBodyLimit).ok());
}

TEST_F(ServerClientPeerTest, RedirectsAreNotFollowed) {
  HttpsPeer peer(leaf_options());
  peer.set_redirect("/api/v1/moved");
  const Result<HttpReply> reply = client_of(peer.origin()).send(get(), kBodyLimit);
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  // A redirect is a reply like others: the caller gets its status and its location header and
  // decides for itself.
  EXPECT_EQ(reply->status, 302);
  ASSERT_NE(reply->header("location"), nullptr);
  EXPECT_EQ(*reply->header("location"), "/api/v1/moved");
  // A followed redirect would have left a second entry in the log, for the moved path.
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].target, "/api/v1/version");
}

TEST_F(ServerClientPeerTest, PlainHttpOnlyToLoopback) {
  // Default options make the peer speak plain HTTP, which the check of its origin below confirms
  // before the test relies on it.
  HttpsPeer peer(HttpsPeerOptions{});
  peer.set_capabilities({"delta"});
  ASSERT_EQ(peer.origin().rfind("http://127.0.0.1:", 0), 0u);
  const Result<HttpReply> reply = client_of(peer.origin()).send(get(), kBodyLimit);
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->body, R"({"version":"3.0.0","capabilities":["delta"]})");
  // The same listener under a name that is not loopback's is refused before connecting.
  const Result<ServerClient> other = ServerClient::make("http://192.0.2.10:" + std::to_string(peer.port()),
                                                        user_agent_text());
  ASSERT_FALSE(other.ok());
  // Still the one request from the loopback client, so the refused origin sent nothing to this
  // listener.
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(ServerClientPeerTest, HeldBodyEndsInATimeOutAfterTheHead) {
  HttpsPeer peer(leaf_options());
  const ServerClient client = client_of(peer.origin());
  // The handshake, done here on its own, is not to eat into the short limit below.
  ASSERT_TRUE(client.send(get(), kBodyLimit).ok());
  // Closed only after the first exchange, so that the request above gets its whole reply and just
  // the next one has its body held back.
  peer.body_gate().close();
  HttpRequest r = get();
  r.time_limit_s = 2;
  const Result<HttpReply> reply = client.send(r, kBodyLimit);
  // Opened before the first ASSERT: a failed one returns from the test, and the peer would then be
  // torn down with its reply still held.
  peer.body_gate().open();
  // The head arrived in time, so the call succeeds and keeps the status. The time-out is reported
  // in body_status, and a caller has to look at both before using the body.
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->status, 200);
  ASSERT_FALSE(reply->body_status.ok());
  EXPECT_TRUE(reply->body_status.error().holds<HttpTimeout>()) << reply->body_status.error().text();
  EXPECT_EQ(reply->body_status.error().text(),
            "reading the reply to GET /api/v1/version: the reply's body did not arrive within 2 s");
}

TEST_F(ServerClientPeerTest, HeldHeadEndsInATimeOut) {
  HttpsPeer peer(leaf_options());
  // Holds back the head as well as the body. Without a head there is no reply to hand over, so
  // here the Result itself fails, unlike with a held body.
  peer.reply_gate().close();
  HttpRequest r = get();
  r.time_limit_s = 1;
  const Result<HttpReply> reply = client_of(peer.origin()).send(r, kBodyLimit);
  peer.reply_gate().open();
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().holds<HttpTimeout>());
  EXPECT_EQ(reply.error().text(), "no reply to GET /api/v1/version: the server did not answer within 1 s");
}

TEST_F(ServerClientPeerTest, BodiesGoBothWaysGatheredOrStreamed) {
  HttpsPeerOptions o = leaf_options();
  // The handlers send back the body and put what they saw of the request into x- headers, so the
  // test can check the upload through the reply alone.
  o.routes = [](httplib::Server& s) {
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("x-type", req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "none");
      res.set_header("x-method", req.method);
      res.set_header("x-ticket", req.get_header_value("x-tarlume-ticket"));
      res.set_content(req.body, "application/octet-stream");
    });
    s.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("x-method", req.method);
      res.set_content(req.body, "application/octet-stream");
    });
  };
  HttpsPeer peer(o);
  const ServerClient client = client_of(peer.origin());

  HttpRequest json;
  json.method = "POST";
  json.target = "/echo";
  json.headers = {{"Content-Type", "application/json"}, {"x-tarlume-ticket", "s3cret"}};
  json.body = R"({"a":1})";
  const Result<HttpReply> a = client.send(json, kBodyLimit);
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->body, R"({"a":1})");
  EXPECT_EQ(*a->header("x-type"), "application/json");
  EXPECT_EQ(*a->header("x-ticket"), "s3cret");

  // 3 MiB streamed up in pieces of the reader's choosing, with no content type, and
  // streamed back down to a receiver.
  const uint64_t size = 3 << 20;
  HttpRequest up;
  up.method = "PUT";
  up.target = "/echo";
  // The reader's position, captured by reference; it has to outlive the send that calls the
  // reader.
  uint64_t offered = 0;
  up.upload = HttpUpload{size, [&](std::span<uint8_t> buf) -> Result<size_t> {
                           // The smallest of the buffer, 70000 and what is left, so the reader
                           // never passes the declared size. With buffers of at least 70000 bytes,
                           // the 3145728 bytes go up as 44 full pieces and a last one of 65728.
                           const size_t n = std::min<size_t>({buf.size(), 70000, size - offered});
                           // The value depends on the position in the whole upload, not in the
                           // piece: the byte at 70000 is 70000 % 251 = 222. As 251 is no divisor
                           // of the usual buffer sizes, a lost or repeated block shifts the
                           // pattern and shows.
                           for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>((offered + i) % 251);
                           offered += n;
                           return n;
                         }};
  // Takes the reply as it arrives. The status is noted in head() and not read from the returned
  // reply, which proves that the receiver was given the head; an empty Status lets the transfer go
  // on.
  struct Collect final : BodyReceiver {
    int status = 0;
    std::string got;
    Status head(const HttpReply& r) override {
      status = r.status;
      return {};
    }
    Status data(std::span<const uint8_t> b) override {
      got.append(reinterpret_cast<const char*>(b.data()), b.size());
      return {};
    }
  } sink;
  const Result<HttpReply> b = client.send(up, sink);
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_TRUE(b->body_status.ok());
  EXPECT_EQ(sink.status, 200);
  EXPECT_EQ(*b->header("x-method"), "PUT");
  ASSERT_EQ(sink.got.size(), size);
  // Samples every 4099th byte, 768 in all, rather than each of the 3 MiB. The expected value moves
  // by 83 from one sample to the next, so neighbours differ.
  for (size_t i = 0; i < size; i += 4099) ASSERT_EQ(static_cast<uint8_t>(sink.got[i]), i % 251) << i;
  // What went to the receiver is not gathered a second time. The body is three times kBodyLimit,
  // which does not apply to this way of sending.
  EXPECT_TRUE(b->body.empty());

  // Too large for the gathering limit.
  const Result<HttpReply> c = client.send(json, 3);
  // The echoed body has 7 bytes against a limit of 3. As with a time-out in the body, the head
  // stays usable and only body_status fails.
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(c->body_status.ok());
  EXPECT_EQ(c->body_status.error().text(), "reading the reply to POST /echo: the reply's body is larger than 3 bytes");
}

TEST_F(ServerClientPeerTest, RequestsThatCannotBeSentNeverReachTheServer) {
  HttpsPeer peer(leaf_options());
  const ServerClient client = client_of(peer.origin());
  HttpRequest line_break = get();
  line_break.headers = {{"x-tarlume-ticket", "a\nb"}};
  HttpRequest del = get();
  del.headers = {{"x-tarlume-ticket", "a\x7f"}};
  HttpRequest bad_name = get();
  bad_name.headers = {{"x ticket", "a"}};
  HttpRequest bad_path = get("/api/v1/ver sion");
  HttpRequest short_upload;
  short_upload.method = "POST";
  short_upload.target = "/echo";
  // Promises 10 bytes and fails on the first call, before it has delivered one.
  short_upload.upload = HttpUpload{10, [](std::span<uint8_t>) -> Result<size_t> { return Error::msg("disk gone"); }};
  // The wanted texts name the header at fault but do not repeat its value, which for a ticket has
  // no place in a message.
  const struct {
    const HttpRequest* r;
    const char* want;
  } cases[] = {
      {&line_break, "no reply to GET /api/v1/version: the value of the header x-tarlume-ticket has a byte no header may carry"},
      {&del, "no reply to GET /api/v1/version: the value of the header x-tarlume-ticket has a byte no header may carry"},
      {&bad_name, "no reply to GET /api/v1/version: \"x ticket\" is not a header name"},
      {&bad_path, "no reply to GET /api/v1/ver sion: the request's path is not one a URL can carry"},
  };
  for (const auto& c : cases) {
    const Result<HttpReply> reply = client.send(*c.r, kBodyLimit);
    ASSERT_FALSE(reply.ok()) << c.want;
    EXPECT_EQ(reply.error().text(), c.want);
  }
  // Checked before the upload is sent: that request may already be under way when its reader
  // fails, so it has no part in this promise.
  EXPECT_TRUE(peer.requests().empty());
  // An upload whose reader fails stops the request with the reader's failure.
  const Result<HttpReply> up = client.send(short_upload, kBodyLimit);
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().text(), "no reply to POST /echo: reading what to send: disk gone");
}

TEST_F(ServerClientPeerTest, RefusedConnectionIsNoReply) {
  // The socket stays in scope to the end of the test, and so is still held while the client tries
  // the port.
  const auto [sock, port] = test::refusing_port();
  ASSERT_TRUE(sock.valid());
  const ServerClient client = client_of("https://127.0.0.1:" + std::to_string(port));
  const Result<HttpReply> reply = client.send(get(), kBodyLimit);
  ASSERT_FALSE(reply.ok());
  EXPECT_FALSE(reply.error().holds<HttpTimeout>());
  // Only the beginning is compared, because what follows is the reason for the failed connection
  // and not fixed by this test.
  EXPECT_EQ(reply.error().text().rfind("no reply to GET /api/v1/version: ", 0), 0u) << reply.error().text();
}

// A listener that never accepts: the kernel completes the TCP handshake, the TLS one
// never comes. Which limit ends the wait shows which applies (no clock is read).
TEST_F(ServerClientPeerTest, TheConnectionLimitIsTheClientsOwn) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the zeroed address is 0, which lets the kernel choose a free one; getsockname
  // below then writes the chosen port back into the same struct, so it must come after the bind.
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd.get(), 8), 0);
  ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string origin = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  HttpRequest r = get();
  // Lies between the two connection limits tried, 1 s and 20 s, so each limit gets its turn to run
  // out first.
  r.time_limit_s = 4;

  ServerClientOptions quick;
  quick.connect_limit_s = 1;
  Result<ServerClient> limited = ServerClient::make(origin, user_agent_text(), quick);
  ASSERT_TRUE(limited.ok());
  const Result<HttpReply> early = limited->send(r, kBodyLimit);
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(early.error().holds<HttpTimeout>()) << early.error().text();
  // This wording belongs to the request's own limit. Its absence, together with HttpTimeout, shows
  // that the connection limit of 1 s ended the wait.
  EXPECT_EQ(early.error().text().find("did not answer within"), std::string::npos) << early.error().text();

  // The usual 20 s outlasts the request's own 4 s.
  const Result<HttpReply> late = client_of(origin).send(r, kBodyLimit);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().holds<HttpTimeout>());
  EXPECT_NE(late.error().text().find("the server did not answer within 4 s"), std::string::npos) << late.error().text();
}

TEST_F(ServerClientPeerTest, ConcurrentRequestsThroughOneClient) {
  HttpsPeer peer(leaf_options());
  peer.set_capabilities({"multi-route"});
  const ServerClient client = client_of(peer.origin());
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  // One counter for each thread, which writes to no other; they are read after the joins, so no
  // lock is needed.
  std::vector<int> good(kThreads, 0);
  {
    std::vector<Thread<void>> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop goes on changing it. The rest is
      // captured by reference and outlives the threads, which are joined below.
      Result<Thread<void>> th = spawn_thread("tl-test-get", [&, t] {
        const ServerClient mine = client;  // copies share the one HTTP client
        for (int i = 0; i < kEach; ++i) {
          const Result<HttpReply> r = mine.send(get(), kBodyLimit);
          // Failures are left uncounted instead of asserted here, so that one bad reply does not
          // end the thread; the comparison with kEach reports them after the joins.
          if (r.ok() && r->status == 200 && r->body_status.ok() && r->body.find("multi-route") != std::string::npos)
            ++good[t];
        }
      });
      ASSERT_TRUE(th.ok());
      threads.push_back(std::move(th).value());
    }
    for (Thread<void>& th : threads) ASSERT_TRUE(th.join().ok());
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kEach) << t;
  EXPECT_EQ(peer.requests().size(), size_t{kThreads * kEach});
  // 100 requests over at most 12 connections, so at least 88 of them found one already open. The
  // exact number depends on how the threads overlap.
  EXPECT_LE(peer.connections(), size_t{kThreads + 8});
}

}  // namespace
}  // namespace tarlume
