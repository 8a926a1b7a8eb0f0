// Every call of the sync client against the sync test peer over plain http on loopback:
// the requests byte for byte, the readers over a real folder, the refusals, a refused
// port, a reply held past its limit, the faults the peer can play, the shared HTTPS
// client, and the token under renewal from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "engine/treehash/file_hash.h"
#include "sync/remote/client_cache.h"
#include "sync/remote/sync_client.h"
#include "tests/peer/sync_peer.h"
#include "tests/support/https_peer_fixture.h"
#include "tests/support/scratch.h"
#include "tls/trust_config.h"
#include "version/client_identity.h"

namespace tarlume {
namespace {

using testpeer::SyncFault;
using testpeer::SyncPeer;
using testpeer::SyncRoute;
using K = SyncErrorKind;

// Sees every request of the sync clients for one test; the limit it sets replaces the
// request's own.
class SeamScope {
 public:
  explicit SeamScope(std::optional<uint32_t> shorten = std::nullopt) {
    // The hook captures this, so the object has to stay where it was built until the destructor
    // clears the hook.
    set_sync_request_seam([this, shorten](HttpRequest& r) {
      {
        const std::lock_guard lock(mu_);
        // The request's own limit is noted before it is replaced below, so a test can shorten the
        // wait and still check the limit the client chose. A request without one is noted as 0.
        seen_.push_back({r.target, r.time_limit_s.value_or(0)});
      }
      if (shorten) r.time_limit_s = *shorten;
    });
  }
  // Runs before mu_ and seen_ are destroyed, so later requests do not reach them through the hook.
  ~SeamScope() { set_sync_request_seam(nullptr); }
  std::vector<std::pair<std::string, uint32_t>> seen() const {
    const std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, uint32_t>> seen_;
};

class SyncPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.add_root("r1", root_);
    token_ = peer_.add_device("dev-a");
    client_ = *SyncClient::make(peer_.origin(), token_, user_agent_text());
  }
  // Writes straight into the root folder, past the peer. Such a file lists as v1 and makes no feed
  // entry, unlike one written with peer_.write_file.
  void write(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }

  // root_ is initialised from this member, so it has to be declared first; being destroyed last,
  // it outlives the peer that serves the folder.
  test::ScratchDir dir_;
  std::filesystem::path root_ = dir_ / "root";
  SyncPeer peer_;
  std::string token_;
  SyncClient client_;
};

TEST_F(SyncPeerTest, EveryCallSendsItsQueryIdentityAndToken) {
  // The folder has to exist, because the calls below are answered from the real root and must
  // succeed.
  std::filesystem::create_directories(root_ / "Team docs/2024");
  ASSERT_TRUE(client_.list_page("r1", "Team docs/2024", false, std::nullopt, 1000).ok());
  // The cursor is opaque to the client. Its plus, slash and equals sign mean something in a query,
  // so it has to arrive as a%2Bb%2Fc%3D to be read back unchanged.
  ASSERT_TRUE(client_.list_page("r1", "", true, "a+b/c=", 1).ok());
  ASSERT_TRUE(client_.get_changes("r1", "", -1).ok());
  ASSERT_TRUE(client_.get_changes("r1", "Team docs/2024", 0).ok());
  SyncOp mkdir{"mkdir", "r1", "Photos/2024", std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(client_.post_op(mkdir).ok());
  SyncReport report;
  report.client_version = "9.9.9";
  ASSERT_TRUE(client_.post_report(report).ok());

  const std::vector<testpeer::SyncPeerRequest> log = peer_.requests();
  ASSERT_EQ(log.size(), 6u);
  // The order here is the order of the calls above. Spaces become plus signs and slashes %2F, an
  // empty path is still sent as path=, and since=-1 goes out as given.
  const char* targets[] = {
      "/api/v1/sync/list?root_id=r1&path=Team+docs%2F2024&recursive=false&limit=1000",
      "/api/v1/sync/list?root_id=r1&path=&recursive=true&limit=1&after=a%2Bb%2Fc%3D",
      "/api/v1/sync/changes?root_id=r1&path=&since=-1&wait_secs=0&limit=500",
      "/api/v1/sync/changes?root_id=r1&path=Team+docs%2F2024&since=0&wait_secs=0&limit=500",
      "/api/v1/sync/op",
      "/api/v1/sync/report",
  };
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].target, targets[i]);
    EXPECT_EQ(log[i].user_agent, user_agent_text());
    // Index 0 is the one token issued in SetUp, so this shows that the token reached the peer
    // without writing it out.
    EXPECT_EQ(log[i].token_index, 0) << log[i].target;
  }
  EXPECT_EQ(log[4].method, "POST");
  EXPECT_EQ(log[4].content_type, "application/json");
  Result<json::Value> op = json::parse(log[4].body);
  ASSERT_TRUE(op.ok());
  ASSERT_NE(op->as_object(), nullptr);
  // The object has all six fields even when three are unset: those are written as null, not left
  // out.
  EXPECT_EQ(op->as_object()->size(), 6u);
  EXPECT_EQ(*op->find("op"), json::Value("mkdir"));
  EXPECT_EQ(*op->find("path"), json::Value("Photos/2024"));
  for (const char* k : {"toPath", "ifMatchVersion", "ifUnchangedSince"}) EXPECT_TRUE(op->find(k)->is_null()) << k;
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "Photos/2024"));
  // The body is compared as text with the serialiser's output, so a change in field order or
  // spacing is noticed as well.
  EXPECT_EQ(log[5].body, sync_report_json(report));
  EXPECT_EQ(peer_.reports(), std::vector<std::string>{sync_report_json(report)});
}

