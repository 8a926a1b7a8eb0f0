// Token renewal against the sync test peer: the schedule after every answer the token
// route can give, the lock that lets one renewal through, a token replaced while the
// request ran, and a renewed token that reaches clients made before it.
#include <sys/stat.h>

#include <thread>

#include "base/save_faults.h"
#include "sync/remote/sync_client.h"
#include "tests/support/self_spawn.h"
#include "tests/sync/tokens/token_peer_fixture.h"

namespace tarlume {
namespace {

using testpeer::PairRoute;

constexpr int64_t kUnchanged = -1;  // the due time stays as it was set before the call

struct RenewCase {
  const char* name;
  int status;  // 0: the peer's own renewal (tokenRenewSeconds = renew_seconds)
  const char* body;
  uint64_t renew_seconds;
  std::optional<SyncErrorKind> kind;  // none: success
  int64_t due_after;                  // seconds after S, or kUnchanged
  bool new_token;
  const char* text = nullptr;         // the failure's text, when it matters
};

TEST(TokenRenewalTest, EveryAnswerSetsItsDueTime) {
  const RenewCase cases[] = {
      {"renew seconds 0", 0, "", 0, std::nullopt, 60, true},
      {"renew seconds 30", 0, "", 30, std::nullopt, 60, true},
      {"renew seconds 3600", 0, "", 3600, std::nullopt, 3600, true},
      {"a null token", 200, R"({"token":null,"tokenRenewSeconds":10})", 0, SyncErrorKind::Other, 300, false},
      {"no tokenRenewSeconds", 200, R"({"token":"tok-x"})", 0, SyncErrorKind::Other, 300, false},
      {"not JSON", 200, "<html>", 0, SyncErrorKind::Other, 300, false},
      {"404", 404, "", 0, std::nullopt, 86400, false},
      {"405", 405, "", 0, std::nullopt, 86400, false},
      {"401 sync_revoked", 401, R"({"error":{"code":"sync_revoked","message":"gone"}})", 0, SyncErrorKind::Revoked,
       kUnchanged, false, "gone"},
      {"401 sync_expired", 401, R"({"error":{"code":"sync_expired","message":"over"}})", 0, SyncErrorKind::Expired,
       kUnchanged, false},
      {"401 sync_token_replaced", 401, R"({"error":{"code":"sync_token_replaced","message":"newer"}})", 0,
       SyncErrorKind::TokenReplaced, kUnchanged, false},
      {"403", 403, R"({"error":{"code":"forbidden","message":"no"}})", 0, SyncErrorKind::Forbidden, kUnchanged,
       false},
      {"500", 500, R"({"error":{"code":"boom","message":"broken"}})", 0, SyncErrorKind::Other, 300, false,
       "HTTP 500: broken"},
  };
  for (const RenewCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TokenPeerFixture f;
    const uint64_t s = f.start();
    {
      TokenLock held = f.store.lock();
      TokenFile file = f.read();
      file.renew_due[f.server] = s - 10;
      ASSERT_TRUE(TokenFile::write(f.store, file).ok());
    }
    f.api.set_renew_seconds(c.renew_seconds);
    if (c.status != 0) f.api.script(PairRoute::Token, c.status, c.body);
    const Status renewed = f.renew(false);
    EXPECT_EQ(f.token_posts(), 1u);
    if (c.kind) {
      ASSERT_FALSE(renewed.ok());
      EXPECT_EQ(sync_error_kind(renewed.error()), c.kind) << renewed.error().text();
      if (c.text != nullptr) {
        EXPECT_EQ(renewed.error().text(), c.text);
      }
      EXPECT_EQ(renewed.error().text().find(f.first_token), std::string::npos);
    } else {
      EXPECT_TRUE(renewed.ok()) << renewed.error().text();
    }
    EXPECT_EQ(f.due(), c.due_after == kUnchanged ? s - 10 : s + static_cast<uint64_t>(c.due_after));
    if (c.new_token) {
      EXPECT_EQ(f.token(), f.api.current_token(f.device));
      EXPECT_NE(f.token(), f.first_token);
    } else {
      EXPECT_EQ(f.token(), f.first_token);
    }
  }
}

TEST(TokenRenewalTest, AClosedPortIsOtherAndRetriedAfterFiveMinutes) {
  test::TokenStoreFixture f;
  ASSERT_TRUE(f.save("srv-x", "tok-x-secret").ok());
  const test::ClosedPort closed;
  ASSERT_NE(closed.port, 0);
  test::FakeClock clock;
  WaitClock c = WaitClock::system();
  c.unix_ns = [&] { return clock.unix_ns(); };
  f.store.clock = c;
  const Status renewed = renew_token(f.store, "srv-x", closed.origin(), user_agent_text(), false);
  ASSERT_FALSE(renewed.ok());
  EXPECT_EQ(sync_error_kind(renewed.error()), SyncErrorKind::Other);
  EXPECT_EQ(renewed.error().text().find("tok-x-secret"), std::string::npos) << renewed.error().text();
  EXPECT_EQ(f.read().renew_due.at("srv-x"), clock.unix_secs() + 300);
}

TEST(TokenRenewalTest, NotDueSendsNothingAndWritesNothingUnlessForced) {
  test::TokenPeerFixture f;
  {
    TokenLock held = f.store.lock();
    TokenFile file = f.read();
    file.renew_due[f.server] = f.start() + 1;
    ASSERT_TRUE(TokenFile::write(f.store, file).ok());
  }
  struct stat before {};
  ASSERT_EQ(::stat(f.store.path.c_str(), &before), 0);
  ASSERT_TRUE(f.renew(false).ok());
  EXPECT_EQ(f.token_posts(), 0u);
  struct stat after {};
  ASSERT_EQ(::stat(f.store.path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced
  ASSERT_TRUE(f.renew(true).ok());
  EXPECT_EQ(f.token_posts(), 1u);
  EXPECT_EQ(f.due(), f.start() + 3600);
}

TEST(TokenRenewalTest, AServerWithoutAnEntryIsRenewedAtTheFirstCall) {
  test::TokenPeerFixture f;
  ASSERT_EQ(f.due(), std::nullopt);
  ASSERT_TRUE(f.renew(false).ok());
  EXPECT_EQ(f.token_posts(), 1u);
  // No token at all: nothing is sent.
  ASSERT_TRUE(renew_token(f.store, "srv-none", f.peer.origin(), user_agent_text(), true).ok());
  EXPECT_EQ(f.token_posts(), 1u);
}

TEST(TokenRenewalTest, TwoRenewalsAtOnceSendOneRequest) {
  test::TokenPeerFixture f;
  f.api.gate(PairRoute::Token).close();
  Status first;
  std::thread t([&] { first = f.renew(true); });
  ASSERT_TRUE(f.api.gate(PairRoute::Token).wait_for_waiting(1, 20'000));
  EXPECT_TRUE(f.renew(true).ok());
  f.api.gate(PairRoute::Token).open();
  t.join();
  EXPECT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(f.token_posts(), 1u);
}

TEST(TokenRenewalTest, ATokenReplacedWhileTheRequestRanStays) {
  test::TokenPeerFixture f;
  f.api.gate(PairRoute::Token).close();
  Status renewed;
  std::thread t([&] { renewed = f.renew(true); });
  ASSERT_TRUE(f.api.gate(PairRoute::Token).wait_for_waiting(1, 20'000));
  ASSERT_TRUE(f.save(f.server, "tok-from-a-new-pairing").ok());
  f.api.gate(PairRoute::Token).open();
  t.join();
  EXPECT_TRUE(renewed.ok());
  EXPECT_EQ(f.token(), "tok-from-a-new-pairing");
  EXPECT_EQ(f.due(), std::nullopt);
}

TEST(TokenRenewalTest, AClientMadeBeforeTheRenewalSendsTheNewToken) {
  test::TokenPeerFixture f;
  f.peer.add_root("r1", f.dir / "root");
  const SyncClient before = *SyncClient::make(f.peer.origin(), f.first_token, user_agent_text());
  ASSERT_TRUE(f.renew(true).ok());
  ASSERT_TRUE(before.list_tree_page("r1", "", std::nullopt).ok());
  EXPECT_EQ(f.peer.requests_of(testpeer::SyncRoute::List).back().token_index,
            f.peer.token_index(f.api.current_token(f.device)));
}

// The server may have retired the old token once it answered: a new token that could
// not be saved still reaches the clients, and the failure comes back.
TEST(TokenRenewalTest, ARenewedTokenThatCannotBeSavedStillReachesTheClients) {
  test::TokenPeerFixture f;
  f.peer.add_root("r1", f.dir / "root");
  const SyncClient before = *SyncClient::make(f.peer.origin(), f.first_token, user_agent_text());
  Status renewed;
  {
    const SaveFaults faults({SaveStep::kWrite, 1, ENOSPC});
    renewed = f.renew(true);
    EXPECT_TRUE(faults.fired());
  }
  ASSERT_FALSE(renewed.ok());
  EXPECT_EQ(sync_error_kind(renewed.error()), SyncErrorKind::Other);
  EXPECT_EQ(renewed.error().text().find(f.api.current_token(f.device)), std::string::npos);
  ASSERT_TRUE(before.list_tree_page("r1", "", std::nullopt).ok());
  EXPECT_EQ(f.peer.requests_of(testpeer::SyncRoute::List).back().token_index,
            f.peer.token_index(f.api.current_token(f.device)));
}

// ---- Across processes

constexpr const char* kOriginEnv = "TARLUME_RENEW_ORIGIN";
constexpr const char* kPathEnv = "TARLUME_RENEW_PATH";
constexpr const char* kRenewServerEnv = "TARLUME_RENEW_SERVER";

TEST(TokenRenewalChild, DISABLED_Renews) {
  TokenStore store;
  store.use_credential_store = false;
  store.path = std::getenv(kPathEnv);
  const Status renewed = renew_token(store, std::getenv(kRenewServerEnv), std::getenv(kOriginEnv), user_agent_text(), true);
  ASSERT_TRUE(renewed.ok()) << renewed.error().text();
}

TEST(TokenRenewalTest, TwoProcessesRenewingOneServerSendOneRequest) {
  test::TokenPeerFixture f;
  f.api.gate(PairRoute::Token).close();
  const std::vector<std::string> env = {std::string(kOriginEnv) + "=" + f.peer.origin(),
                                        std::string(kPathEnv) + "=" + f.store.path.string(),
                                        std::string(kRenewServerEnv) + "=" + f.server};
  const pid_t first = test::spawn_self({.test = "TokenRenewalChild.DISABLED_Renews", .env = env});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(f.api.gate(PairRoute::Token).wait_for_waiting(1, 20'000));
  const pid_t second = test::spawn_self({.test = "TokenRenewalChild.DISABLED_Renews", .env = env});
  ASSERT_GT(second, 0);
  EXPECT_EQ(test::wait_exit_code(second), 0);
  f.api.gate(PairRoute::Token).open();
  EXPECT_EQ(test::wait_exit_code(first), 0);
  EXPECT_EQ(f.token_posts(), 1u);
  EXPECT_EQ(f.token(), f.api.current_token(f.device));
}

}  // namespace
}  // namespace tarlume
