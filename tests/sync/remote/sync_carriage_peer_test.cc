// upload_file and download_file against the sync test peer over plain http on loopback:
// the landed HTTPS ticket transfers under them, b3sum as the oracle, the carrier rule
// with a recording carrier, the stopped upload's one DELETE, the failures' kinds, the
// shared client counted, the opened descriptor against a swapped link, and a marker
// secret that no failure text or log keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/trace.h"
#include "base/unique_fd.h"
#include "sync/remote/client_cache.h"
#include "sync/remote/sync_client.h"
#include "sync/remote/sync_ticket.h"
#include "tests/peer/sync_peer.h"
#include "tests/support/files.h"
#include "tests/support/https_peer_fixture.h"
#include "tests/support/scratch.h"
#include "tests/support/self_spawn.h"
#include "version/client_identity.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using testpeer::SyncPeer;
using testpeer::SyncRoute;
using K = SyncErrorKind;

// Records what it was handed and answers as told.
class RecordingCarrier final : public SyncCarrier {
 public:
  // The fields are owned copies, because the carrier is handed string views that need not outlive
  // the call. An upload has no expected size and records 0.
  struct Call {
    std::string direction;
    std::string origin;
    std::string ticket;
    fs::path path;
    uint64_t expected = 0;
  };
  Result<std::optional<std::string>> carry_upload(std::string_view origin, std::string_view ticket,
                                                  const fs::path& local, const SyncTransfer&) override {
    const std::lock_guard lock(mu_);
    calls_.push_back({"upload", std::string(origin), std::string(ticket), local, 0});
    // This text is no real checksum. A caller that gets it back knows the carrier's answer was
    // passed through unchanged.
    return std::optional<std::string>("carried");
  }
  Result<bool> carry_download(std::string_view origin, std::string_view ticket, const fs::path& destination,
                              uint64_t expected, const SyncTransfer&) override {
    const std::lock_guard lock(mu_);
    calls_.push_back({"download", std::string(origin), std::string(ticket), destination, expected});
    return true;
  }
  // Returns a copy made under the lock, so a test can index the calls while the carrier is still
  // in use.
  std::vector<Call> calls() const {
    const std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// Sees every sync request; shortens their limit when asked.
class LimitSeam {
 public:
  explicit LimitSeam(uint32_t limit) {
    // The seam is one hook for the whole process. The limit is captured by value, so the hook does
    // not depend on this object's address.
    set_sync_request_seam([limit](HttpRequest& r) { r.time_limit_s = limit; });
  }
  // Clearing the hook here, also when an ASSERT leaves the scope early, keeps the short limit out
  // of the tests that follow.
  ~LimitSeam() { set_sync_request_seam(nullptr); }
};

class SyncCarriageTest : public ::testing::Test {
 protected:
  // The device has to be added before the client is made, since the client is built with the token
  // the peer issues for it.
  void SetUp() override {
    peer_.add_root("r1", root_);
    fs::create_directories(local_);
    token_ = peer_.add_device("dev-a");
    client_ = *SyncClient::make(peer_.origin(), token_, user_agent_text());
  }
  fs::path write_local(const std::string& name, const std::string& content) {
    std::ofstream(local_ / name, std::ios::binary) << content;
    return local_ / name;
  }
  // The sized file, sparse: its bytes are never read when the carrier takes it.
  fs::path sized_local(const std::string& name, uint64_t size) {
    const fs::path p = local_ / name;
    { std::ofstream(p, std::ios::binary); }
    // The stream in the braces above has already closed and left an empty file; resizing then sets
    // the length without writing any content.
    fs::resize_file(p, size);
    return p;
  }
  // The ticket request bodies the peer got, parsed.
  std::vector<json::Value> ticket_bodies() const {
    std::vector<json::Value> out;
    // The parse result is dereferenced without a check, so this helper is for requests whose
    // bodies are JSON.
    for (const auto& r : peer_.requests_of(SyncRoute::Ticket)) out.push_back(*json::parse(r.body));
    return out;
  }
  // Reads one page from the root and does not follow a cursor. A failed listing and an absent path
  // both give nullopt, so callers assert has_value before they use the entry.
  std::optional<ServerFileEntry> listed(const std::string& path) const {
    Result<ServerListPage> page = client_.list_tree_page("r1", "", std::nullopt);
    if (!page.ok()) return std::nullopt;
    for (const ServerFileEntry& e : page->entries) {
      if (e.path == path) return e;
    }
    return std::nullopt;
  }

  // Declared first because root_ and local_ are initialised from it, and members are built in
  // declaration order. It is also destroyed last, after the peer and the client that work in its
  // folders.
  test::ScratchDir dir_;
  fs::path root_ = dir_ / "root";
  fs::path local_ = dir_ / "local";
  SyncPeer peer_;
  std::string token_;
  SyncClient client_;
};

struct SizeCase {
  const char* name;
  uint64_t size;
};

// Deriving from the plain fixture as well as WithParamInterface lets the sized test use the same
// peer and helpers as the TEST_F cases.
class SyncCarriageSizeTest : public SyncCarriageTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SyncCarriageSizeTest, AFileGoesUpAndComesBackWhole) {
  const fs::path up = local_ / "up.bin";
  ASSERT_TRUE(test::write_random_file(up, GetParam().size, 7));
  const SyncTransfer transfer;
  std::atomic<uint64_t> reported{0};
  SyncTransfer counted = transfer;
  counted.throttle_progress = std::make_shared<const std::function<void(uint64_t)>>(
      [&reported](uint64_t v) { reported.store(v, std::memory_order_relaxed); });
  Result<std::optional<std::string>> sent = client_.upload_file("r1", "dir/up.bin", {}, up, counted);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  ASSERT_TRUE(sent->has_value());
  const std::optional<std::string> oracle = test::b3sum_file(up);
  ASSERT_TRUE(oracle.has_value());
  // Two layers are unwrapped: the Result says that the upload did not fail, the optional that it
  // was not stopped. The sum the client returns is compared with that of the b3sum tool over the
  // local file, and then over the file that landed in the root.
  EXPECT_EQ(**sent, *oracle);
  EXPECT_EQ(test::b3sum_file(root_ / "dir/up.bin"), oracle);
  EXPECT_EQ(reported.load(), GetParam().size);

