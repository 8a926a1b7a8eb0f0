// Whole sessions against the test peer standing in for a server that prepared the
// transfer: the client takes the ticket the peer prints, as the transfer worker does
// (parsed, a direct endpoint built from it), and runs run_receive_session for a
// download or run_send_session for an upload, with the transport chosen
// automatically unless a case says otherwise. Kept files are checked with b3sum,
// route memory in a state folder of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "engine/data/file_source.h"
#include "engine/disk/part_file.h"
#include "engine/disk/resume_state.h"
#include "engine/session/receive_session.h"
#include "engine/session/route_memory.h"
#include "engine/session/send_session.h"
#include "engine/ticket/ticket.h"
#include "tests/engine/session/session_test_support.h"
#include "tests/peer/session_peer.h"
#include "tests/support/files.h"
#include "tests/support/peer.h"
#include "tests/support/scratch.h"
#include "tests/support/self_spawn.h"
#include "tests/support/sink_test_support.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace session_peer {
namespace {

namespace fs = std::filesystem;
using test::MiB;
using testpeer::SessionPeer;
using testpeer::SessionPeerOptions;

constexpr char kName[] = "file.bin";
constexpr char kStateEnv[] = "XDG_STATE_HOME";

// The endpoint the transfer worker builds from a ticket: the host with the UDP port,
// the same host with the TCP port when the ticket names one, the lane ids in order,
// and the secret derived from `s`.
Result<DirectEndpoint> endpoint_from(const std::string& text) {
  TL_ASSIGN(const Ticket ticket, Ticket::parse(text));
  DirectEndpoint e;
  e.lane_ids = ticket.i;
  const std::optional<SockAddr> udp = SockAddr::parse(ticket.h + ":" + std::to_string(ticket.p));
  if (!udp) return Error::msg("the ticket's host is not an address: " + ticket.h);
  e.udp = *udp;
  if (ticket.t) e.tcp = udp->with_port(*ticket.t);
  e.secret = testpeer::ticket_secret(ticket.s);
  return e;
}

// The notes a session wrote to standard error ("tarlume: " lines, warnings aside),
// without their prefix; the progress line's redraws are split off at carriage returns.
std::vector<std::string> notes_in(const std::string& err) {
  constexpr std::string_view kNote = "tarlume: ";
  constexpr std::string_view kWarning = "tarlume: warning: ";
  std::vector<std::string> out;
  size_t at = 0;
  while (at < err.size()) {
    const size_t end = std::min(err.find_first_of("\r\n", at), err.size());
    const std::string_view line = std::string_view(err).substr(at, end - at);
    if (line.starts_with(kNote) && !line.starts_with(kWarning)) out.emplace_back(line.substr(kNote.size()));
    at = end + 1;
  }
  return out;
}

// One session as the worker runs it, with what it wrote to standard error.
struct Ran {
  Status status;
  SessionReport report;
  std::string err;
  std::vector<std::string> notes;
  std::string failure() const { return status.ok() ? std::string() : status.error().text(); }
};

TransferSettings settings_for(std::string transport = "auto", uint64_t lanes = 0) {
  TransferSettings s;
  s.transport = std::move(transport);
  s.lanes = lanes;
  return s;
}

// A download into `folder` under `name`, or an upload of `file`, through the peer's
// ticket.
Ran run_session(const SessionPeer& peer, const fs::path& file_or_folder, const TransferSettings& settings,
                const std::string& name = kName) {
  Ran run;
  Result<DirectEndpoint> endpoint = endpoint_from(peer.ticket());
  if (!endpoint.ok()) {
    run.status = std::move(endpoint).error();
    return run;
  }
  testing::internal::CaptureStderr();
  if (peer.fields().d == "download") {
    run.status = run_receive_session(*endpoint, {peer.fields().n},
                                     ReceiveDest{ReceiveDest::Named{file_or_folder.string(), name}}, settings,
                                     run.report);
  } else {
    Result<std::unique_ptr<FileSource>> source = FileSource::open(file_or_folder);
    run.status = source.ok() ? run_send_session(*endpoint, **source, std::nullopt, settings, run.report)
                             : Status(std::move(source).error());
  }
  run.err = testing::internal::GetCapturedStderr();
  run.notes = notes_in(run.err);
  return run;
}

std::string udp_text(const SessionPeer& peer) { return "127.0.0.1:" + std::to_string(peer.fields().p); }

std::vector<std::string> udp_notes(const SessionPeer& peer, uint64_t lanes) {
  return {"connecting to " + udp_text(peer) + " over Tarlume (UDP)",
          "connected over Tarlume (UDP) on " + std::to_string(lanes) + " lanes; waiting for the other side to start"};
}

// Each test in a scratch folder with a state folder of its own, so route memory starts
// empty and stays there.
class SessionPeerTest : public testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(folder);
    ::setenv(kStateEnv, (dir / "state").c_str(), 1);
  }
  void TearDown() override { ::unsetenv(kStateEnv); }

  // A source file of `size` random bytes.
  fs::path source(uint64_t size) {
    const fs::path p = dir / kName;
    EXPECT_TRUE(test::write_random_file(p, size, size ^ 0x5e55));
    return p;
  }
  SessionPeerOptions download_of(const fs::path& file) const {
    SessionPeerOptions o;
    o.direction = "download";
    o.file = file.string();
    o.name = kName;
    return o;
  }
  SessionPeerOptions upload_to_folder() const {
    SessionPeerOptions o;
    o.direction = "upload";
    o.folder = folder.string();
    o.name = kName;
    return o;
  }
  // Where the client keeps a download and the peer keeps an upload.
  fs::path kept() const { return folder / kName; }

  test::ScratchDir dir;
  fs::path folder = dir / "in";
};

