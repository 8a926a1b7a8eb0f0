// The process's trust: the built-in roots, the cached configuration and what a change
// of the trusted list does to it, the system bundle named by SSL_CERT_FILE, and real
// handshakes over loopback against OpenSSL's own server.
#include "tls/trust_config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <string_view>
#include <thread>

#include "base/thread.h"
#include "base/unique_fd.h"
#include "tests/support/scratch.h"
#include "tests/support/self_spawn.h"
#include "tests/support/test_pki.h"
#include "tests/tls/fixed_pki.h"
#include "tls/builtin_roots.h"
#include "tls/verifier.h"

namespace tarlume {
namespace {

using test::kNow;
using test::pki;
using test::TestCert;

// Puts the trusted list back to empty, so that no case leaks trust into the next.
struct TrustedListReset {
  ~TrustedListReset() { set_trusted_certificates({}); }
};

TEST(BuiltinRoots, EveryEntryIsACertificate) {
  const std::span<const std::string_view> roots = builtin_root_certificates();
  EXPECT_GE(roots.size(), 100u);
  std::set<std::string_view> seen;
  for (size_t i = 0; i < roots.size(); ++i) {
    // Parsed as one whole DER certificate: a cut or padded entry gives none.
    const X509Ptr x = parse_certificate({reinterpret_cast<const uint8_t*>(roots[i].data()), roots[i].size()});
    ASSERT_TRUE(x) << "entry " << i;
    const std::string subject = name_text(X509_get_subject_name(x.get()));
    EXPECT_NE(X509_check_ca(x.get()), 0) << "entry " << i << ": " << subject;
    // A root: issued by itself and signed by its own key, so an anchor and not an
    // intermediate that would need its issuer beside it.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0) << subject;
    EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(x.get())), 1) << subject;
    EXPECT_TRUE(seen.insert(roots[i]).second) << "entry " << i << " repeats: " << subject;
  }
}

TEST(TrustConfig, IsCachedUntilTheListChangesAndEarlierConfigurationsKeepTheirTrust) {
  const TrustedListReset reset;
  const TestCert& self = pki().self_signed;
  const auto verdict = [&](const TlsClientConfigRef& c, const TestCert& leaf, std::vector<CertificateDer> chain) {
    return c->verifier().verify_server_cert(leaf.der(), chain, "localhost", kNow);
  };
  set_trusted_certificates({});
  const TlsClientConfigRef before = tls_client_config();
  EXPECT_EQ(tls_client_config(), before) << "one build serves every client";
  EXPECT_TRUE(before->verifier().pinned().empty());
  EXPECT_TRUE(before->verifier().has_roots());
  EXPECT_TRUE(is_unknown_issuer(verdict(before, self, {})));

  set_trusted_certificates({self.der(), pki().root.der()});
  const TlsClientConfigRef after = tls_client_config();
  EXPECT_NE(after, before);
  EXPECT_EQ(after->verifier().pinned(), std::vector<CertificateDer>{self.der()});
  EXPECT_EQ(verdict(after, self, {}), X509_V_OK);
  EXPECT_EQ(verdict(after, pki().leaf, {pki().intermediate.der()}), X509_V_OK);
  // What was handed out before the change still trusts what it trusted then.
  EXPECT_TRUE(is_unknown_issuer(verdict(before, self, {})));
  EXPECT_TRUE(is_unknown_issuer(verdict(before, pki().leaf, {pki().intermediate.der()})));
}

