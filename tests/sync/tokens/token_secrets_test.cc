// No failure text, problem row or trace holds a token: a child runs the token store's,
// renewal's and pairing's failures with TARLUME_DEBUG on and marker tokens, and its
// standard error and every text it met are searched for the marker.
#include <fcntl.h>

#include <fstream>
#include <sstream>

#include "base/save_faults.h"
#include "base/trace.h"
#include "sync/store/problem_rows.h"
#include "sync/tokens/pairing.h"
#include "tests/support/self_spawn.h"
#include "tests/sync/store/store_fixture.h"
#include "tests/sync/tokens/token_peer_fixture.h"

namespace tarlume {
namespace {

constexpr const char* kMarker = "MARKER-5e81d0";

TEST(TokenSecretsTest, NoTextOrTraceHoldsAToken) {
  test::ScratchDir dir;
  UniqueFd err(::open((dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(err.valid());
  const pid_t pid = test::spawn_self(
      {.test = "TokenSecretsChild.DISABLED_FailsWithMarkers", .env = {"TARLUME_DEBUG=1"}, .err = err.get()});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(test::wait_exit_code(pid), 0);
  std::ifstream in(dir / "stderr.txt");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("child done"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find(kMarker), std::string::npos) << text.str();
}

TEST(TokenSecretsChild, DISABLED_FailsWithMarkers) {
  ASSERT_TRUE(debug_enabled());
  std::vector<std::string> texts;
  const auto keep = [&](const Status& s) {
    ASSERT_FALSE(s.ok());
    texts.push_back(s.error().text());
    texts.push_back(s.error().debug());
  };
  test::TokenPeerFixture f;
  const std::string marker_token = std::string("tok-") + kMarker;
  ASSERT_TRUE(f.save(f.server, marker_token).ok());
  // Refusals and replies that do not read, each with the marker as the old token.
  const std::pair<int, std::string> replies[] = {
      {500, R"({"error":{"code":"x","message":"broken"}})"},
      {401, R"({"error":{"code":"sync_revoked","message":"gone"}})"},
      {200, std::string(R"({"token":")") + kMarker + R"(-new","tokenRenewSeconds":-1})"},
      {200, std::string(R"({"token":")") + kMarker + R"(-new"})"},
  };
  for (const auto& [status, body] : replies) {
    f.api.script(testpeer::PairRoute::Token, status, body);
    keep(f.renew(true));
  }
  // A new token the file cannot take.
  {
    const SaveFaults faults({SaveStep::kRename, 1, EIO});
    keep(f.renew(true));
  }
  // A closed port and a token with a control byte.
  const test::ClosedPort closed;
  keep(renew_token(f.store, f.server, closed.origin(), user_agent_text(), true));
  ASSERT_TRUE(f.save(f.server, marker_token + "\n").ok());
  keep(renew_token(f.store, f.server, f.peer.origin(), user_agent_text(), true));
  keep(get_me(*SyncClient::make(closed.origin(), marker_token, user_agent_text())).error());
  // A redeem reply that holds a token but does not read.
  f.api.script(testpeer::PairRoute::Redeem, 200, std::string(R"({"token":")") + kMarker + R"(","deviceId":5})");
  keep(pair_redeem(*SyncClient::make(f.peer.origin(), std::nullopt, user_agent_text()), "C", "desk").error());
  // The store's failure as a problem row.
  auto failing = std::make_shared<test::FakeCredentialStore>(test::FakeCredentialStore::Mode::Failing);
  test::TokenStoreFixture g(failing);
  Result<StateDb> db = open_state_db(g.dir / "state.db");
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(upsert_server_row(*db, test::server_row("srv-m")).ok());
  keep(check_token_readable(g.store, *db, "srv-m").error());
  Result<std::vector<ProblemRow>> rows = list_problems(*db);
  ASSERT_TRUE(rows.ok());
  for (const ProblemRow& p : *rows) texts.push_back(p.title + p.detail + p.meta_json);
  for (const std::string& t : texts) EXPECT_EQ(t.find(kMarker), std::string::npos) << t;
  std::fputs("child done\n", stderr);
}

}  // namespace
}  // namespace tarlume
