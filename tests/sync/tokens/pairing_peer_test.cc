// Pairing and device information against the sync test peer, and the whole road of a
// device: pair, keep the token, ask what it may sync, renew, and recover from a token
// the server retired.
#include "sync/tokens/pairing.h"
#include "tests/sync/tokens/token_peer_fixture.h"

namespace tarlume {
namespace {

using testpeer::PairRoute;

// An offer of two folders that differ in each field: r1 is writable and has an empty path, r2 lies
// under docs and cannot be written. Sharer and expiry are not set, which the inspect test relies
// on.
testpeer::PairOffer offer_of(const std::string& device) {
  testpeer::PairOffer o;
  o.device_id = device;
  o.folders = {{"r1", "", "Shared", true, "both"}, {"r2", "docs", "Docs", false, "receive"}};
  return o;
}

struct PairingPeer : test::TokenPeerFixture {
  // Each call makes a new client for the peer's origin. Without an argument it holds no token,
  // which is the state of a computer that has not been paired yet.
  SyncClient client(std::optional<std::string> token = std::nullopt) const {
    return *SyncClient::make(peer.origin(), std::move(token), user_agent_text());
  }
};

TEST(PairingPeerTest, PairingCallsCarryNoAuthorizationEvenWithATokenStored) {
  PairingPeer f;
  // The code belongs to a second device, so the token it yields can be told apart from the one the
  // fixture's own device already holds.
  f.api.add_code("CODE-1", offer_of(f.device + "-2"));
  // The client does hold a token, so its absence from the requests below shows that the pairing
  // calls leave it out, not that there was none to send.
  const SyncClient holder = f.client(f.first_token);
  Result<PairInspectInfo> seen = pair_inspect(holder, "CODE-1");
  ASSERT_TRUE(seen.ok()) << seen.error().text();
  EXPECT_EQ(seen->company_name, "Studio North");
  EXPECT_EQ(seen->shared_by, std::nullopt);
  EXPECT_EQ(seen->expires_at, std::nullopt);
  EXPECT_EQ(seen->folders.size(), 2u);
  EXPECT_FALSE(seen->folders[1].can_write);
  Result<PairRedeemInfo> redeemed = pair_redeem(holder, "CODE-1", "studio");
  ASSERT_TRUE(redeemed.ok()) << redeemed.error().text();
  EXPECT_EQ(redeemed->device_id, f.device + "-2");
  // The redeemed token has to be the one the peer now counts as current for the new device.
  EXPECT_EQ(redeemed->token, f.api.current_token(f.device + "-2"));
  const auto inspect = f.api.requests_of(PairRoute::Inspect);
  const auto redeem = f.api.requests_of(PairRoute::Redeem);
  ASSERT_EQ(inspect.size(), 1u);
  ASSERT_EQ(redeem.size(), 1u);
  // An index of -1 marks a request that came without a token; a request that carries one gets that
  // token's index, as the Me route shows in a later test.
  EXPECT_EQ(inspect[0].token_index, -1);
  EXPECT_EQ(redeem[0].token_index, -1);
  EXPECT_EQ(inspect[0].body, R"({"code":"CODE-1"})");
  // The body is compared byte for byte: besides the code it holds the client's version, which the
  // caller does not pass in, and the device name.
  EXPECT_EQ(redeem[0].body, R"({"clientVersion":"2.17.0","code":"CODE-1","deviceName":"studio"})");
  EXPECT_EQ(redeem[0].content_type, "application/json");
  EXPECT_EQ(redeem[0].user_agent, user_agent_text());
}

TEST(PairingPeerTest, EachFailureCarriesItsContext) {
  PairingPeer f;
  const test::ClosedPort closed;
  const SyncClient nowhere = *SyncClient::make(closed.origin(), std::nullopt, user_agent_text());
  Result<PairInspectInfo> unreached = pair_inspect(nowhere, "X");
  ASSERT_FALSE(unreached.ok());
  // Only the start is compared, because what follows describes the connection failure and may
  // differ between systems.
  EXPECT_EQ(unreached.error().text().rfind("reach Tarlume Server: ", 0), 0u) << unreached.error().text();
  Result<PairRedeemInfo> unsent = pair_redeem(nowhere, "X", "desk");
  ASSERT_FALSE(unsent.ok());
  // Redeeming adds two layers of context, the sentence for the user and then the step that failed;
  // inspecting has a single one.
  EXPECT_EQ(unsent.error().text().rfind("Could not redeem pairing code: redeem pairing code: ", 0), 0u)
      << unsent.error().text();

  Result<PairInspectInfo> unknown = pair_inspect(f.client(), "NO-SUCH");
  ASSERT_FALSE(unknown.ok());
  // The server's own message comes through unchanged for an inspect, while the redeem below puts
  // its sentence in front of the same text.
  EXPECT_EQ(unknown.error().text(), "not found");
  EXPECT_EQ(sync_error_kind(unknown.error()), SyncErrorKind::NotFound);
  EXPECT_EQ(pair_redeem(f.client(), "NO-SUCH", "desk").error().text(), "Could not redeem pairing code: not found");

  // The scripted reply has status 200 and lacks only deviceName, so the failure can come from
  // nothing but the strict reading of the record.
  f.api.script(PairRoute::Inspect, 200, R"({"kind":"k","companyName":"c","serverHost":"h","accountEmail":"e","folders":[]})");
  Result<PairInspectInfo> no_device_name = pair_inspect(f.client(), "X");
  ASSERT_FALSE(no_device_name.ok());
  EXPECT_EQ(no_device_name.error().text().rfind("parse pairing inspect reply: missing field `deviceName`", 0), 0u)
      << no_device_name.error().text();

  // A redeem whose token is null or missing: nothing to store.
  for (const char* body :
       {R"({"token":null,"deviceId":"d9","kind":"k","companyName":"c","serverHost":"h","accountEmail":"e","folders":[],"headSeq":0})",
        R"({"deviceId":"d9","kind":"k","companyName":"c","serverHost":"h","accountEmail":"e","folders":[],"headSeq":0})"}) {
    // Scripted anew in each round, since the code "X" is unknown to the peer and would otherwise
    // be answered with not found.
    f.api.script(PairRoute::Redeem, 200, body);
    Result<PairRedeemInfo> bad = pair_redeem(f.client(), "X", "desk");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text().rfind("Could not redeem pairing code: parse pairing redeem reply: ", 0), 0u)
        << bad.error().text();
  }
  // Tokens are kept under "srv-" and the device id, so a token saved from either bad reply for d9
  // would show up under this key.
  EXPECT_EQ(f.read().tokens.count("srv-d9"), 0u);
}

TEST(PairingPeerTest, GetMeGivesTheFoldersOrTheTokensErrors) {
  PairingPeer f;
  Result<DeviceMeInfo> me = get_me(f.client(f.first_token));
  ASSERT_TRUE(me.ok()) << me.error().text();
  EXPECT_EQ(me->device_id, f.device);
  ASSERT_EQ(me->folders.size(), 1u);
  // Unlike the pairing calls, this one must send the token; the index shows that it was the
  // client's own.
  EXPECT_EQ(f.api.requests_of(PairRoute::Me).back().token_index, f.peer.token_index(f.first_token));
  const test::ClosedPort closed;
  Result<DeviceMeInfo> unreached = get_me(*SyncClient::make(closed.origin(), f.first_token, user_agent_text()));
  ASSERT_FALSE(unreached.ok());
  // A server that cannot be reached must not look like a revoked or replaced token, as those call
  // for a different response.
  EXPECT_EQ(sync_error_kind(unreached.error()), SyncErrorKind::Other);
  // Error texts can end up on a screen or in a log, so the token may appear nowhere in them.
  EXPECT_EQ(unreached.error().text().find(f.first_token), std::string::npos);
  f.api.script(PairRoute::Me, 401, R"({"error":{"code":"sync_revoked","message":"gone"}})");
  EXPECT_EQ(sync_error_kind(get_me(f.client(f.first_token)).error()), SyncErrorKind::Revoked);
  // Valid JSON with a good status but none of the required keys: an error, yet not one about the
  // token.
  f.api.script(PairRoute::Me, 200, "{}");
  EXPECT_EQ(sync_error_kind(get_me(f.client(f.first_token)).error()), SyncErrorKind::Other);
}

TEST(PairingPeerTest, APairedDeviceKeepsWorkingThroughRenewals) {
  PairingPeer f;
  // The tree listings at the end of the test need a root behind r1.
  f.peer.add_root("r1", f.dir / "root");
  f.api.add_code("CODE-2", offer_of(f.device + "-2"));
  // Inspecting does not use up the code, as the redeem that follows takes the same one.
  ASSERT_TRUE(pair_inspect(f.client(), "CODE-2").ok());
  Result<PairRedeemInfo> paired = pair_redeem(f.client(), "CODE-2", "studio");
  ASSERT_TRUE(paired.ok()) << paired.error().text();
  const std::string server = "srv-" + paired->device_id;
  {
    // The lock covers the read, the change and the save as one step, so no other holder of it can
    // write in between. The braces release it before the renewal starts.
    TokenLock held = f.store.lock();
    TokenFile file = *TokenFile::read(f.store);
    // A due time left under this name would belong to an earlier token, so it is dropped before
    // the new one is saved.
    file.renew_due.erase(server);
    ASSERT_TRUE(f.store.save_token(file, server, paired->token).ok());
  }
  // Built from the token as it is before the renewal, and kept in use afterwards on purpose.
  const SyncClient early = f.client(*f.store.token_for_server(server));
  ASSERT_TRUE(get_me(early).ok());
  ASSERT_TRUE(renew_token(f.store, server, f.peer.origin(), user_agent_text(), false).ok());
  EXPECT_NE(*f.store.token_for_server(server), paired->token);
  // The client made before the renewal sends the new token.
  ASSERT_TRUE(get_me(early).ok());
  // A good reply alone would not tell which token was sent, so the index of the last request is
  // compared with that of the current token.
  EXPECT_EQ(f.api.requests_of(PairRoute::Me).back().token_index, f.peer.token_index(f.api.current_token(f.device + "-2")));

  // The server retires the token: a call fails TokenReplaced, the forced renewal runs,
  // and the next call goes through.
  f.api.refuse_until_renewed(f.device + "-2");
  // Holds the stored token, which the peer refuses from now on.
  const SyncClient now = f.client(*f.store.token_for_server(server));
  Result<ServerListPage> refused = now.list_tree_page("r1", "", std::nullopt);
  ASSERT_FALSE(refused.ok());
  // This kind, as opposed to Revoked, means that a renewal can still bring the device back.
  ASSERT_EQ(sync_error_kind(refused.error()), SyncErrorKind::TokenReplaced);
  // The last argument forces the renewal, where the earlier call left it false.
  ASSERT_TRUE(renew_token(f.store, server, f.peer.origin(), user_agent_text(), true).ok());
  // The same client recovers without being rebuilt; the next line checks a client made fresh from
  // the store.
  EXPECT_TRUE(now.list_tree_page("r1", "", std::nullopt).ok());
  EXPECT_TRUE(f.client(*f.store.token_for_server(server)).list_tree_page("r1", "", std::nullopt).ok());
}

TEST(PairingPeerTest, CodesFromTheControlsMakeDevices) {
  PairingPeer f;
  HttpRequest r;
  r.method = "POST";
  r.target = "/test/sync/pair/control";
  r.headers.push_back({"Content-Type", "application/json"});
  // The raw strings are joined around the device id: for an id of dev the last value reads
  // "dev-c".
  r.body = R"({"action":"code","code":"CTRL-1","device":")" + f.device + R"(-c"})";
  Result<SyncClient::Reply> sent = f.client().send(r, SyncErrorKind::Other);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  // A reply of any status can arrive here as a successful send, so the status is checked by
  // itself.
  EXPECT_EQ(sent->status, 200);
  Result<PairRedeemInfo> paired = pair_redeem(f.client(), "CTRL-1", "desk");
  ASSERT_TRUE(paired.ok()) << paired.error().text();
  EXPECT_EQ(paired->device_id, f.device + "-c");
  // The same controls called directly, without HTTP; the result's first member is the status.
  EXPECT_EQ(f.api.control(R"({"action":"script","route":"me","status":500,"body":"{}"})").first, 200);
  EXPECT_EQ(sync_error_kind(get_me(f.client(paired->token)).error()), SyncErrorKind::Other);
  // An unknown action and, below, a body that is not an object are both refused with 400.
  EXPECT_EQ(f.api.control(R"({"action":"nothing"})").first, 400);
  EXPECT_EQ(f.api.control("[]").first, 400);
}

}  // namespace
}  // namespace tarlume