// The gibibyte sessions: release builds only.
class BigSessionPeerTest : public SessionPeerTest {};

// A whole file each way over UDP, found there under "auto": the two UDP notes and
// nothing else said, the copy verified, the report naming the route and its figures.
void whole_over_udp(SessionPeerTest& t, const fs::path& file, const SessionPeerOptions& options) {
  const std::optional<std::string> expected = test::b3sum_file(file);
  ASSERT_TRUE(expected.has_value()) << "b3sum did not run";
  std::unique_ptr<SessionPeer> peer = test::start_session_peer(options);
  ASSERT_NE(peer, nullptr);
  const Ran run = run_session(*peer, options.direction == "download" ? t.kept().parent_path() : file,
                              settings_for());
  ASSERT_TRUE(run.status.ok()) << run.failure() << "\n" << run.err;
  EXPECT_EQ(run.notes, udp_notes(*peer, 4));
  EXPECT_EQ(test::b3sum_file(t.kept()), expected);
  const SessionReport& r = run.report;
  EXPECT_EQ(r.route, "udp");
  EXPECT_EQ(r.protocol, "Tarlume (UDP)");
  EXPECT_EQ(r.lanes, 4u);
  EXPECT_EQ(r.bytes, fs::file_size(file));
  EXPECT_EQ(r.resumed_bytes, 0u);
  EXPECT_GT(r.mbps, 0);
  EXPECT_EQ(r.verified, Verified::Yes);
  EXPECT_EQ(r.peer, udp_text(*peer));
}

// whole_over_udp down into the folder, then (the copy removed) up from it.
void each_way_over_udp(SessionPeerTest& t, const fs::path& file) {
  {
    SCOPED_TRACE("download");
    whole_over_udp(t, file, t.download_of(file));
  }
  fs::remove(t.kept());
  {
    SCOPED_TRACE("upload");
    whole_over_udp(t, file, t.upload_to_folder());
  }
}

TEST_F(BigSessionPeerTest, AGibibyteEachWayOverUdp) {
  const fs::path file = source(1024 * MiB);
  each_way_over_udp(*this, file);
}