TEST_F(SyncPeerTest, TreeListingReadsTheFolderOverPages) {
  write("a.txt", "alpha");
  write("sub/b.bin", std::string(3000, 'b'));
  std::filesystem::create_directories(root_ / "sub/empty");
  std::vector<ServerFileEntry> all;
  std::optional<std::string> cursor;
  // Four entries at two a page need two rounds. The bound of ten turns an endless cursor into a
  // failed count instead of a hang.
  for (int pages = 0; pages < 10; ++pages) {
    Result<ServerListPage> p = client_.list_page("r1", "", true, cursor, 2);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->root_id, "r1");
    all.insert(all.end(), p->entries.begin(), p->entries.end());
    if (!p->next) break;
    cursor = p->next;
  }
  ASSERT_EQ(all.size(), 4u);
  // The order is that of the paths, with a folder before its content. The second page begins
  // inside sub, so the cursor has to work across folder levels.
  EXPECT_EQ(all[0].path, "a.txt");
  EXPECT_EQ(all[0].size, 5u);
  EXPECT_EQ(all[0].blake3, file_blake3_hex(root_ / "a.txt", {}));
  EXPECT_EQ(all[0].version, "v1");
  EXPECT_EQ(all[1].path, "sub");
  EXPECT_EQ(all[1].kind, "folder");
  EXPECT_EQ(all[2].path, "sub/b.bin");
  EXPECT_EQ(all[2].size, 3000u);
  EXPECT_EQ(all[3].path, "sub/empty");
  // Written through the peer this time, so it counts as a change: the version goes from v1 to v2
  // and the head becomes 1. The direct writes at the top had left the feed empty.
  peer_.write_file("dev-b", "r1", "a.txt", "changed");
  Result<ServerListPage> again = client_.list_tree_page("r1", "", std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->entries[0].version, "v2");
  EXPECT_EQ(again->head_seq, 1);
}

TEST_F(SyncPeerTest, ListDirKeepsFoldersSortedOverPages) {
  // Scripted replies are used up in order, one per request. This first page holds a file, and a
  // kind spelled "Folder"; both are dropped, because the kind is matched exactly.
  peer_.script(SyncRoute::List, 200,
               R"({"rootId":"r1","entries":[{"path":"beta","kind":"folder","size":0},)"
               R"({"path":"x.txt","kind":"file","size":1},{"path":"Alpha","kind":"folder","size":0},)"
               R"({"path":"Gamma","kind":"Folder","size":0}],"next":"n 1","headSeq":1})");
  peer_.script(SyncRoute::List, 200,
               R"({"rootId":"r1","entries":[{"path":"alpha","kind":"folder","size":0,"version":"v9"},)"
               // Full lower case, then bytes: "école" < "émile", both after "zeta".
               R"({"path":"\u00c9mile","kind":"folder","size":0},{"path":"zeta","kind":"folder","size":0},)"
               R"({"path":"\u00c9COLE","kind":"folder","size":0}],)"
               R"("next":null,"headSeq":1})");
  Result<std::vector<ServerFileEntry>> dirs = client_.list_dir("r1", "");
  ASSERT_TRUE(dirs.ok()) << dirs.error().text();
  std::vector<std::string> paths;
  for (const ServerFileEntry& e : *dirs) paths.push_back(e.path);
  // Sorting happens after both pages are joined, so alpha from the second page comes before beta
  // from the first. Alpha and alpha are equal in lower case, and both are kept. The accented names
  // start with a byte above that of "z", so they come last.
  EXPECT_EQ(paths, (std::vector<std::string>{"Alpha", "alpha", "beta", "zeta", "\u00c9COLE", "\u00c9mile"}));
  // Index 1 is the lower-case alpha, the one entry scripted with a version, so the names were not
  // swapped and the version survived the sort.
  EXPECT_EQ((*dirs)[1].version, "v9");
  const auto lists = peer_.requests_of(SyncRoute::List);
  ASSERT_EQ(lists.size(), 2u);
  // The cursor "n 1" comes from the first page and is form-encoded like the other values, with a
  // plus for its space.
  EXPECT_EQ(lists[1].target, "/api/v1/sync/list?root_id=r1&path=&recursive=false&limit=1000&after=n+1");
}

