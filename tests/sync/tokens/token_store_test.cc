// The token store over a credential store kept in memory: where a token is looked up,
// where a save puts it, removal, a failing store, and a store that never answers.
#include <thread>

#include "tests/support/fake_clock.h"
#include "tests/sync/tokens/token_fixture.h"

namespace tarlume {
namespace {

using Mode = test::FakeCredentialStore::Mode;

TEST(TokenStoreTest, NoTokenAnywhereAsksToPairAgain) {
  test::TokenStoreFixture f(std::make_shared<test::FakeCredentialStore>());
  Result<std::string> token = f.store.token_for_server("srv-a");
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().text(), "No saved sync token for this server. Pair it again.");
}

TEST(TokenStoreTest, ANewServersTokenGoesToTheCredentialStoreAndTheFileIsRewritten) {
  test::TokenStoreFixture f(std::make_shared<test::FakeCredentialStore>());
  ASSERT_TRUE(TokenFile::write(f.store, {{{"srv-old", "t-old"}}, {{"srv-new", 5}}}).ok());
  ASSERT_TRUE(f.save("srv-new", "t-new").ok());
  EXPECT_EQ(f.fake->entries().at("srv-new"), "t-new");
  EXPECT_EQ(f.read(), (TokenFile{{{"srv-old", "t-old"}}, {{"srv-new", 5}}}));
  EXPECT_EQ(*f.store.token_for_server("srv-new"), "t-new");
  EXPECT_EQ(*f.store.token_for_server("srv-old"), "t-old");
}

TEST(TokenStoreTest, AServerKeptInTheFileStaysInTheFile) {
  test::TokenStoreFixture f(std::make_shared<test::FakeCredentialStore>());
  ASSERT_TRUE(TokenFile::write(f.store, {{{"srv-a", "t1"}}, {}}).ok());
  ASSERT_TRUE(f.save("srv-a", "t2").ok());
  EXPECT_EQ(f.read().tokens.at("srv-a"), "t2");
  EXPECT_TRUE(f.fake->entries().empty());
  EXPECT_EQ(f.fake->calls(), 0u);
}

TEST(TokenStoreTest, WithoutAUsableCredentialStoreSavesGoToTheFile) {
  for (const Mode mode : {Mode::Unavailable, Mode::Failing}) {
    test::TokenStoreFixture f(std::make_shared<test::FakeCredentialStore>(mode));
    ASSERT_TRUE(f.save("srv-a", "ta").ok());
    EXPECT_EQ(f.read().tokens.at("srv-a"), "ta");
  }
  test::TokenStoreFixture file_only;
  ASSERT_TRUE(file_only.save("srv-a", "ta").ok());
  EXPECT_EQ(file_only.read().tokens.at("srv-a"), "ta");
  EXPECT_EQ(*file_only.store.token_for_server("srv-a"), "ta");
}

TEST(TokenStoreTest, AnUnavailableStoreLooksLikeNoEntry) {
  test::TokenStoreFixture f(std::make_shared<test::FakeCredentialStore>(Mode::Unavailable));
  Result<std::string> token = f.store.token_for_server("srv-a");
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().text(), "No saved sync token for this server. Pair it again.");
}

TEST(TokenStoreTest, AFailingStoreCannotBeRead) {
  auto fake = std::make_shared<test::FakeCredentialStore>();
  test::TokenStoreFixture f(fake);
  ASSERT_TRUE(f.save("srv-a", "ta").ok());
  fake->set_mode(Mode::Failing);
  Result<std::string> token = f.store.token_for_server("srv-a");
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().text(),
            "The system credential store could not be read: the collection is locked and the prompt was dismissed");
}

TEST(TokenStoreTest, RemovingAServerTakesItsEntryAndBothFileEntries) {
  test::TokenStoreFixture f(std::make_shared<test::FakeCredentialStore>());
  ASSERT_TRUE(f.save("srv-a", "ta").ok());
  ASSERT_TRUE(TokenFile::write(f.store, {{{"srv-b", "tb"}}, {{"srv-a", 1}, {"srv-b", 2}}}).ok());
  ASSERT_TRUE(f.store.remove_server("srv-a").ok());
  EXPECT_TRUE(f.fake->entries().empty());
  EXPECT_EQ(f.read(), (TokenFile{{{"srv-b", "tb"}}, {{"srv-b", 2}}}));
  // A server never stored: the file is still rewritten, without it.
  std::filesystem::remove(f.store.path);
  ASSERT_TRUE(f.store.remove_server("srv-never").ok());
  EXPECT_TRUE(std::filesystem::exists(f.store.path));
  EXPECT_EQ(f.read(), TokenFile{});
}

// A prompt nobody answers: the watchdog cancels the call after 30 s of the one clock;
// the lookup then cannot be read and the save falls back to the file.
TEST(TokenStoreTest, AStoreThatNeverAnswersIsCancelledAfterThirtySeconds) {
  test::FakeClock clock;
  auto fake = std::make_shared<test::FakeCredentialStore>(Mode::Hanging);
  test::TokenStoreFixture f(fake);
  f.store.clock = clock.clock();
  Result<std::string> token = f.store.token_for_server("srv-a");
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().text(),
            "The system credential store could not be read: the credential store did not answer within 30 s");
  EXPECT_GE(clock.now_ns() - test::FakeClock::kStartNs, kCredentialCallLimitNs);
  const uint64_t before = clock.now_ns();
  ASSERT_TRUE(f.save("srv-a", "ta").ok());
  EXPECT_GE(clock.now_ns() - before, kCredentialCallLimitNs);
  EXPECT_EQ(f.read().tokens.at("srv-a"), "ta");
}

TEST(TokenStoreTest, TheLockHoldsTheLockFileAndReleasesBoth) {
  test::TokenStoreFixture f;
  TokenLock held = f.store.lock();
  EXPECT_TRUE(held.holds_file_lock());
  EXPECT_TRUE(std::filesystem::exists(f.store.sibling("lock")));
  held.release();
  EXPECT_TRUE(f.store.in_process.try_lock());
  f.store.in_process.unlock();
}

TEST(TokenStoreTest, WithoutALockFileTheInProcessLockAloneGuards) {
  test::TokenStoreFixture f;
  std::filesystem::create_directories(f.store.sibling("lock"));  // a folder cannot be opened for writing
  TokenLock held = f.store.lock();
  EXPECT_FALSE(held.holds_file_lock());
  EXPECT_FALSE(f.store.in_process.try_lock());
  held.release();
  ASSERT_TRUE(f.save("srv-a", "ta").ok());
}

}  // namespace
}  // namespace tarlume