// The same at a size the sanitizer builds afford.
TEST_F(SessionPeerTest, AFileEachWayOverUdp) {
  const fs::path file = source(24 * MiB + 77);
  each_way_over_udp(*this, file);
}

// A receive that lasts at least 5 s is remembered, and the next one on the route
// counts a second run. The peer's pace makes it last; nothing bounds it from above.
TEST_F(SessionPeerTest, AReceiveOfFiveSecondsOrMoreIsRemembered) {
  const fs::path file = source(20 * MiB);
  SessionPeerOptions o = download_of(file);
  o.rate = 3e6;
  std::unique_ptr<SessionPeer> peer = test::start_session_peer(o);
  ASSERT_NE(peer, nullptr);
  const Result<DirectEndpoint> endpoint = endpoint_from(peer->ticket());
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().text();
  const std::string key = route_key(*endpoint);
  for (uint32_t runs = 1; runs <= 2; ++runs) {
    SCOPED_TRACE("run " + std::to_string(runs));
    const Ran run = run_session(*peer, folder, settings_for(), "copy" + std::to_string(runs) + ".bin");
    ASSERT_TRUE(run.status.ok()) << run.failure();
    ASSERT_GE(run.report.seconds, kRememberSeconds) << "the paced receive went faster than its pace";
    const PathMap paths = paths_load();
    ASSERT_TRUE(paths.contains(key)) << "nothing remembered under " << key;
    EXPECT_EQ(paths.at(key).runs, runs);
    EXPECT_EQ(paths.at(key).lanes, 4u);
    EXPECT_EQ(paths.at(key).min_rtt_ms, 0);
    EXPECT_GT(paths.at(key).rate, 0);
  }
}

// A fresh remembered rate of 2e9 B/s gives 8 lanes when no count is chosen, except for
// an upload below 512 KiB, which goes over one.
TEST_F(SessionPeerTest, ARememberedRateChoosesTheLaneCount) {
  struct Row {
    const char* direction;
    uint64_t size;
    uint64_t lanes;
  };
  const Row rows[] = {
      {"download", 4 * MiB, 8},
      {"upload", kSmallPayload - 1, 1},
      {"upload", kSmallPayload, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.direction) + " of " + std::to_string(row.size) + " bytes");
    const fs::path file = source(row.size);
    SessionPeerOptions o = std::string(row.direction) == "download" ? download_of(file) : upload_to_folder();
    o.file = file.string();
    o.lane_ids = 16;
    std::unique_ptr<SessionPeer> peer = test::start_session_peer(o);
    ASSERT_NE(peer, nullptr);
    const Result<DirectEndpoint> endpoint = endpoint_from(peer->ticket());
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().text();
    paths_save(*endpoint, 8, 2e9, 0.5);
    const Ran run = run_session(*peer, o.direction == "download" ? folder : file, settings_for());
    ASSERT_TRUE(run.status.ok()) << run.failure();
    EXPECT_EQ(run.report.lanes, row.lanes);
    EXPECT_EQ(run.notes, udp_notes(*peer, row.lanes));
    EXPECT_EQ(test::b3sum_file(kept()), test::b3sum_file(file));
    fs::remove(kept());
  }
}

