// sync-tokens.json shared by processes: twenty savers at once lose none of the others'
// tokens, and a saver killed at seeded points leaves every token it had reported.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <random>
#include <set>

#include "tests/support/save_fault_loop.h"
#include "tests/support/self_spawn.h"
#include "tests/sync/tokens/token_fixture.h"

namespace tarlume {
namespace {

constexpr const char* kSaverPathEnv = "TARLUME_TOKENS_PATH";
constexpr const char* kServerEnv = "TARLUME_TOKENS_SERVER";
constexpr const char* kStartEnv = "TARLUME_TOKENS_START";

void child_store(TokenStore& store) {
  store.use_credential_store = false;
  store.path = std::getenv(kSaverPathEnv);
}

Status save_in(TokenStore& store, const std::string& server, const std::string& token) {
  TokenLock held = store.lock();
  TL_ASSIGN(TokenFile file, TokenFile::read(store));
  return store.save_token(file, server, token);
}

TEST(TokenProcessChild, DISABLED_SavesFiftyTimes) {
  TokenStore store;
  child_store(store);
  const std::string server = std::getenv(kServerEnv);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(save_in(store, server, server + "-t" + std::to_string(i)).ok());
}

TEST(TokenProcessTest, TwentyProcessesSavingAtOnceKeepEveryToken) {
  test::TokenStoreFixture f;
  std::vector<pid_t> children;
  for (int i = 0; i < 20; ++i) {
    const pid_t pid = test::spawn_self({.test = "TokenProcessChild.DISABLED_SavesFiftyTimes",
                                        .env = {std::string(kSaverPathEnv) + "=" + f.store.path.string(),
                                                std::string(kServerEnv) + "=srv-" + std::to_string(i)}});
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (const pid_t pid : children) EXPECT_EQ(test::wait_exit_code(pid), 0);
  const TokenFile file = f.read();
  ASSERT_EQ(file.tokens.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    const std::string server = "srv-" + std::to_string(i);
    EXPECT_EQ(file.tokens.at(server), server + "-t49");
  }
  struct stat st {};
  ASSERT_EQ(::stat(f.store.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(test::temporaries_in(f.folder()).empty());
}

// The child: saves new servers' tokens from its start on, saying each once it is saved.
TEST(TokenProcessChild, DISABLED_SavesNewServers) {
  TokenStore store;
  child_store(store);
  const long start = std::atol(std::getenv(kStartEnv));
  // Bounded: the parent kills it long before.
  for (long n = start; n < start + 100'000; ++n) {
    ASSERT_TRUE(save_in(store, "srv-" + std::to_string(n), "tok-" + std::to_string(n)).ok());
    const std::string line = "saved " + std::to_string(n) + "\n";
    ASSERT_EQ(::write(STDOUT_FILENO, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
}

// The number of the next "saved N" the child said (its other output is GoogleTest's),
// or none when it ended (bounded by CTest's time-out).
std::optional<std::string> next_line(int fd, std::string& pending) {
  for (;;) {
    if (const size_t nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.starts_with("saved ")) return line.substr(6);
      continue;
    }
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending.append(buf, static_cast<size_t>(n));
  }
}

TEST(TokenProcessTest, ASaverKilledAtAnyPointLosesNoSavedToken) {
  test::TokenStoreFixture f;
  std::mt19937 rng(20261218);
  std::set<long> reported;
  long next = 0;
  constexpr int kKills = 200;
  for (int kill = 0; kill < kKills; ++kill) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t child = test::spawn_self({.test = "TokenProcessChild.DISABLED_SavesNewServers",
                                          .env = {std::string(kSaverPathEnv) + "=" + f.store.path.string(),
                                                  std::string(kStartEnv) + "=" + std::to_string(next)},
                                          .out = fds[1]});
    ::close(fds[1]);
    ASSERT_GT(child, 0);
    std::string pending;
    const int wait_for = static_cast<int>(rng() % 4);
    for (int i = 0; i < wait_for; ++i) {
      std::optional<std::string> line = next_line(fds[0], pending);
      ASSERT_TRUE(line) << "kill " << kill;
      reported.insert(std::stol(*line));
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    (void)test::wait_exit_code(child);
    ::close(fds[0]);

    Result<TokenFile> file = TokenFile::read(f.store);
    ASSERT_TRUE(file.ok()) << file.error().text();
    for (const long n : reported) {
      ASSERT_EQ(file->tokens.count("srv-" + std::to_string(n)), 1u) << "lost " << n << " at kill " << kill;
    }
    long largest = -1;
    for (const auto& [id, token] : file->tokens) largest = std::max(largest, std::stol(id.substr(4)));
    next = largest + 1;
  }
  // The next save after all that still works and keeps everything.
  ASSERT_TRUE(save_in(f.store, "srv-last", "tok-last").ok());
  EXPECT_EQ(f.read().tokens.size(), static_cast<size_t>(next) + 1);
  EXPECT_GT(reported.size(), 100u);
}

}  // namespace
}  // namespace tarlume