TEST_F(SyncPeerTest, AFailingPageFailsTheWholeListing) {
  // The first page is good and has a folder in it. It must not be returned when the second page
  // fails, or a caller would take a partial listing for the whole folder.
  peer_.script(SyncRoute::List, 200, R"({"rootId":"r1","entries":[{"path":"a","kind":"folder","size":0}],"next":"n","headSeq":1})");
  peer_.script(SyncRoute::List, 404, "");
  Result<std::vector<ServerFileEntry>> dirs = client_.list_dir("r1", "");
  ASSERT_FALSE(dirs.ok());
  EXPECT_EQ(sync_error_kind(dirs.error()), K::NotFound);
  EXPECT_EQ(dirs.error().text(), "not found");
}

TEST_F(SyncPeerTest, UsageComesFromOnePageOfOne) {
  peer_.set_usage(R"({"used":5})", false);
  Result<std::optional<ServerUsage>> u = client_.fetch_usage("r1", "");
  ASSERT_TRUE(u.ok()) << u.error().text();
  // Fields missing from the usage object become nullopt, not 0, so an unknown limit is not read as
  // no room.
  EXPECT_EQ(*u, (ServerUsage{5, std::nullopt, std::nullopt}));
  EXPECT_EQ(peer_.requests().back().target, "/api/v1/sync/list?root_id=r1&path=&recursive=false&limit=1");
  // A usage of null and a reply with no usage at all both give a successful nullopt: the server
  // has nothing to tell, which is no failure.
  peer_.set_usage("null", false);
  EXPECT_EQ(*client_.fetch_usage("r1", ""), std::nullopt);
  peer_.set_usage("", false);
  EXPECT_EQ(*client_.fetch_usage("r1", ""), std::nullopt);
}

TEST_F(SyncPeerTest, TheFeedCarriesOtherDevicesChanges) {
  // These three calls take the numbers 1, 2 and 3. The third has an empty device and a path
  // outside docs.
  peer_.write_file("dev-b", "r1", "docs/a.txt", "abc");
  peer_.remove_path("dev-a", "r1", "docs/a.txt");
  peer_.add_change("", "r1", "elsewhere", "renamed");
  peer_.set_min_seq(1);
  Result<ChangesPage> page = client_.get_changes("r1", "docs", 0);
  ASSERT_TRUE(page.ok()) << page.error().text();
  ASSERT_EQ(page->changes.size(), 2u);
  EXPECT_EQ(page->changes[0].seq, 1);
  EXPECT_EQ(page->changes[0].actor_device_id, "dev-b");
  EXPECT_EQ(page->changes[0].size, 3);
  EXPECT_EQ(page->changes[1].event_kind, "deleted");
  // The head counts changes the path filter left out: two changes are returned, but the head is 3.
  // A caller can therefore move on past changes that do not concern its folder.
  EXPECT_EQ(page->head_seq, 3);
  EXPECT_EQ(page->min_seq, 1);
  EXPECT_FALSE(page->reset_required);
  Result<ChangesPage> later = client_.get_changes("r1", "", 2);
  ASSERT_TRUE(later.ok());
  ASSERT_EQ(later->changes.size(), 1u);
  // The change made with an empty device arrives without an actor. Since is exclusive, so 2
  // returns change 3 alone.
  EXPECT_EQ(later->changes[0].actor_device_id, std::nullopt);
  peer_.set_reset_required(true);
  EXPECT_TRUE(client_.get_changes("r1", "", 3)->reset_required);
}