// UDP that never answers, with a TCP port in the ticket: the four notes in order, and
// the file goes over the streams.
TEST_F(SessionPeerTest, MutedUdpFallsBackToTheStreams) {
  const fs::path file = source(6 * MiB + 5);
  for (const bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "upload");
    SessionPeerOptions o = download ? download_of(file) : upload_to_folder();
    o.mute_udp = true;
    std::unique_ptr<SessionPeer> peer = test::start_session_peer(o);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->fields().t.has_value());
    const Ran run = run_session(*peer, download ? folder : file, settings_for());
    ASSERT_TRUE(run.status.ok()) << run.failure() << "\n" << run.err;
    ASSERT_EQ(run.notes.size(), 4u) << run.err;
    const std::string tcp = "127.0.0.1:" + std::to_string(*peer->fields().t);
    EXPECT_EQ(run.notes[0], "connecting to " + udp_text(*peer) + " over Tarlume (UDP)");
    EXPECT_TRUE(run.notes[1].starts_with("Tarlume (UDP) did not get through (")) << run.notes[1];
    EXPECT_TRUE(run.notes[1].ends_with("); trying Tarlume (TCP)")) << run.notes[1];
    EXPECT_EQ(run.notes[2], "connecting to " + tcp + " over Tarlume (TCP)");
    EXPECT_EQ(run.notes[3], "connected over Tarlume (TCP); waiting for the other side to start");
    EXPECT_EQ(test::b3sum_file(kept()), test::b3sum_file(file));
    const SessionReport& r = run.report;
    EXPECT_TRUE(r.route.starts_with("TCP x8")) << r.route;
    EXPECT_EQ(r.protocol, "Tarlume (TCP)" + r.route.substr(3));
    EXPECT_EQ(r.peer, tcp);
    EXPECT_EQ(r.bytes, fs::file_size(file));
    EXPECT_EQ(r.verified, Verified::Yes);
    ASSERT_NE(peer->tcp(), nullptr);
    const std::optional<testpeer::StreamPeerEnd> end = peer->tcp()->wait_end(0);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->status, "");
    EXPECT_FALSE(fs::exists(dir / "state" / "tarlume" / "paths.json")) << "a stream transfer was remembered";
    fs::remove(kept());
  }
}

// Neither transport: UDP unanswered and no TCP port in the ticket.
TEST_F(SessionPeerTest, MutedUdpWithoutATcpPortReachesNeither) {
  const fs::path file = source(1 * MiB);
  SessionPeerOptions o = download_of(file);
  o.mute_udp = true;
  o.mute_tcp = true;
  std::unique_ptr<SessionPeer> peer = test::start_session_peer(o);
  ASSERT_NE(peer, nullptr);
  ASSERT_FALSE(peer->fields().t.has_value());
  const Ran run = run_session(*peer, folder, settings_for());
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.failure(), "neither Tarlume (UDP) nor Tarlume (TCP) reached " + udp_text(*peer));
  ASSERT_EQ(run.notes.size(), 2u) << run.err;
  EXPECT_TRUE(run.notes[1].ends_with("); trying Tarlume (TCP)")) << run.notes[1];
  EXPECT_FALSE(fs::exists(kept()));
}

// The explicit "udp" choice says nothing while it connects.
TEST_F(SessionPeerTest, ExplicitUdpSaysNothing) {
  const fs::path file = source(3 * MiB);
  std::unique_ptr<SessionPeer> peer = test::start_session_peer(download_of(file));
  ASSERT_NE(peer, nullptr);
  const Ran run = run_session(*peer, folder, settings_for("udp"));
  ASSERT_TRUE(run.status.ok()) << run.failure();
  EXPECT_EQ(run.notes, std::vector<std::string>{});
  EXPECT_EQ(run.report.route, "udp");
  EXPECT_EQ(test::b3sum_file(kept()), test::b3sum_file(file));
}

// Whether a UDP socket of this process still holds the client's end of a lane: its
// port cannot be bound again while one does.
bool port_free(const SockAddr& client) {
  const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(client.port());
  return fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
}