TEST(TrustConfig, CallersOnManyThreadsEachGetAWholeConfigurationOfSomeList) {
  const TrustedListReset reset;
  const CertificateDer self = pki().self_signed.der();
  constexpr int kRounds = 40;
  std::vector<Thread<std::string>> readers;
  for (int t = 0; t < 3; ++t) {
    Result<Thread<std::string>> r = spawn_thread("tls-test-reader", [&]() -> std::string {
      for (int i = 0; i < kRounds; ++i) {
        const TlsClientConfigRef config = tls_client_config();  // held while its list is looked at
        const std::vector<CertificateDer>& pinned = config->verifier().pinned();
        if (!pinned.empty() && pinned != std::vector<CertificateDer>{self}) return "a pinned list nobody set";
      }
      return "";
    });
    ASSERT_TRUE(r.ok());
    readers.push_back(std::move(r).value());
  }
  for (int i = 0; i < kRounds; ++i) {
    set_trusted_certificates(i % 2 == 0 ? std::vector<CertificateDer>{self} : std::vector<CertificateDer>{});
  }
  for (Thread<std::string>& r : readers) {
    Result<std::string> report = r.join();
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(*report, "");
  }
  // The last change is what the next configuration holds.
  set_trusted_certificates({self});
  EXPECT_EQ(tls_client_config()->verifier().pinned(), std::vector<CertificateDer>{self});
}

constexpr const char* kChainEnv = "TARLUME_TLS_TEST_CHAIN";

TEST(TrustConfig, TrustsTheBundleNamedBySslCertFile) {
  const test::ScratchDir dir;
  std::ofstream(dir / "bundle.pem") << pki().root.pem();
  std::ofstream(dir / "chain.pem") << pki().leaf.pem() << pki().intermediate.pem();
  // The system anchors are read once per process, so a fresh one reads the variable.
  const pid_t pid = test::spawn_self({.test = "TrustConfigChild.DISABLED_AcceptsAChainToTheSslCertFileRoot",
                                      .env = {"SSL_CERT_FILE=" + (dir / "bundle.pem").string(),
                                              std::string(kChainEnv) + "=" + (dir / "chain.pem").string()}});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(test::wait_exit_code(pid), 0);
  // This process never read that bundle.
  const TrustedListReset reset;
  set_trusted_certificates({});
  EXPECT_TRUE(is_unknown_issuer(tls_client_config()->verifier().verify_server_cert(
      pki().leaf.der(), std::vector<CertificateDer>{pki().intermediate.der()}, "localhost", kNow)));
}

TEST(TrustConfigChild, DISABLED_AcceptsAChainToTheSslCertFileRoot) {
  const char* chain_file = std::getenv(kChainEnv);
  ASSERT_NE(chain_file, nullptr);
  const std::vector<CertificateDer> chain = read_pem_certificates(chain_file);
  ASSERT_EQ(chain.size(), 2u);
  set_trusted_certificates({});
  const TlsClientConfigRef config = tls_client_config();
  EXPECT_TRUE(config->verifier().pinned().empty());
  const int got = config->verifier().verify_server_cert(chain[0], std::span(chain).subspan(1), "localhost", kNow);
  EXPECT_EQ(got, X509_V_OK) << verify_result_text(got);
}

// --- Handshakes over loopback ---

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

void bound_io(int fd) {
  const timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// One TLS connection accepted on 127.0.0.1, presenting `cert` and its `chain`.
class OneTlsServer {
 public:
  OneTlsServer(const TestCert& cert, std::vector<const TestCert*> chain) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx_ || SSL_CTX_use_certificate(ctx_.get(), cert.x509.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_.get(), cert.key.get()) != 1) {
      throw std::runtime_error("server context");
    }
    for (const TestCert* c : chain) SSL_CTX_add1_chain_cert(ctx_.get(), c->x509.get());
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("server socket");
    }
    port_ = ntohs(addr.sin_port);
    Result<Thread<void>> t = spawn_thread("tls-test-server", [this] { serve(); });
    if (!t.ok()) throw std::runtime_error("server thread");
    thread_.emplace(std::move(t).value());
  }
  ~OneTlsServer() {
    if (thread_) (void)thread_->join();
  }

  uint16_t port() const { return port_; }

 private:
  void serve() {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return;
    const UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    bound_io(conn.get());
    const SslPtr ssl(SSL_new(ctx_.get()));
    SSL_set_fd(ssl.get(), conn.get());
    if (SSL_accept(ssl.get()) == 1) {
      SSL_write(ssl.get(), "ok", 2);
      SSL_shutdown(ssl.get());
    }
    ERR_clear_error();
  }

  SslCtxPtr ctx_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::optional<Thread<void>> thread_;
};