  const std::optional<ServerFileEntry> entry = listed("dir/up.bin");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->version, "v2");  // the upload made a new version
  EXPECT_EQ(entry->blake3, *oracle);

  const fs::path down = local_ / "down.bin";
  // The listed entry is passed on because its version becomes the ticket's ifMatchVersion, which
  // is checked below as v2.
  Result<bool> got = client_.download_file("r1", "dir/up.bin", *entry, down, transfer);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(*got);
  EXPECT_EQ(test::b3sum_file(down), oracle);

  const std::vector<json::Value> bodies = ticket_bodies();
  // One ticket is asked for per transfer, the upload's first. The upload had an empty
  // precondition, so its ifMatchVersion is an explicit null, while its sizeHint is the length of
  // the local file.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].find("sizeHint")->as_u64(), GetParam().size);
  EXPECT_TRUE(bodies[0].find("ifMatchVersion")->is_null());
  EXPECT_EQ(*bodies[1].find("direction")->as_string(), "download");
  EXPECT_EQ(*bodies[1].find("ifMatchVersion")->as_string(), "v2");
  EXPECT_EQ(bodies[1].find("ifNotExists")->as_bool(), false);
  EXPECT_EQ(peer_.ticket_state().entries_for("/done").size(), 2u);  // the upload's, the download's
}

