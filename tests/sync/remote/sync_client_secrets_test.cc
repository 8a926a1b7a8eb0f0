// No trace, failure text or peer log holds the Authorization value: a child runs the
// sync calls with TARLUME_DEBUG on and a marker token, and its standard error and every
// failure text are searched for the marker.
#include <gtest/gtest.h>

#include "base/trace.h"
#include "sync/remote/sync_client.h"
#include "tests/peer/sync_peer.h"
#include "tests/support/scratch.h"
#include "tests/support/self_spawn.h"
#include "version/client_identity.h"

namespace tarlume {
namespace {

constexpr const char* kMarker = "MARKER-7f3a9c";

TEST(SyncClientSecretsTest, NoTraceOrTextHoldsTheToken) {
  test::ScratchDir dir;
  const test::ChildRun child =
      test::run_self_reading_stderr({.test = "SyncClientSecretsChild.DISABLED_CallsWithTheMarker",
                                     .env = {"TARLUME_DEBUG=1"}},
                                    dir.path());
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_NE(child.err.find("child done"), std::string::npos) << child.err;
  EXPECT_EQ(child.err.find(kMarker), std::string::npos) << child.err;
}

TEST(SyncClientSecretsChild, DISABLED_CallsWithTheMarker) {
  ASSERT_TRUE(debug_enabled());
  test::ScratchDir dir;
  testpeer::SyncPeer peer;
  peer.add_root("r1", dir / "root");
  std::vector<std::string> texts;
  const auto keep = [&](const Error& e) {
    texts.push_back(e.text());
    texts.push_back(e.debug());
  };
  // An unknown token (401), a token with a control byte (never sent), and a refusal.
  const SyncClient unknown = *SyncClient::make(peer.origin(), std::string("tok-") + kMarker, user_agent_text());
  keep(unknown.list_tree_page("r1", "", std::nullopt).error());
  keep(unknown.get_changes("r1", "", 0).error());
  const SyncClient broken = *SyncClient::make(peer.origin(), std::string(kMarker) + "\n", user_agent_text());
  Result<int64_t> unsent = broken.post_op({"mkdir", "r1", "a", {}, {}, {}});
  ASSERT_FALSE(unsent.ok());
  EXPECT_EQ(sync_error_kind(unsent.error()), SyncErrorKind::Unreachable);
  keep(unsent.error());
  peer.script(testpeer::SyncRoute::Report, 500, "");
  keep(unknown.post_report({}).error());
  for (const std::string& t : texts) {
    EXPECT_EQ(t.find(kMarker), std::string::npos) << t;
    std::fprintf(stderr, "%s\n", t.c_str());
  }
  for (const testpeer::SyncPeerRequest& r : peer.requests()) {
    EXPECT_EQ(r.target.find(kMarker), std::string::npos);
    EXPECT_EQ(r.token_index, -2);
  }
  // The broken token never left: three requests reached the peer.
  EXPECT_EQ(peer.requests().size(), 3u);
  std::fprintf(stderr, "child done\n");
}

}  // namespace
}  // namespace tarlume