struct HandshakeResult {
  bool connected = false;
  long verify_result = X509_V_OK;
  std::string error;  // the TLS library's reason for a failed handshake
};

// `ctx_root`, when given, goes into the context's own store, as a CA file a client
// library loads would.
HandshakeResult handshake(uint16_t port, const TlsPeerCheck& check, const TestCert* ctx_root) {
  HandshakeResult r;
  const SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || !tls_install_verifier(ctx.get(), check).ok()) return r;
  if (ctx_root != nullptr && X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ctx_root->x509.get()) != 1) {
    return r;
  }
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  bound_io(fd.get());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return r;
  const SslPtr ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd.get());
  // SSL_set_tlsext_host_name, without the macro's C cast.
  SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(check.host.c_str()));
  r.connected = SSL_connect(ssl.get()) == 1;
  if (r.connected) {
    char reply[2];
    r.connected = SSL_read(ssl.get(), reply, sizeof reply) == 2;
  }
  r.verify_result = SSL_get_verify_result(ssl.get());
  char reason[256] = "";
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  r.error = reason;
  ERR_clear_error();
  return r;
}

TEST(TlsInstallVerifier, HandshakesAcceptAndRefuseByTheTrustedList) {
  // A peer that hangs up first must not end the program by SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  const TrustedListReset reset;
  // Made at the real time: the handshake's verifier reads the clock.
  const test::TestPki live = test::TestPki::make(static_cast<int64_t>(std::time(nullptr)));
  struct Row {
    const char* what;
    std::vector<const TestCert*> trusted;
    const TestCert& presented;
    std::vector<const TestCert*> chain;
    std::string host;
    long verify_result;
    std::string text;  // what the refusal says of the certificate
    const TestCert* ctx_root = nullptr;
  };
  const std::vector<Row> rows = {
      {"a chain to a user root", {&live.root}, live.leaf, {&live.intermediate}, "localhost", X509_V_OK, "ok"},
      {"a pinned certificate", {&live.self_signed}, live.self_signed, {}, "127.0.0.1", X509_V_OK, "ok"},
      {"a pinned certificate that has expired", {&live.expired}, live.expired, {}, "localhost",
       X509_V_ERR_CERT_HAS_EXPIRED, "certificate has expired"},
      {"nothing trusted", {}, live.self_signed, {}, "localhost", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
       "self-signed certificate"},
      {"a pinned certificate for another name", {&live.self_signed}, live.self_signed, {}, "other.test",
       X509_V_ERR_HOSTNAME_MISMATCH, "hostname mismatch"},
      {"a chain for another address", {&live.root}, live.leaf, {&live.intermediate}, "10.9.8.7",
       X509_V_ERR_IP_ADDRESS_MISMATCH, "IP address mismatch"},
      {"a root only in the context's own store", {}, live.leaf, {&live.intermediate}, "localhost",
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "unable to get local issuer certificate", &live.root},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<CertificateDer> trusted;
    for (const TestCert* c : row.trusted) trusted.push_back(c->der());
    set_trusted_certificates(trusted);
    const TlsPeerCheck check{tls_client_config(), row.host};
    HandshakeResult got;
    {
      const OneTlsServer server(row.presented, row.chain);
      got = handshake(server.port(), check, row.ctx_root);
    }
    EXPECT_EQ(got.connected, row.verify_result == X509_V_OK) << got.error;
    EXPECT_EQ(got.verify_result, row.verify_result);
    // The verify result is what a client library reports after "SSL certificate problem: ".
    EXPECT_EQ(verify_result_text(static_cast<int>(got.verify_result)), row.text);
    if (row.verify_result != X509_V_OK) {
      EXPECT_NE(got.error.find("certificate verify failed"), std::string::npos) << got.error;
    }
  }
}

TEST(TlsInstallVerifier, AsksForTls12AtLeast) {
  const SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  const TlsPeerCheck check{tls_client_config(), "localhost"};
  ASSERT_TRUE(tls_install_verifier(ctx.get(), check).ok());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), SSL_VERIFY_PEER);
}

}  // namespace
}  // namespace tarlume
