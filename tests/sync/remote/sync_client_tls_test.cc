// The sync client's trust over TLS: the system bundle named by SSL_CERT_FILE, another
// authority, and the user's added certificates, which the sync client trusts as the
// ticket client does (one trust for one server).
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "sync/remote/sync_client.h"
#include "tests/peer/sync_peer.h"
#include "tests/support/scratch.h"
#include "tests/support/self_spawn.h"
#include "tests/support/test_pki.h"
#include "tls/trust_config.h"
#include "version/client_identity.h"

namespace tarlume {
namespace {

constexpr const char* kPeerFilesEnv = "TARLUME_SYNC_TLS_FILES";

const test::TestPki& pki() {
  static const test::TestPki p = test::TestPki::make(std::time(nullptr));
  return p;
}

testpeer::SyncPeerOptions tls_options(X509* cert, EVP_PKEY* key, std::vector<X509*> chain) {
  testpeer::SyncPeerOptions o;
  o.https.cert = cert;
  o.https.key = key;
  o.https.chain = std::move(chain);
  return o;
}

// A listing of the peer's root with a device token: its failure, or none.
std::optional<Error> list_once(testpeer::SyncPeer& peer, const std::filesystem::path& root) {
  peer.add_root("r1", root);
  const SyncClient c = *SyncClient::make(peer.origin(), peer.add_device("dev"), user_agent_text());
  Result<ServerListPage> p = c.list_tree_page("r1", "", std::nullopt);
  if (p.ok()) return std::nullopt;
  return p.error();
}

TEST(SyncClientTlsTest, ASystemBundleRootIsTrusted) {
  test::ScratchDir dir;
  std::ofstream(dir / "bundle.pem") << pki().root.pem();
  std::ofstream(dir / "leaf.pem") << pki().leaf.pem() << pki().intermediate.pem();
  std::ofstream(dir / "key.pem") << pki().leaf.key_pem();
  // The system anchors are read once per process, so a fresh one reads the variable.
  const pid_t pid = test::spawn_self({.test = "SyncClientTlsChild.DISABLED_ListsUnderTheSslCertFileRoot",
                                      .env = {"SSL_CERT_FILE=" + (dir / "bundle.pem").string(),
                                              std::string(kPeerFilesEnv) + "=" + dir.path().string()}});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(test::wait_exit_code(pid), 0);
}

TEST(SyncClientTlsChild, DISABLED_ListsUnderTheSslCertFileRoot) {
  const char* files = std::getenv(kPeerFilesEnv);
  ASSERT_NE(files, nullptr);
  const std::filesystem::path dir(files);
  set_trusted_certificates({});
  FILE* leaf_file = std::fopen((dir / "leaf.pem").c_str(), "r");
  FILE* key_file = std::fopen((dir / "key.pem").c_str(), "r");
  ASSERT_NE(leaf_file, nullptr);
  ASSERT_NE(key_file, nullptr);
  X509Ptr leaf(PEM_read_X509(leaf_file, nullptr, nullptr, nullptr));
  X509Ptr intermediate(PEM_read_X509(leaf_file, nullptr, nullptr, nullptr));
  test::KeyPtr key(PEM_read_PrivateKey(key_file, nullptr, nullptr, nullptr));
  std::fclose(leaf_file);
  std::fclose(key_file);
  ASSERT_TRUE(leaf && intermediate && key);
  testpeer::SyncPeer peer(tls_options(leaf.get(), key.get(), {intermediate.get()}));
  const std::optional<Error> failed = list_once(peer, dir / "root");
  EXPECT_FALSE(failed) << failed->text();
}

TEST(SyncClientTlsTest, AnotherAuthorityIsRefusedAsUnreachable) {
  test::ScratchDir dir;
  const test::TestCert other = test::make_authority("Other Test Authority", std::time(nullptr));
  set_trusted_certificates({other.der()});
  testpeer::SyncPeer peer(tls_options(pki().leaf.x509.get(), pki().leaf.key.get(), {pki().intermediate.x509.get()}));
  const std::optional<Error> failed = list_once(peer, dir / "root");
  set_trusted_certificates({});
  ASSERT_TRUE(failed);
  EXPECT_EQ(sync_error_kind(*failed), SyncErrorKind::Unreachable);
  EXPECT_NE(failed->text().find("certificate"), std::string::npos) << failed->text();
}

// The certificate added after the first request reaches the next one: the cache of
// HTTPS clients is emptied when the trusted certificates change.
TEST(SyncClientTlsTest, AnAddedCertificateIsTrustedFromTheNextRequest) {
  test::ScratchDir dir;
  set_trusted_certificates({});
  testpeer::SyncPeer peer(tls_options(pki().leaf.x509.get(), pki().leaf.key.get(), {pki().intermediate.x509.get()}));
  peer.add_root("r1", dir / "root");
  const SyncClient c = *SyncClient::make(peer.origin(), peer.add_device("dev"), user_agent_text());
  Result<ServerListPage> before = c.list_tree_page("r1", "", std::nullopt);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(sync_error_kind(before.error()), SyncErrorKind::Unreachable);
  set_trusted_certificates({pki().root.der()});
  Result<ServerListPage> after = c.list_tree_page("r1", "", std::nullopt);
  set_trusted_certificates({});
  EXPECT_TRUE(after.ok()) << after.error().text();
}

}  // namespace
}  // namespace tarlume