TEST_F(SyncPeerTest, OperationsAndTheirRefusals) {
  write("doc.txt", "x");
  std::filesystem::create_directories(root_ / "folder");
  // The last two arguments are the guards, a version and a feed position. Left out, they are sent
  // as null, which asks for the operation without a condition.
  const auto op = [&](std::string word, std::string path, std::optional<std::string> version = std::nullopt,
                      std::optional<int64_t> since = std::nullopt) {
    return client_.post_op({std::move(word), "r1", std::move(path), std::nullopt, std::move(version), since});
  };
  Result<int64_t> bad_version = op("delete", "doc.txt", "v7");
  ASSERT_FALSE(bad_version.ok());
  EXPECT_EQ(sync_error_kind(bad_version.error()), K::Conflict);
  EXPECT_EQ(bad_version.error().text(), "The item changed on the server.");
  // The refused delete above left the file in place and took no number, so the accepted one is
  // change 1.
  EXPECT_EQ(*op("delete", "doc.txt", "v1"), 1);
  EXPECT_FALSE(std::filesystem::exists(root_ / "doc.txt"));
  peer_.write_file("dev-b", "r1", "folder/new.txt", "n");
  // The file added inside is change 2, later than the position 1 given here, so a change below the
  // folder is enough for a conflict. With 2 the delete passes and becomes change 3.
  Result<int64_t> changed = op("delete", "folder", std::nullopt, 1);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(sync_error_kind(changed.error()), K::Conflict);
  EXPECT_EQ(*op("delete", "folder", std::nullopt, -1 + 3), 3);
  Result<int64_t> gone = op("delete", "folder");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(sync_error_kind(gone.error()), K::NotFound);
  EXPECT_NE(peer_.requests().back().body.find(R"("ifUnchangedSince":null)"), std::string::npos);
  // The item does not exist, so the call fails and error() may be read; its value is not needed.
  // The request body is what counts: -1 must go out as a number and not be turned into null.
  op("delete", "x", std::nullopt, -1).error();
  EXPECT_NE(peer_.requests().back().body.find(R"("ifUnchangedSince":-1)"), std::string::npos);

  // The peer's folder takes no path that leaves it.
  for (const std::string& bad : std::vector<std::string>{"../x", "/x", "a\\b", std::string("a\0b", 3), "a/../../x"}) {
    // The paths climb out, are absolute, or hold a backslash or a NUL. The NUL one is built with
    // its length, because a plain C string would end after "a". In "a/../../x" the first pair of
    // dots returns to the root and the second leaves it.
    Result<int64_t> refused = op("mkdir", bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().text(), "HTTP 400: The path is not one a root can hold.");
  }
  // One level above the root is where "../x" would have landed.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));

  // A 2xx status means the operation was done, so an unreadable reply must not turn it into a
  // failure: a missing, non-numeric or unparsable headSeq gives 0. A negative number is passed on
  // unchanged.
  const struct {
    int status;
    std::string body;
    int64_t seq;
  } replies[] = {{200, R"({"headSeq":42})", 42}, {200, R"({"headSeq":"42"})", 0}, {200, "", 0},
                 {200, R"({"headSeq":-3})", -3}, {201, "not json", 0}};
  for (const auto& r : replies) {
    peer_.script(SyncRoute::Op, r.status, r.body);
    Result<int64_t> seq = op("mkdir", "made");
    ASSERT_TRUE(seq.ok()) << r.body << ": " << seq.error().text();
    EXPECT_EQ(*seq, r.seq) << r.body;
  }
}

TEST_F(SyncPeerTest, ReportSucceedsOnAnyTwoHundred) {
  peer_.script(SyncRoute::Report, 204, "");
  EXPECT_TRUE(client_.post_report({}).ok());
  // The text is not JSON, so a client that tried to parse it would report a failure for a report
  // the server had accepted.
  peer_.script(SyncRoute::Report, 200, "whatever, not read");
  EXPECT_TRUE(client_.post_report({}).ok());
  peer_.script(SyncRoute::Report, 500, "");
  Status failed = client_.post_report({});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(sync_error_kind(failed.error()), K::Other);
  EXPECT_EQ(failed.error().text(), "HTTP 500: ");
}

TEST_F(SyncPeerTest, TokenRefusalsGiveTheirKindsWithoutTheToken) {
  // The copy keeps the token of this moment. Issuing another one for the same device then makes it
  // a replaced token, while the device itself stays valid.
  const SyncClient stale = client_;
  peer_.issue_token("dev-a");
  Result<ServerListPage> replaced = stale.list_tree_page("r1", "", std::nullopt);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(sync_error_kind(replaced.error()), K::TokenReplaced);
  // A new token is needed here, because a replaced one would give TokenReplaced instead of showing
  // the expiry.
  const std::string fresh = peer_.issue_token("dev-a");
  peer_.expire_device("dev-a");
  const SyncClient expired = *SyncClient::make(peer_.origin(), fresh, user_agent_text());
  EXPECT_EQ(sync_error_kind(expired.get_changes("r1", "", 0).error()), K::Expired);
  // The same client and token are used again, so the change from Expired to Revoked comes from the
  // device's state alone.
  peer_.revoke_device("dev-a");
  Result<int64_t> revoked = expired.post_op({"mkdir", "r1", "x", {}, {}, {}});
  ASSERT_FALSE(revoked.ok());
  EXPECT_EQ(sync_error_kind(revoked.error()), K::Revoked);
  // The token has a recognisable word in it, so the searches below notice if a failure quotes it
  // in its text or its debug form.
  const SyncClient unknown = *SyncClient::make(peer_.origin(), "tok-marker-never-issued", user_agent_text());
  Status other = unknown.post_report({});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(sync_error_kind(other.error()), K::Other);
  for (const Error* e : {&replaced.error(), &other.error()}) {
    EXPECT_EQ(e->text().find("secret"), std::string::npos) << e->text();
    EXPECT_EQ(e->text().find("marker"), std::string::npos) << e->text();
    EXPECT_EQ(e->debug().find("marker"), std::string::npos) << e->debug();
  }
  EXPECT_EQ(peer_.requests().back().token_index, -2);
}