// The larger case is 100 << 20 = 104,857,600 bytes, written as a 64-bit shift. The lambda's names
// become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sizes, SyncCarriageSizeTest,
                         ::testing::Values(SizeCase{"Small", 5'000}, SizeCase{"HundredMebibytes", uint64_t{100} << 20}),
                         [](const ::testing::TestParamInfo<SizeCase>& p) { return std::string(p.param.name); });

TEST_F(SyncCarriageTest, TheCarrierTakesOnlyFastFilesOfSixtyFourMebibytesOrMore) {
  auto carrier = std::make_shared<RecordingCarrier>();
  client_.carrier = carrier;
  // The carrier needs both a fast ticket reply and enough bytes. Fast stays on for the next three
  // transfers, so that the size alone decides among them.
  peer_.set_ticket_fast(true);
  const fs::path at_edge = sized_local("edge.bin", kCarrierMinBytes);
  const fs::path below = sized_local("below.bin", kCarrierMinBytes - 1);

  Result<std::optional<std::string>> carried = client_.upload_file("r1", "edge.bin", {}, at_edge, {});
  ASSERT_TRUE(carried.ok()) << carried.error().text();
  EXPECT_EQ(*carried, "carried");
  ASSERT_EQ(carrier->calls().size(), 1u);
  // The carrier gets the client's own origin and the local path as given, and no content: opening
  // the file is left to it.
  EXPECT_EQ(carrier->calls()[0].origin, client_.origin);
  EXPECT_EQ(carrier->calls()[0].path, at_edge);
  EXPECT_TRUE(carrier->calls()[0].ticket.starts_with("tarlume://ticket/"));

  // One byte less goes in process: stopped at once, it returns none and cancels its session.
  SyncTransfer stopped;
  // The flag is set before the call, so the in-process path stops without sending the file. That
  // is enough to show which path was taken.
  stopped.stop->store(true);
  Result<std::optional<std::string>> in_process = client_.upload_file("r1", "below.bin", {}, below, stopped);
  ASSERT_TRUE(in_process.ok()) << in_process.error().text();
  // A stopped transfer is a success that holds nullopt, not an error. Callers must tell it apart
  // from a finished one by the optional.
  EXPECT_EQ(*in_process, std::nullopt);
  EXPECT_EQ(carrier->calls().size(), 1u);
  EXPECT_EQ(peer_.ticket_uploads().deletes().size(), 1u);

  // Downloads: the listed size decides, and a reply without "fast" never reaches it.
  write_local("unused", "");
  // The entry claims kCarrierMinBytes although the peer's file is given one byte below. The
  // carrier is still chosen, which shows that the decision rests on the entry and not on the
  // stored file.
  ServerFileEntry big{"big.bin", "file", kCarrierMinBytes, 1'700'000'000, std::nullopt, std::nullopt};
  peer_.write_file("dev-b", "r1", "big.bin", "x");
  Result<bool> down = client_.download_file("r1", "big.bin", big, local_ / "big.bin", {});
  ASSERT_TRUE(down.ok()) << down.error().text();
  ASSERT_EQ(carrier->calls().size(), 2u);
  EXPECT_EQ(carrier->calls()[1].direction, "download");
  // The listed size is handed on as the size to expect, so the carrier learns it without another
  // listing.
  EXPECT_EQ(carrier->calls()[1].expected, kCarrierMinBytes);

  peer_.set_ticket_fast(std::nullopt);
  ServerFileEntry small = big;
  // One byte is what the peer really holds for big.bin, and this time the content is fetched in
  // process. Without a version the ticket request carries a null ifMatchVersion.
  small.size = 1;
  small.version = std::nullopt;
  Result<bool> plain = client_.download_file("r1", "big.bin", small, local_ / "plain.bin", {});
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_TRUE(*plain);
  EXPECT_EQ(carrier->calls().size(), 2u);
  const std::vector<json::Value> bodies = ticket_bodies();
  EXPECT_TRUE(bodies.back().find("ifMatchVersion")->is_null());
  EXPECT_EQ(bodies.back().find("ifNotExists")->as_bool(), false);
}

TEST_F(SyncCarriageTest, AFileThatCannotBeOpenedSendsNoSizeAndNeverReachesTheCarrier) {
  auto carrier = std::make_shared<RecordingCarrier>();
  client_.carrier = carrier;
  peer_.set_ticket_fast(true);
  Result<std::optional<std::string>> r = client_.upload_file("r1", "gone.bin", {}, local_ / "gone.bin", {});
  ASSERT_FALSE(r.ok());
  // The missing local file is reported as Other, not NotFound, which other tests here expect for a
  // 404 from the server. The text names the file so that the user can find it.
  EXPECT_EQ(sync_error_kind(r.error()), K::Other) << r.error().text();
  EXPECT_NE(r.error().text().find("gone.bin"), std::string::npos);
  EXPECT_TRUE(carrier->calls().empty());
  // The ticket is requested even though the file cannot be opened, and sizeHint is then null
  // instead of 0, so an unknown size is not mistaken for an empty file.
  ASSERT_EQ(ticket_bodies().size(), 1u);
  EXPECT_TRUE(ticket_bodies()[0].find("sizeHint")->is_null());
}

TEST_F(SyncCarriageTest, AReplyOfABareTicketTextIsReadAndItsTicketRefused) {
  // The reply is well formed, so the failure comes from reading the ticket text itself. The second
  // reply has no ticket at all and must fail too, whatever its fast flag says.
  peer_.script(SyncRoute::Ticket, 200, R"({"ticket":"t"})");
  Result<std::optional<std::string>> r = client_.upload_file("r1", "a", {}, write_local("a", "x"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(sync_error_kind(r.error()), K::Other);
  EXPECT_NE(r.error().text().find("this does not look like a transfer ticket"), std::string::npos) << r.error().text();
  peer_.script(SyncRoute::Ticket, 200, R"({"fast":true})");
  Result<bool> d = client_.download_file("r1", "a", {"a", "file", 1, {}, {}, {}}, local_ / "d", {});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(sync_error_kind(d.error()), K::Other);
}

TEST_F(SyncCarriageTest, AStoppedUploadSendsOneDeleteOfItsSessionAsOneSegment) {
  // The session id is chosen by the server and goes into the DELETE path. Pasted in raw, "../self"
  // would climb one level and name another resource; with its slash escaped as %2F it stays a
  // single segment.
  peer_.ticket_uploads().set_next_id("../self");
  SyncTransfer stopped;
  stopped.stop->store(true);
  Result<std::optional<std::string>> r = client_.upload_file("r1", "a", {}, write_local("a", "abc"), stopped);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, std::nullopt);
  const std::vector<std::string> deletes = peer_.ticket_uploads().deletes();
  // Exactly one: the stop must release the session, and must not repeat the request.
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0], "/api/v1/transfers/ticket/uploads/..%2Fself");
  // The two paths are what the id would give if the dots were resolved or dropped on the way, so
  // neither may appear in the peer's log.
  for (const auto& e : peer_.ticket_state().log_entries()) {
    EXPECT_NE(e.path, "/api/v1/transfers/ticket/self");
    EXPECT_NE(e.path, "/api/v1/transfers/ticket/uploads/self");
  }
  EXPECT_FALSE(fs::exists(root_ / "a"));

  // A failing DELETE changes nothing.
  peer_.ticket_uploads().set_next_id("%2F");
  // The same stopped transfer is used again, with its flag still set. The percent sign of the id
  // is itself escaped, so "%2F" travels as "%252F" and cannot be decoded into a slash in one step.
  Result<std::optional<std::string>> again = client_.upload_file("r1", "a", {}, local_ / "a", stopped);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(peer_.ticket_uploads().deletes().back(), "/api/v1/transfers/ticket/uploads/%252F");
}

TEST_F(SyncCarriageTest, RefusalsOfTheTicketAndOfTheTransferGiveTheirKinds) {
  // The 507 row has an empty code, so its kind has to come from the status alone. The other rows
  // carry both a status and a code.
  const struct {
    int status;
    const char* code;
    K kind;
  } rows[] = {
      {507, "", K::QuotaFull}, {403, "forbidden", K::Forbidden}, {404, "not_found", K::NotFound},
      {409, "version_mismatch", K::Conflict}, {426, "upgrade_required", K::UpgradeRequired},
  };
  const fs::path file = write_local("f", "content");
  for (const auto& r : rows) {
    // The pieces join into an error object such as {"error":{"code":"forbidden","message":"no"}}.
    const std::string body = std::string(R"({"error":{"code":")") + r.code + R"(","message":"no"}})";
    peer_.script(SyncRoute::Ticket, r.status, body);
    Result<std::optional<std::string>> up = client_.upload_file("r1", "f", {}, file, {});
    ASSERT_FALSE(up.ok()) << r.status;
    EXPECT_EQ(sync_error_kind(up.error()), r.kind) << r.status << " " << up.error().text();
  }
  // The same statuses from the ticket API under the transfer; 426 there is the
  // version mismatch, which is Other.
  const struct {
    int status;
    K kind;
  } transfer_rows[] = {{507, K::QuotaFull}, {403, K::Forbidden}, {404, K::NotFound}, {426, K::Other}};
  for (const auto& r : transfer_rows) {
    // The ticket request succeeds here, and the refusal comes when the upload session is created.
    // The count of 1 is used up by this row's upload, so the next row starts with its own refusal.
    peer_.ticket_uploads().refuse_creates(r.status, 1);
    Result<std::optional<std::string>> up = client_.upload_file("r1", "f", {}, file, {});
    ASSERT_FALSE(up.ok()) << r.status;
    EXPECT_EQ(sync_error_kind(up.error()), r.kind) << r.status << " " << up.error().text();
  }
  peer_.write_file("dev-b", "r1", "s", "served");
  // The download needs its own fault, because it creates no upload session: the ticket is granted
  // and the content request is answered with 507 once.
  testpeer::ContentSwitch sw;
  sw.fault = testpeer::ContentFault::Status;
  sw.status = 507;
  sw.times = 1;
  peer_.ticket_content().set_fault(sw);
  Result<bool> down = client_.download_file("r1", "s", {"s", "file", 6, {}, {}, {}}, local_ / "s", {});
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(sync_error_kind(down.error()), K::QuotaFull) << down.error().text();
}

TEST_F(SyncCarriageTest, AHeldTicketReplyAndAClosedPortAreUnreachable) {
  const fs::path file = write_local("f", "content");
  {
    LimitSeam seam(1);
    // With the gate closed the peer holds its ticket reply, and the client gives up after the one
    // second set by the seam.
    peer_.gate(SyncRoute::Ticket).close();
    Result<std::optional<std::string>> held = client_.upload_file("r1", "f", {}, file, {});
    // Opened before the assertions, because a failing ASSERT returns from the test and would leave
    // the peer holding the request.
    peer_.gate(SyncRoute::Ticket).open();
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(sync_error_kind(held.error()), K::Unreachable) << held.error().text();
  }
  // Both halves of the pair live to the end of the test, so whatever closed holds is not released
  // before the request is made.
  auto [closed, port] = test::refusing_port();
  const SyncClient c = *SyncClient::make("http://127.0.0.1:" + std::to_string(port), "t", user_agent_text());
  Result<bool> down = c.download_file("r1", "f", {"f", "file", 1, {}, {}, {}}, local_ / "d", {});
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(sync_error_kind(down.error()), K::Unreachable);
}

TEST_F(SyncCarriageTest, TwoUploadsAndAListingShareOneClient) {
  // The counter covers the whole process, so the test compares a difference. It is read after
  // SetUp has made client_, and the single build expected falls within the three calls below.
  const uint64_t before = shared_server_client_builds();
  ASSERT_TRUE(client_.list_tree_page("r1", "", std::nullopt).ok());
  ASSERT_TRUE(client_.upload_file("r1", "one", {}, write_local("one", "1"), {}).ok());
  ASSERT_TRUE(client_.upload_file("r1", "two", {}, write_local("two", "22"), {}).ok());
  EXPECT_EQ(shared_server_client_builds() - before, 1u);
  EXPECT_EQ(test::read_text(root_ / "two"), "22");
}

TEST_F(SyncCarriageTest, TheOpenedFileIsSentNeverALinkSwappedInAfter) {
  const fs::path file = write_local("doc", "the checked bytes");
  const fs::path sentinel = write_local("private", "SENTINEL private bytes");
  SyncTransfer transfer;
  // Opened before the swap, with O_NOFOLLOW so that the path could not already be a link. An open
  // descriptor keeps referring to the same file after its name is removed.
  transfer.source = std::make_shared<const UniqueFd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  ASSERT_TRUE(transfer.source->valid());
  fs::remove(file);
  // From here on the path leads to the sentinel. An upload that reopened it by name would send the
  // private text.
  fs::create_symlink(sentinel, file);
  Result<std::optional<std::string>> sent = client_.upload_file("r1", "doc", {}, file, transfer);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_EQ(test::read_text(root_ / "doc"), "the checked bytes");
  // "the checked bytes" is 17 bytes and the sentinel text is 22, so the hint shows that the size
  // too was taken from the descriptor and not from the path.
  EXPECT_EQ(ticket_bodies()[0].find("sizeHint")->as_u64(), 17u);

  // Without an opened file the path is opened without following the link.
  Result<std::optional<std::string>> linked = client_.upload_file("r1", "doc2", {}, file, {});
  ASSERT_FALSE(linked.ok());
  EXPECT_FALSE(fs::exists(root_ / "doc2"));
  EXPECT_TRUE(ticket_bodies()[1].find("sizeHint")->is_null());
}

constexpr const char* kTicketMarker = "MARKERSECRET7f3a9c";

// A child with TARLUME_DEBUG on runs the calls below; its standard error (traces and the
// failure texts it prints) must not hold the marker secret.
TEST(SyncCarriageSecretsTest, NoTraceTextOrLogHoldsTheTicketSecret) {
  test::ScratchDir dir;
  UniqueFd err(::open((dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(err.valid());
  // The child is a fresh process, so TARLUME_DEBUG is in its environment from the start and its
  // standard error goes to the file. The DISABLED_ prefix keeps the test out of ordinary runs.
  const pid_t pid = test::spawn_self({.test = "SyncCarriageSecretsChild.DISABLED_CarriesWithTheMarker",
                                      .env = {"TARLUME_DEBUG=1"}, .err = err.get()});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(test::wait_exit_code(pid), 0);
  const std::string text = test::read_text(dir / "stderr.txt").value_or("");
  // The last line the child prints proves that it ran to the end. Without this check an empty file
  // would pass the search for the marker.
  EXPECT_NE(text.find("child done"), std::string::npos) << text;
  EXPECT_EQ(text.find(kTicketMarker), std::string::npos) << text;
}

TEST(SyncCarriageSecretsChild, DISABLED_CarriesWithTheMarker) {
  // With tracing off the run would prove nothing about traces, so the child fails at once if the
  // variable had no effect.
  ASSERT_TRUE(debug_enabled());
  test::ScratchDir dir;
  SyncPeer peer;
  peer.add_root("r1", dir / "root");
  fs::create_directories(dir / "local");
  const SyncClient client = *SyncClient::make(peer.origin(), peer.add_device("dev-a"), user_agent_text());
  const fs::path file = dir / "local" / "f";
  std::ofstream(file) << "content";
  std::vector<std::string> texts;
  // Both forms of the error are kept, the text and the debug form. They are copied as strings
  // because the Result behind the reference is a temporary.
  const auto keep = [&](const Error& e) {
    texts.push_back(e.text());
    texts.push_back(e.debug());
  };
  // The secret is set anew before each transfer, since it applies to the next ticket the peer
  // makes.
  peer.set_next_ticket_secret(kTicketMarker);
  peer.ticket_uploads().refuse_creates(403, 1);
  keep(client.upload_file("r1", "f", {}, file, {}).error());
  peer.set_next_ticket_secret(kTicketMarker);
  peer.ticket_uploads().refuse_creates(500, 1);
  keep(client.upload_file("r1", "f", {}, file, {}).error());
  peer.set_next_ticket_secret(kTicketMarker);
  ASSERT_TRUE(client.upload_file("r1", "f", {}, file, {}).ok());
  peer.set_next_ticket_secret(kTicketMarker);
  // The stopped upload is included because it sends a DELETE, a request that the finished upload
  // does not need.
  SyncTransfer stopped;
  stopped.stop->store(true);
  ASSERT_TRUE(client.upload_file("r1", "g", {}, file, stopped).ok());
  peer.set_next_ticket_secret(kTicketMarker);
  testpeer::ContentSwitch sw;
  sw.fault = testpeer::ContentFault::Status;
  sw.status = 500;
  sw.times = 1;
  peer.ticket_content().set_fault(sw);
  // f was stored by the successful upload above, so its 7 bytes match the entry and the failure
  // comes from the 500 on the content.
  keep(client.download_file("r1", "f", {"f", "file", 7, {}, {}, {}}, dir / "local" / "d", {}).error());
  for (const std::string& t : texts) {
    EXPECT_EQ(t.find(kTicketMarker), std::string::npos) << t;
    // Printing the failure texts puts them into the file the parent searches, next to the traces
    // written during the calls.
    std::fprintf(stderr, "%s\n", t.c_str());
  }
  // The sync requests come before or beside a ticket, so neither their targets nor their bodies
  // may hold its secret.
  for (const auto& r : peer.requests()) {
    EXPECT_EQ(r.target.find(kTicketMarker), std::string::npos);
    EXPECT_EQ(r.body.find(kTicketMarker), std::string::npos);
    std::fprintf(stderr, "%s %s %s\n", r.method.c_str(), r.target.c_str(), r.body.c_str());
  }
  for (const auto& e : peer.ticket_state().log_entries()) {
    // These logs are printed without a check in this process; the parent's search over the whole
    // output covers them.
    std::fprintf(stderr, "%s %s?%s\n", e.method.c_str(), e.path.c_str(), e.query.c_str());
  }
  for (const auto& r : peer.https().requests()) std::fprintf(stderr, "%s %s\n", r.method.c_str(), r.target.c_str());
  // Must stay the last output: the parent takes it as the sign that all the steps above were
  // reached.
  std::fprintf(stderr, "child done\n");
}

}  // namespace
}  // namespace tarlume
