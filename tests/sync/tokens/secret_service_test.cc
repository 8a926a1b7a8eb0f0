// The token store over the real Secret Service that tests/support/with-secret-service
// starts for this program (a session bus and an unlocked keyring of its own), and the
// same store with no session bus at all.
#include <cstdlib>

#include "sync/store/problem_rows.h"
#include "sync/store/state_db.h"
#include "sync/tokens/token_renewal.h"
#include "tests/support/self_spawn.h"
#include "tests/sync/store/store_fixture.h"
#include "tests/sync/tokens/token_fixture.h"

namespace tarlume {
namespace {

// Asks the system's credential store directly, past TokenStore, so a test can see where a token
// really lies. An empty optional means that there is no such entry, while an error means that the
// store could not answer.
Result<std::optional<std::string>> entry_of(const std::string& user) {
  return run_credential_call<std::optional<std::string>>(WaitClock::system(), [&](CredentialCancel& c) {
    return system_credential_store()->get_secret(user, c);
  });
}

// The system store: TokenStoreFixture without a fake.
struct SystemStore : test::TokenStoreFixture {
  // Turns the credential store on without handing one in, so saves go to the same system store
  // that entry_of reads.
  SystemStore() { store.use_credential_store = true; }
};

TEST(SecretServiceTest, ANewServersTokenLivesInTheStoreUntilTheServerIsRemoved) {
  if (!test::has_session_bus()) GTEST_SKIP() << "runs under tests/support/with-secret-service";
  SystemStore f;
  // Another server's token is in the file beforehand, so the check below can tell an untouched
  // file from one that was rewritten.
  ASSERT_TRUE(TokenFile::write(f.store, {{{"srv-file", "t-file"}}, {}}).ok());
  ASSERT_TRUE(f.save("srv-ss-1", "t-ss-1").ok());
  Result<std::optional<std::string>> entry = entry_of("srv-ss-1");
  ASSERT_TRUE(entry.ok()) << entry.error().text();
  EXPECT_EQ(*entry, std::optional<std::string>("t-ss-1"));
  // The file is equal to what was written at the start: the new token left no copy there, and no
  // due time.
  EXPECT_EQ(f.read(), (TokenFile{{{"srv-file", "t-file"}}, {}}));
  EXPECT_EQ(*f.store.token_for_server("srv-ss-1"), "t-ss-1");
  ASSERT_TRUE(f.store.remove_server("srv-ss-1").ok());
  // The outer dereference requires that the lookup worked; the comparison then says that it found
  // nothing.
  EXPECT_EQ(*entry_of("srv-ss-1"), std::nullopt);
  Result<std::string> gone = f.store.token_for_server("srv-ss-1");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), "No saved sync token for this server. Pair it again.");
}

TEST(SecretServiceTest, NoSuchEntryIsNoTokenAndNoFailure) {
  if (!test::has_session_bus()) GTEST_SKIP() << "runs under tests/support/with-secret-service";
  SystemStore f;
  // The empty TokenFile rules out a token from the file, so the answer has to come from the store.
  Result<std::optional<std::string>> lookup = f.store.lookup_token(TokenFile{}, "srv-never-stored");
  ASSERT_TRUE(lookup.ok()) << lookup.error().text();
  EXPECT_EQ(*lookup, std::nullopt);
}

TEST(SecretServiceTest, WithoutASessionBusSavesGoToTheFile) {
  test::ScratchDir dir;
  // The useless bus address is set for the child alone, so this process and its other tests keep
  // their own session bus.
  const pid_t pid = test::spawn_self({.test = "SecretServiceChild.DISABLED_SavesWithoutABus",
                                      .env = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tarlume-bus",
                                              "TARLUME_TOKEN_DIR=" + dir.path().string()}});
  ASSERT_GT(pid, 0);
  // An exit code of 0 means that the child's assertions held; a failed one there shows up here as
  // another code.
  EXPECT_EQ(test::wait_exit_code(pid), 0);
}

TEST(SecretServiceChild, DISABLED_SavesWithoutABus) {
  TokenStore store;
  // The file goes below the directory the parent passed in, so it disappears with the parent's
  // scratch directory.
  store.path = std::filesystem::path(std::getenv("TARLUME_TOKEN_DIR")) / "sync" / std::string(kSyncTokensName);
  {
    // Held over both the read and the save, since the save writes back the whole file from the
    // copy just read.
    TokenLock held = store.lock();
    TokenFile file = *TokenFile::read(store);
    // A missing bus must not fail the save, or a computer without a keyring could never be paired.
    ASSERT_TRUE(store.save_token(file, "srv-nobus", "t-nobus").ok());
  }
  EXPECT_EQ(TokenFile::read(store)->tokens.at("srv-nobus"), "t-nobus");
  EXPECT_EQ(*store.token_for_server("srv-nobus"), "t-nobus");
  // With no bus, a server without a token gets the plain advice to pair again, not the message
  // about a store that could not be read; that message belongs to a store that is there but fails,
  // as in the next test.
  Result<std::string> none = store.token_for_server("srv-other");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "No saved sync token for this server. Pair it again.");
}

// The failing store's text becomes token_unreadable in a real state.db, with the
// problem's title and advice; the next readable call deletes it.
TEST(SecretServiceTest, AnUnreadableTokenIsAProblemUntilItReadsAgain) {
  auto fake = std::make_shared<test::FakeCredentialStore>(test::FakeCredentialStore::Mode::Failing);
  test::TokenStoreFixture f(fake);
  Result<StateDb> db = open_state_db(f.dir / "state.db");
  ASSERT_TRUE(db.ok()) << db.error().text();
  ASSERT_TRUE(upsert_server_row(*db, test::server_row("srv-a")).ok());
  // The same failure is met twice so that the row count below can show that a repeat adds no
  // second problem.
  for (int round = 0; round < 2; ++round) {
    Result<std::string> token = check_token_readable(f.store, *db, "srv-a");
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().text().rfind("The system credential store could not be read: ", 0), 0u);
  }
  Result<std::vector<ProblemRow>> rows = list_problems(*db, std::string("srv-a"));
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  const ProblemRow& p = rows->front();
  EXPECT_EQ(p.kind, ProblemKind::TokenUnreadable);
  // Neither folder nor path is set, because the trouble concerns the server as a whole.
  EXPECT_EQ(p.folder_id, std::nullopt);
  EXPECT_EQ(p.rel_path, std::nullopt);
  EXPECT_EQ(p.title, "Tarlume cannot read its saved access to this server");
  EXPECT_EQ(p.detail,
            "If this computer asks whether Tarlume may use a saved password, allow it, then choose Try again. "
            "Otherwise remove this server and connect this computer again. Your files stay where they are.");
  EXPECT_EQ(p.meta_json, "{}");
  // The token store shares this fake, so the change of mode reaches it without building a new
  // store.
  fake->set_mode(test::FakeCredentialStore::Mode::Working);
  fake->put("srv-a", "ta");
  // A successful read returns the token and also deletes the problem, which the last line
  // confirms.
  Result<std::string> token = check_token_readable(f.store, *db, "srv-a");
  ASSERT_TRUE(token.ok()) << token.error().text();
  EXPECT_EQ(*token, "ta");
  EXPECT_TRUE(list_problems(*db, std::string("srv-a"))->empty());
}

}  // namespace
}  // namespace tarlume