TEST_F(SyncPeerTest, ARefusedPortLeavesEveryEngineCallUnreachable) {
  auto [held, port] = test::refusing_port();
  const SyncClient c = *SyncClient::make("http://127.0.0.1:" + std::to_string(port), "t", user_agent_text());
  std::vector<Error> failures;
  // error() is read directly, which relies on each of these calls failing.
  failures.push_back(c.list_tree_page("r1", "", std::nullopt).error());
  failures.push_back(c.get_changes("r1", "", 0).error());
  failures.push_back(c.post_op({"mkdir", "r1", "a", {}, {}, {}}).error());
  failures.push_back(c.post_report({}).error());
  for (const Error& e : failures) {
    EXPECT_EQ(sync_error_kind(e), K::Unreachable) << e.text();
    // The kind alone does not tell a refusal from a timeout, so the transport's error has to stay
    // attached as the cause.
    ASSERT_NE(e.find<SyncError>()->cause(), nullptr);
  }
}

TEST_F(SyncPeerTest, AnOriginWithAUserPartReachesNoOne) {
  // In a URL, what stands before the @ is user information and the host comes after it. A reader
  // that stopped at the port would connect to the test peer, so an empty request log shows that
  // this did not happen.
  const std::string origin = "http://127.0.0.1:" + std::to_string(peer_.https().port()) + "@sync.example.com";
  const SyncClient c = *SyncClient::make(origin, token_, user_agent_text());
  Result<ServerListPage> p = c.list_tree_page("r1", "", std::nullopt);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(sync_error_kind(p.error()), K::Unreachable);
  EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(SyncPeerTest, AFeedHeldPastItsLimitIsUnreachableWithATimeout) {
  // Stays in place for the whole test: it shortens the wait for the held feed and also records the
  // limits of the three calls that follow.
  SeamScope seam(1);
  peer_.gate(SyncRoute::Changes).close();
  Result<ChangesPage> held = client_.get_changes("r1", "", 0);
  // Opened before the checks, so that a failing ASSERT does not leave the request held when the
  // peer is torn down.
  peer_.gate(SyncRoute::Changes).open();
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(sync_error_kind(held.error()), K::Unreachable);
  ASSERT_NE(held.error().find<SyncError>()->cause(), nullptr);
  EXPECT_TRUE(held.error().find<SyncError>()->cause()->holds<HttpTimeout>()) << held.error().text();
  ASSERT_TRUE(client_.list_tree_page("r1", "", std::nullopt).ok());
  ASSERT_TRUE(client_.post_op({"mkdir", "r1", "a", {}, {}, {}}).ok());
  ASSERT_TRUE(client_.post_report({}).ok());
  const auto seen = seam.seen();
  ASSERT_EQ(seen.size(), 4u);
  // The recorded values are from before the seam put in its one second: the feed call asks for 15
  // seconds, and the listing, the operation and the report for 60.
  EXPECT_EQ(seen[0].second, 15u);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(seen[i].second, 60u) << seen[i].first;
}

TEST_F(SyncPeerTest, ClientsOfOneIdentityShareOneHttpsClientUntilTrustChanges) {
  // A user agent that the other tests here do not use gives this test its own shared client. The
  // trailing slash on the second origin must not count as a different server.
  const SyncClient a = *SyncClient::make(peer_.origin(), token_, "Tarlume-Share-Test/1");
  const SyncClient b = *SyncClient::make(peer_.origin() + "/", token_, "Tarlume-Share-Test/1");
  // Read after both clients are made, so the one build expected belongs to the first request and
  // the second request reuses it.
  const uint64_t before = shared_server_client_builds();
  ASSERT_TRUE(a.get_changes("r1", "", 0).ok());
  ASSERT_TRUE(b.get_changes("r1", "", 0).ok());
  EXPECT_EQ(shared_server_client_builds(), before + 1);
  // Setting the certificates, even to an empty list, makes the shared client outdated. b is not
  // made again: it has to pick up the new one at its next call.
  set_trusted_certificates({});
  ASSERT_TRUE(b.get_changes("r1", "", 0).ok());
  EXPECT_EQ(shared_server_client_builds(), before + 2);
}

// A row per answer the peer can be made to give: the call's failure (kind and the text
// it holds) or, for what the client carries as given, success.
TEST_F(SyncPeerTest, BadInputRows) {
  write("f.txt", "f");
  // A row uses either a fault of the peer or a scripted status and body. The route says which call
  // is made, and an empty kind means that the call has to succeed.
  struct Row {
    std::string name;
    std::optional<SyncFault> fault;
    std::optional<int> status;  // a scripted answer instead
    std::string body;
    SyncRoute route;
    std::optional<K> kind;  // none: succeeds
    std::string text;       // held by the failure's text
  };
  const Row rows[] = {
      {"5xx json", {}, 503, R"({"error":{"code":"busy","message":"Try later."}})", SyncRoute::List, K::Other,
       "HTTP 503: Try later."},
      {"5xx plain", {}, 502, "Bad Gateway", SyncRoute::Changes, K::Other, "HTTP 502: Bad Gateway"},
      {"5xx empty", {}, 500, "", SyncRoute::List, K::Other, "HTTP 500: "},
      {"401 revoked", {}, 401, R"({"error":{"code":"sync_revoked","message":"gone"}})", SyncRoute::Changes,
       K::Revoked, "gone"},
      {"401 replaced", {}, 401, R"({"error":{"code":"sync_token_replaced","message":"new"}})", SyncRoute::List,
       K::TokenReplaced, "new"},
      {"401 expired", {}, 401, R"({"error":{"code":"sync_expired","message":"old"}})", SyncRoute::List, K::Expired,
       "old"},
      {"401 no room", {}, 401, R"({"error":{"code":"no_room","message":"full"}})", SyncRoute::List, K::QuotaFull,
       "full"},
      {"401 other", {}, 401, R"({"error":{"code":"nope","message":"m"}})", SyncRoute::List, K::Other, "HTTP 401: m"},
      {"200 empty", {}, 200, "", SyncRoute::List, K::Other, "EOF while parsing a value at line 1 column 0"},
      {"200 html", {}, 200, "<html>", SyncRoute::Changes, K::Other, "expected value at line 1 column 1"},
      {"cut list", SyncFault::CutMidJson, {}, "", SyncRoute::List, K::Other, "EOF while parsing"},
      {"cut feed", SyncFault::CutMidJson, {}, "", SyncRoute::Changes, K::Other, "EOF while parsing"},
      {"head below since", SyncFault::HeadBelowSince, {}, "", SyncRoute::Changes, {}, ""},
      {"repeated seq", SyncFault::RepeatedSeq, {}, "", SyncRoute::Changes, {}, ""},
      {"duplicate list", SyncFault::DuplicateKey, {}, "", SyncRoute::List, K::Other, "duplicate field `headSeq`"},
      {"duplicate feed", SyncFault::DuplicateKey, {}, "", SyncRoute::Changes, K::Other, "duplicate field `headSeq`"},
      {"trailing list", SyncFault::TrailingText, {}, "", SyncRoute::List, K::Other, "trailing characters at line 1"},
      {"trailing feed", SyncFault::TrailingText, {}, "", SyncRoute::Changes, K::Other, "trailing characters at line 1"},
      {"range list", SyncFault::NumberOutOfRange, {}, "", SyncRoute::List, K::Other, "expected u64 at line 1"},
      {"range feed", SyncFault::NumberOutOfRange, {}, "", SyncRoute::Changes, K::Other, "expected i64 at line 1"},
      {"dot dot", SyncFault::PathDotDot, {}, "", SyncRoute::List, {}, ""},
      {"leading slash", SyncFault::PathLeadingSlash, {}, "", SyncRoute::List, {}, ""},
      {"backslash", SyncFault::PathBackslash, {}, "", SyncRoute::List, {}, ""},
      {"nul", SyncFault::PathNul, {}, "", SyncRoute::List, {}, ""},
      {"outside", SyncFault::PathOutside, {}, "", SyncRoute::List, {}, ""},
      {"huge body", SyncFault::HugeBody, {}, "", SyncRoute::List, K::Other,
       "the reply's body is larger than 268435456 bytes"},
      {"huge refusal", SyncFault::HugeRefusal, {}, "", SyncRoute::List, K::Other, "HTTP 500: xxxx"},
  };
  // Gives the feed a change with number 1 and leaves f.txt in the listing, so the faults have
  // something to alter.
  peer_.write_file("dev-b", "r1", "f.txt", "g");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fault stays on until it is turned off, while a scripted reply is used up by the row's one
    // call. That is why only the fault has to be undone below.
    if (r.fault) peer_.set_fault(*r.fault);
    if (r.status) peer_.script(r.route, *r.status, r.body);
    std::optional<Error> failure;
    if (r.route == SyncRoute::List) {
      Result<ServerListPage> p = client_.list_tree_page("r1", "", std::nullopt);
      // The error is copied out because p ends with this block and the checks come after it.
      if (!p.ok()) failure = p.error();
      // The odd entry and f.txt, carried as given.
      if (p.ok() && r.fault) {
        EXPECT_EQ(p->entries.size(), 2u);
      }
    } else {
      Result<ChangesPage> p = client_.get_changes("r1", "", 1);
      if (!p.ok()) failure = p.error();
      if (p.ok() && r.fault == SyncFault::HeadBelowSince) {
        // The call asks for changes since 1 and the fault answers with a head one lower, 0. The
        // client passes it on without correcting it.
        EXPECT_EQ(p->head_seq, 0);
      }
    }
    // Turned off before any check that may leave the loop or the test, so the next row does not
    // meet two faults.
    if (r.fault) peer_.set_fault(*r.fault, false);
    if (!r.kind) {
      EXPECT_FALSE(failure) << failure->text();
      continue;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(sync_error_kind(*failure), r.kind) << failure->text();
    EXPECT_NE(failure->text().find(r.text), std::string::npos) << failure->text();
    // The huge refusal is the reason for this bound: the server's text is quoted in the failure,
    // but just up to a limited length.
    EXPECT_LE(failure->text().size(), 1024u);
  }
}

TEST_F(SyncPeerTest, TheFeedsOddAnswersAreCarriedForThePassToJudge) {
  peer_.write_file("dev-b", "r1", "a", "1");
  peer_.write_file("dev-b", "r1", "b", "2");
  peer_.set_fault(SyncFault::RepeatedSeq);
  Result<ChangesPage> repeated = client_.get_changes("r1", "", 0);
  ASSERT_TRUE(repeated.ok());
  // Two writes give two changes, and the fault sends the last one twice. The client does not drop
  // the copy.
  ASSERT_EQ(repeated->changes.size(), 3u);
  EXPECT_EQ(repeated->changes[1], repeated->changes[2]);
  peer_.set_fault(SyncFault::RepeatedSeq, false);
  peer_.set_fault(SyncFault::HeadBelowSince);
  // The head is one below the 5 asked for, and has nothing to do with the two changes really made.
  // Getting 4 back shows that the client does not raise it to since.
  EXPECT_EQ(client_.get_changes("r1", "", 5)->head_seq, 4);
}

TEST_F(SyncPeerTest, ARepeatedCursorEndsTheListing) {
  peer_.set_fault(SyncFault::RepeatedCursor);
  Result<std::vector<ServerFileEntry>> dirs = client_.list_dir("r1", "");
  ASSERT_FALSE(dirs.ok());
  EXPECT_EQ(sync_error_kind(dirs.error()), K::Other);
  EXPECT_EQ(dirs.error().text(), "the server repeated its listing cursor");
  // The second reply repeats the cursor of the first, and that is where the listing stops. Going
  // on would ask for the same page without end, and returning what was read would pass off a
  // partial listing as complete.
  EXPECT_EQ(peer_.requests_of(SyncRoute::List).size(), 2u);
}

TEST_F(SyncPeerTest, AListingThatChangesBetweenPagesIsTakenPageByPage) {
  for (int i = 0; i < 3; ++i) std::filesystem::create_directories(root_ / ("d" + std::to_string(i)));
  peer_.set_fault(SyncFault::ListingShifts);
  // With two entries a page, d0 and d1 are taken here, so the added file can show up on the second
  // page without moving them.
  Result<ServerListPage> first = client_.list_page("r1", "", false, std::nullopt, 2);
  ASSERT_TRUE(first.ok());
  Result<ServerListPage> second = client_.list_page("r1", "", false, first->next, 2);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->entries.size(), 2u);  // d2 and the file that appeared after the first page
  EXPECT_EQ(second->entries[1].path, "shift-0");
}