// Lane 2 of 4 never answered: the session fails with the lane's text over the
// handshake's failure, and closes the lanes that did connect; no thread stays.
TEST_F(SessionPeerTest, ALaneThatNeverConnectsFailsTheSessionAndClosesTheOthers) {
  const fs::path file = source(2 * MiB);
  SessionPeerOptions o = download_of(file);
  o.unanswered_lane = 2;
  std::unique_ptr<SessionPeer> peer = test::start_session_peer(o);
  ASSERT_NE(peer, nullptr);
  const size_t threads_before = test::thread_names().size();
  const Ran run = run_session(*peer, folder, settings_for("udp", 4));
  ASSERT_FALSE(run.status.ok());
  const std::string lead =
      "lane 2 did not connect on UDP port " + std::to_string(peer->fields().p) + "; use --lanes 1: ";
  EXPECT_TRUE(run.failure().starts_with(lead)) << run.failure();
  EXPECT_GT(run.failure().size(), lead.size()) << "no handshake failure beneath";
  const std::vector<testpeer::PeerLane> opened = peer->udp().lanes();
  ASSERT_GE(opened.size(), 2u);
  for (const testpeer::PeerLane& lane : opened) {
    EXPECT_TRUE(port_free(lane.client)) << "the lane from " << lane.client.text() << " is still open";
  }
  EXPECT_TRUE(test::wait_until([&] { return test::thread_names().size() <= threads_before; }))
      << "threads before " << threads_before << ", now " << test::thread_names().size();
  EXPECT_TRUE(test::no_threads_named({"tarlume-lane1", "tarlume-lane2", "tarlume-lane3"}));
}

// --- A download killed halfway ---------------------------------------------------------

constexpr uint64_t kResumeSize = 48 * MiB;
constexpr char kTicketEnv[] = "TARLUME_TEST_SESSION_TICKET";
constexpr char kFolderEnv[] = "TARLUME_TEST_SESSION_FOLDER";

// This program again, running only the downloading half below.
pid_t spawn_downloading_child(const std::string& ticket, const fs::path& folder) {
  return test::spawn_self({.test = "SessionPeerChild.DISABLED_DownloadsUntilKilled",
                           .env = {std::string(kTicketEnv) + "=" + ticket, std::string(kFolderEnv) + "=" + folder.string()},
                           .err = test::kDevNullFd});
}

// Disabled so that it runs only when the resume test starts it in a child (which
// inherits the parent's state folder).
TEST(SessionPeerChild, DISABLED_DownloadsUntilKilled) {
  const char* ticket = std::getenv(kTicketEnv);
  const char* folder = std::getenv(kFolderEnv);
  if (ticket == nullptr || folder == nullptr) GTEST_SKIP() << "runs only as a child of the resume test";
  const Result<DirectEndpoint> endpoint = endpoint_from(ticket);
  ASSERT_TRUE(endpoint.ok());
  SessionReport report;
  (void)run_receive_session(*endpoint, {kName}, ReceiveDest{ReceiveDest::Named{folder, kName}}, settings_for(),
                            report);
  ADD_FAILURE() << "the download ended before the kill";
}

TEST_F(SessionPeerTest, ADownloadKilledHalfwayResumes) {
  const fs::path file = source(kResumeSize);
  const std::optional<std::string> expected = test::b3sum_file(file);
  ASSERT_TRUE(expected.has_value()) << "b3sum did not run";
  SessionPeerOptions o = download_of(file);
  // Slow enough that the sink's periodic resume records come well before the end.
  o.rate = 5e6;
  std::unique_ptr<SessionPeer> peer = test::start_session_peer(o);
  ASSERT_NE(peer, nullptr);
  const Result<fs::path> part = part_path_for(kept());
  ASSERT_TRUE(part.ok());

  const pid_t pid = spawn_downloading_child(peer->ticket(), folder);
  ASSERT_GT(pid, 0);
  const bool halfway = test::wait_until([&] { return test::resume_claimed(*part) >= kResumeSize / 2; }, std::chrono::seconds(90));
  ::kill(pid, SIGKILL);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ASSERT_TRUE(halfway) << "the resume record never claimed half the file";
  ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << "the child ended by itself";
  const uint64_t held = test::resume_claimed(*part);
  ASSERT_LT(held, kResumeSize);

  const Ran run = run_session(*peer, folder, settings_for());
  ASSERT_TRUE(run.status.ok()) << run.failure();
  EXPECT_GT(run.report.resumed_bytes, 0u);
  EXPECT_LE(run.report.resumed_bytes, held);
  EXPECT_EQ(run.report.bytes, kResumeSize);
  EXPECT_EQ(run.report.verified, Verified::Yes);
  EXPECT_EQ(test::b3sum_file(kept()), expected);
  EXPECT_FALSE(fs::exists(*part));
}

