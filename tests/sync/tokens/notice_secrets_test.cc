// The tokens of queued disconnect notices: in an entry of the notice's own while a
// credential store takes it, in the row's column otherwise; a notice killed at every
// step of its queueing leaves a deliverable notice or none, and no stray entry once read.
#include <signal.h>

#include <cstdlib>

#include "sync/store/state_db.h"
#include "sync/tokens/notice_secrets.h"
#include "tests/support/self_spawn.h"
#include "tests/sync/tokens/token_fixture.h"

namespace tarlume {
namespace {

using Mode = test::FakeCredentialStore::Mode;

// Puts a fresh state.db beside the token store, in the scratch directory that the base fixture
// owns. The base is built first, so the directory exists when the constructor body opens the
// database. The caller chooses the fake credential store and its mode, or passes null for none.
struct NoticeFixture : test::TokenStoreFixture {
  StateDb db;
  explicit NoticeFixture(std::shared_ptr<test::FakeCredentialStore> credentials)
      : TokenStoreFixture(std::move(credentials)) {
    db = std::move(open_state_db(dir / "state.db")).value();
  }
};

TEST(NoticeSecretsTest, AQueuedTokenLivesInTheNoticesOwnEntry) {
  NoticeFixture f(std::make_shared<test::FakeCredentialStore>());
  // A server's token in the same store, there to show at the end that deleting a notice takes
  // nothing but the notice's own entry.
  f.fake->put("srv-a", "server token");
  Result<int64_t> id = queue_disconnect_notice(f.db, f.store, "https://a.example", "tok-notice", 100);
  ASSERT_TRUE(id.ok()) << id.error().text();
  // This reader gets the database alone, so it shows the row as stored; an empty token here means
  // that the secret never reached the column.
  const auto raw = *read_pending_disconnects(f.db);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].token, "");
  EXPECT_EQ(f.fake->entries().at(notice_entry_user(*id)), "tok-notice");
  // rfind with position 0 can match only at the start, so a result of 0 means the name begins with
  // "notice-".
  EXPECT_EQ(notice_entry_user(*id).rfind("notice-", 0), 0u);
  // Given the store as well, this reader joins the row with its entry and hands back the full
  // token.
  const auto read = *read_disconnect_notices(f.db, f.store);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0], (PendingDisconnect{*id, "https://a.example", "tok-notice"}));
  ASSERT_TRUE(delete_disconnect_notice(f.db, f.store, *id).ok());
  EXPECT_TRUE(read_pending_disconnects(f.db)->empty());
  EXPECT_EQ(f.fake->entries(), (std::map<std::string, std::string>{{"srv-a", "server token"}}));
}

TEST(NoticeSecretsTest, WithoutAStoreThatTakesItTheTokenIsInTheColumn) {
  // A store that fails and one that is not there must end alike: queueing still succeeds and the
  // token falls back to the row.
  for (const Mode mode : {Mode::Failing, Mode::Unavailable}) {
    NoticeFixture f(std::make_shared<test::FakeCredentialStore>(mode));
    ASSERT_TRUE(queue_disconnect_notice(f.db, f.store, "https://a.example", "tok-col", 100).ok());
    EXPECT_EQ(read_pending_disconnects(f.db)->at(0).token, "tok-col");
    // The store is still in its bad mode here, so a token kept in the column has to be readable
    // without it.
    EXPECT_EQ(read_disconnect_notices(f.db, f.store)->at(0).token, "tok-col");
  }
  NoticeFixture file_only(nullptr);
  ASSERT_TRUE(queue_disconnect_notice(file_only.db, file_only.store, "https://a.example", "tok-col", 100).ok());
  EXPECT_EQ(read_pending_disconnects(file_only.db)->at(0).token, "tok-col");
}

TEST(NoticeSecretsTest, EntriesWithoutTheirRowGoAtTheNextRead) {
  NoticeFixture f(std::make_shared<test::FakeCredentialStore>());
  Result<int64_t> kept = queue_disconnect_notice(f.db, f.store, "https://a.example", "tok-kept", 100);
  ASSERT_TRUE(kept.ok());
  // Only one notice was queued in this new database, so this entry has no row; a process killed
  // between setting the secret and committing leaves the same state.
  f.fake->put("notice-999", "stray");
  // This one has no notice row either but must survive, because the cleanup may touch only names
  // with the notice prefix.
  f.fake->put("srv-b", "a server's");
  // The read does the cleanup itself; no separate call is needed.
  const auto read = *read_disconnect_notices(f.db, f.store);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].token, "tok-kept");
  EXPECT_EQ(f.fake->entries(),
            (std::map<std::string, std::string>{{notice_entry_user(*kept), "tok-kept"}, {"srv-b", "a server's"}}));
}

// ---- Killed while queueing, against the real Secret Service