TEST_F(SyncPeerTest, ThePeerTakesItsControlsAsJson) {
  // This client has no token, so the controls work without a device.
  const ServerClient http = *ServerClient::make(peer_.origin(), user_agent_text());
  const auto control = [&](const std::string& body) {
    HttpRequest r;
    r.method = "POST";
    r.target = "/test/sync/control";
    r.body = body;
    Result<HttpReply> reply = http.send(r, 1 << 20);
    EXPECT_TRUE(reply.ok());
    return std::make_pair(reply->status, reply->body);
  };
  // The change made through the control takes number 1 in the same feed that the sync client reads
  // below.
  EXPECT_EQ(control(R"({"action":"write","device":"dev-b","root":"r1","path":"n/a.txt","content":"abc"})"),
            std::make_pair(uint16_t{200}, std::string(R"({"seq":1})")));
  Result<ChangesPage> feed = client_.get_changes("r1", "", 0);
  ASSERT_TRUE(feed.ok());
  ASSERT_EQ(feed->changes.size(), 1u);
  EXPECT_EQ(feed->changes[0].actor_device_id, "dev-b");
  EXPECT_EQ(control(R"({"action":"script","route":"changes","status":503,"body":"busy"})").first, 200);
  EXPECT_EQ(client_.get_changes("r1", "", 0).error().text(), "HTTP 503: busy");
  // A fault set this way lasts until the control with "on":false, while the scripted 503 above was
  // used up by one call.
  EXPECT_EQ(control(R"({"action":"fault","fault":"trailing-text"})").first, 200);
  EXPECT_NE(client_.list_tree_page("r1", "", std::nullopt).error().text().find("trailing characters"),
            std::string::npos);
  EXPECT_EQ(control(R"({"action":"fault","fault":"trailing-text","on":false})").first, 200);
  EXPECT_TRUE(client_.list_tree_page("r1", "", std::nullopt).ok());
  // The token has a part the test cannot know in advance, so just its beginning is compared.
  const std::string token = control(R"({"action":"device","device":"dev-c"})").second;
  EXPECT_TRUE(token.starts_with(R"({"token":"tok-dev-c-)")) << token;
  EXPECT_EQ(control(R"({"action":"revoke","device":"dev-a"})").first, 200);
  EXPECT_EQ(sync_error_kind(client_.get_changes("r1", "", 0).error()), K::Revoked);
  for (const char* bad : {"[]", R"({"action":"fly"})", R"({"action":"write","device":"d","root":"r1","path":"../x"})",
                          R"({"action":"fault","fault":"nope"})", R"({"action":"script","route":"list"})"}) {
    // The refused bodies are no object, an unknown action, a path that leaves the root, an unknown
    // fault, and a script without a status.
    EXPECT_EQ(control(bad).first, 400) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
}

// The token is renewed k -> k+1 while 16 threads call: a request never carries a token
// older than the last renewal that had finished before the request began.
TEST_F(SyncPeerTest, RenewalsReachEveryThreadInOrder) {
  constexpr int kThreads = 16;
  constexpr int kCalls = 200;
  constexpr int kRenewals = 50;
  // The index of a token is its generation: 0 is the one from SetUp and k is "renewal-k".
  // Comparing positions in this list is how an old token is recognised.
  std::vector<std::string> tokens{token_};
  for (int k = 1; k <= kRenewals; ++k) tokens.push_back("renewal-" + std::to_string(k));
  std::atomic<int> finished{0};
  // What each worker's last request carried, by the worker's slot (a plain number per
  // thread, so that nothing thread-local needs destroying).
  static thread_local int slot = -1;
  std::vector<std::string> sent_by(kThreads);
  // The hook has to run on the thread that makes the call, since it finds the worker through the
  // thread-local slot. Each worker writes its own string, and the vector is not resized, so no
  // lock is needed.
  set_sync_request_seam([&sent_by](HttpRequest& r) {
    for (const HttpHeader& h : r.headers) {
      if (h.name == "Authorization" && slot >= 0) sent_by[static_cast<size_t>(slot)] = h.value;
    }
  });
  std::atomic<int> stale{0};
  std::atomic<int> bad{0};
  std::atomic<int> calls{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      slot = t;
      const std::string& sent = sent_by[static_cast<size_t>(t)];
      // Each client is made with the first token and not told of the renewals. A newer one can
      // reach its requests only through remember_renewed_token.
      const SyncClient c = *SyncClient::make(peer_.origin(), token_, user_agent_text());
      for (int i = 0; i < kCalls; ++i) {
        // Read before the call starts. Renewals that finish during the call are not required of
        // it, so the bound has to be taken first.
        const int before = finished.load();
        (void)c.get_changes("r1", "", 0);
        // The first 7 characters are "Bearer " and the rest is the token. The call's own result is
        // ignored, because the peer never issued the renewed tokens; what counts is the header
        // that was sent.
        const auto at = std::find(tokens.begin(), tokens.end(), sent.substr(7));
        if (!sent.starts_with("Bearer ") || at == tokens.end()) {
          bad.fetch_add(1);
        } else if (at - tokens.begin() < before) {
          // With before at 3, a token of index 2 is stale, while 3 is right and 4 is right too, as
          // a renewal may land between the reading and the request.
          stale.fetch_add(1);
        }
        calls.fetch_add(1);
      }
      // Lets the renewing loop stop waiting once the workers are finished and the call count can
      // no longer grow.
      done.fetch_add(1);
    });
  }
  // Renewals spread over the calls: the next one waits for its share of them.
  for (int k = 1; k <= kRenewals; ++k) {
    while (calls.load() < k * (kThreads * kCalls / (kRenewals + 1)) && done.load() < kThreads) std::this_thread::yield();
    // A share is 3200 / 51 = 62 calls, so renewal 1 waits for 62 of them and renewal 50 for 3100,
    // which leaves calls to be made after the last one.
    remember_renewed_token(tokens[static_cast<size_t>(k) - 1], tokens[static_cast<size_t>(k)]);
    // Stored only after the renewal has returned. The other way round, a worker could read k while
    // the old token was still the current one and count a correct request as stale.
    finished.store(k);
  }
  // The workers are joined before the hook is cleared and before sent_by goes away, because the
  // hook writes into it by reference.
  for (std::thread& t : threads) t.join();
  set_sync_request_seam(nullptr);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(stale.load(), 0);
  // 16 threads with 200 calls each make 3200 requests, so the counts above were not 0 merely
  // because calls had failed before reaching the peer.
  EXPECT_GE(peer_.requests().size(), size_t{kThreads * kCalls});
}

}  // namespace
}  // namespace tarlume