// --- The other side's verdicts -------------------------------------------------------

// A sender whose Close says the copy is wrong: the file is not kept, and the sender
// hears why.
TEST_F(SessionPeerTest, ASenderThatSaysTheCopyIsWrongLeavesNoFile) {
  const fs::path file = source(4 * MiB + 3);
  SessionPeerOptions o = download_of(file);
  o.close_ok = false;
  std::unique_ptr<SessionPeer> peer = test::start_session_peer(o);
  ASSERT_NE(peer, nullptr);
  const Ran run = run_session(*peer, folder, settings_for());
  ASSERT_FALSE(run.status.ok());
  constexpr std::string_view kNotKept = "the sender reports that the copy is not correct; the file was not kept";
  EXPECT_EQ(run.failure(), kNotKept);
  EXPECT_TRUE(test::wait_until([&] {
    for (const MsgError& e : test::messages_of<MsgError>(peer->udp().messages())) {
      if (e.msg.find(kNotKept) != std::string::npos) return true;
    }
    return false;
  })) << "the sender was not told";
  EXPECT_FALSE(fs::exists(kept()));
}

// An upload whose receiver never confirms the end fails with the "did not confirm"
// text, yet the route is remembered and the report filled.
TEST_F(SessionPeerTest, AnUploadTheServerNeverConfirmsFailsButIsRemembered) {
  const fs::path file = source(8 * MiB);
  SessionPeerOptions o = upload_to_folder();
  o.never_confirm = true;
  std::unique_ptr<SessionPeer> peer = test::start_session_peer(o);
  ASSERT_NE(peer, nullptr);
  const Ran run = run_session(*peer, file, settings_for());
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.failure(), "the server did not confirm that it saved the file, so it may not be there; send it again");
  EXPECT_EQ(run.report.bytes, fs::file_size(file));
  EXPECT_EQ(run.report.route, "udp");
  const Result<DirectEndpoint> endpoint = endpoint_from(peer->ticket());
  ASSERT_TRUE(endpoint.ok());
  const PathMap paths = paths_load();
  ASSERT_TRUE(paths.contains(route_key(*endpoint)));
  EXPECT_EQ(paths.at(route_key(*endpoint)).runs, 1u);
}

// A peer that falls silent part way fails the session either way; the report keeps
// what the other side had by then apart from the counts of a finished session. The
// silence rule is the point, not its 30 s: the lanes give up after 15 s of it here, still
// long enough that a sender starved by a thread sanitizer on a busy machine hears its
// first acknowledgement in time.
TEST_F(SessionPeerTest, APeerSilentAfter100MiBFailsTheSession) {
  const fs::path file = source(160 * MiB);
  TransferSettings settings = settings_for();
  settings.silence_ns = 15'000'000'000;
  for (const bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "upload");
    SessionPeerOptions o = download ? download_of(file) : upload_to_folder();
    o.silent_after_bytes = 100 * MiB;
    // Gentle enough for a receiver under a thread sanitizer on a busy machine: blocks
    // lost to a full socket buffer count against the peer's budget too.
    o.rate = 100e6;
    std::unique_ptr<SessionPeer> peer = test::start_session_peer(o);
    ASSERT_NE(peer, nullptr);
    const Ran run = run_session(*peer, download ? folder : file, settings);
    ASSERT_FALSE(run.status.ok()) << "the session succeeded";
    // The caller's counts stay; what the other side kept is told apart.
    EXPECT_EQ(run.report.bytes, 0u);
    ASSERT_TRUE(run.report.kept.has_value()) << run.failure();
    EXPECT_GT(run.report.kept->bytes, 0u) << run.failure();
    EXPECT_LT(run.report.kept->bytes, fs::file_size(file)) << run.failure();
    EXPECT_FALSE(fs::exists(kept()));
  }
}

}  // namespace
}  // namespace session_peer
}  // namespace tarlume