constexpr const char* kDbEnv = "TARLUME_NOTICE_DB";
// The child is a separate process, so the database path and the step number, as decimal text,
// reach it through the environment.
constexpr const char* kKillEnv = "TARLUME_NOTICE_KILL";

// The system store, with the process killed at a chosen step: 0 before the entry is
// made, 1 right after its secret is set.
class KillingStore final : public CredentialStore {
 public:
  // A value of 2 matches neither check below, so every call is then passed on and the kill is left
  // to the child test itself.
  explicit KillingStore(int at) : at_(at) {}
  Status open_entry(std::string_view user, CredentialCancel& c) override {
    // SIGKILL cannot be caught, so no destructor or rollback runs and the disk stays exactly as it
    // was at this moment.
    if (at_ == 0) ::raise(SIGKILL);
    return system_credential_store()->open_entry(user, c);
  }
  Result<std::optional<std::string>> get_secret(std::string_view user, CredentialCancel& c) override {
    return system_credential_store()->get_secret(user, c);
  }
  Status set_secret(std::string_view user, std::string_view secret, CredentialCancel& c) override {
    Status set = system_credential_store()->set_secret(user, secret, c);
    // The secret is already in the real store, but the queueing code never gets the answer back:
    // the entry exists and its row was never committed.
    if (at_ == 1) ::raise(SIGKILL);
    return set;
  }
  Status delete_secret(std::string_view user, CredentialCancel& c) override {
    return system_credential_store()->delete_secret(user, c);
  }
  Result<std::vector<std::string>> users(CredentialCancel& c) override { return system_credential_store()->users(c); }

 private:
  int at_;
};

// The DISABLED_ prefix keeps GoogleTest from running this in an ordinary pass; the parent test
// starts it by its full name and sets both variables, which this body relies on.
TEST(NoticeSecretsChild, DISABLED_QueuesAndIsKilled) {
  const int at = std::atoi(std::getenv(kKillEnv));
  TokenStore store;
  store.credentials = std::make_shared<KillingStore>(at);
  Result<StateDb> db = open_state_db(std::getenv(kDbEnv));
  ASSERT_TRUE(db.ok());
  // At steps 0 and 1 the process dies inside this call, so the assertion is only ever decided at
  // step 2.
  ASSERT_TRUE(queue_disconnect_notice(*db, store, "https://a.example", "tok-" + std::to_string(at), 100).ok());
  ::raise(SIGKILL);  // step 2: after the commit
}

TEST(NoticeSecretsTest, AKillAtEveryStepLeavesADeliverableNoticeOrNone) {
  if (!test::has_session_bus()) GTEST_SKIP() << "runs under tests/support/with-secret-service";
  test::ScratchDir dir;
  const std::string path = (dir / "state.db").string();
  ASSERT_TRUE(open_state_db(path).ok());
  TokenStore store;  // the system store
  // All rounds share one database and one keyring, so each must clean up after itself or the
  // counts of the next would be wrong.
  for (int at = 0; at <= 2; ++at) {
    SCOPED_TRACE("killed at step " + std::to_string(at));
    const pid_t pid = test::spawn_self({.test = "NoticeSecretsChild.DISABLED_QueuesAndIsKilled",
                                        .env = {std::string(kDbEnv) + "=" + path,
                                                std::string(kKillEnv) + "=" + std::to_string(at)}});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(test::wait_exit_code(pid), -1);  // killed
    StateDb db = std::move(open_state_db(path)).value();
    // Must run before the entries are counted, since this read is what removes the entry that step
    // 1 leaves without a row.
    const auto notices = *read_disconnect_notices(db, store);
    for (const PendingDisconnect& n : notices) EXPECT_FALSE(n.token.empty()) << n.id;
    // Step 0 dies before anything is stored and step 1 before the commit, so both give no notice;
    // step 2 dies after the commit and gives one.
    EXPECT_EQ(notices.size(), at == 2 ? 1u : 0u);
    // Only the entries of notices that hold no token in their column remain.
    Result<std::vector<std::string>> users =
        run_credential_call<std::vector<std::string>>(WaitClock::system(), [](CredentialCancel& c) {
          return system_credential_store()->users(c);
        });
    ASSERT_TRUE(users.ok()) << users.error().text();
    size_t notice_entries = 0;
    for (const std::string& u : *users) notice_entries += u.starts_with("notice-") ? 1 : 0;
    // At step 1 the stray entry is gone by now, so 0 equals 0; at step 2 one entry serves one
    // notice.
    EXPECT_EQ(notice_entries, notices.size());
    // Takes away both the row and the entry, so the next round starts empty.
    for (const PendingDisconnect& n : notices) ASSERT_TRUE(delete_disconnect_notice(db, store, n.id).ok());
  }
}

}  // namespace
}  // namespace tarlume
