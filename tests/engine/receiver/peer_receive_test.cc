// Whole receives from the loopback test peer: the lanes connect to its port, run to the
// kept (or dropped) file, and the result is checked against the source with b3sum.
// Covers full-size transfers, a receiver killed halfway and resumed, the sender's
// faults, and ranges written beside the transfer into its part file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/file_io.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "engine/disk/part_file.h"
#include "engine/disk/resume_state.h"
#include "engine/net/conn.h"
#include "engine/net/handshake.h"
#include "engine/receiver/receive_lanes.h"
#include "engine/treehash/treehash.h"
#include "proto/peer_error.h"
#include "tests/peer/udp_peer.h"
#include "tests/support/peer.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/self_spawn.h"
#include "tests/support/sink_test_support.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::MiB;
using testpeer::CloseWhen;
using testpeer::HashWhen;
using testpeer::SendCounts;
using testpeer::SendScript;
using testpeer::UdpPeer;
using testpeer::UdpPeerOptions;

constexpr uint64_t kSecondNs = 1'000'000'000;
constexpr int64_t kMtime = 1'700'000'000;
constexpr char kName[] = "file.bin";

// Every thread a receive starts: the further lanes and the sink's stages.
bool no_receive_threads() {
  return test::no_threads_named({"tarlume-lane1", "tarlume-lane2", "tarlume-lane3", "tarlume-write",
                                 "tarlume-hash", "tarlume-finish", "tarlume-rehash", "tarlume-merge"});
}

std::array<uint8_t, kSecretLen> secret() {
  std::array<uint8_t, kSecretLen> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x31 + 7 * i);
  return s;
}

// A file of `size` pseudo-random bytes, written in pieces so that a gibibyte never sits
// in memory.
void write_source(const fs::path& path, uint64_t size, uint64_t seed) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd) << path;
  constexpr uint64_t kPiece = 8 * MiB;
  for (uint64_t at = 0; at < size; at += kPiece) {
    const std::vector<uint8_t> piece = test::random_bytes(std::min(kPiece, size - at), seed + at);
    ASSERT_TRUE(pwrite_all(fd.get(), piece, at).ok());
  }
}

// The oracle: b3sum's hash of the file, or "" when it cannot run.
std::string b3sum(const fs::path& path) {
  std::FILE* p = ::popen(("b3sum --no-names '" + path.string() + "' 2>/dev/null").c_str(), "r");
  if (p == nullptr) return "";
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, p) != nullptr;
  ::pclose(p);
  std::string out = read ? std::string(line) : std::string();
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::unique_ptr<UdpPeer> start_peer(SendScript script,
                                    std::optional<std::vector<std::string>> features = std::nullopt) {
  UdpPeerOptions o;
  o.secret = secret();
  o.send = std::move(script);
  o.features = std::move(features);
  return test::start_test_peer(std::move(o));
}

// Lane 0 asks for `lanes` and lets the peer name them; the further lanes take lane 0's
// datagram size, as a session's lanes do. `mtu` 0 probes loopback.
Result<std::vector<Conn>> connect_lanes(const UdpPeer& peer, uint64_t lanes, uint64_t mtu) {
  TL_ASSIGN(LaneSocket socket, udp_bind(*SockAddr::parse("0.0.0.0:0")));
  TL_ASSIGN(Handshake lane0, client_handshake(std::move(socket), peer.address(), secret(), mtu, 10 * kSecondNs,
                                              lanes, true, 0, std::nullopt));
  std::vector<Conn> out;
  out.push_back(std::move(lane0.conn));
  for (size_t i = 1; i < lane0.answer.ids.size(); ++i) {
    TL_ASSIGN(Conn more, lane_handshake_thread(LaneRequest{peer.address(), secret(), out[0].datagram_size + 28,
                                                           lane0.answer.ids[i]}));
    out.push_back(std::move(more));
  }
  return out;
}

TransferSettings quiet_settings(uint64_t mtu = 0) {
  TransferSettings s;
  s.report = false;
  s.mtu = mtu;
  return s;
}

// One receive into `folder` from a peer already started.
struct Received {
  ReceiveLanesRun run;
  uint64_t datagram_size = 0;
  uint64_t lanes = 0;
};

Received receive(const UdpPeer& peer, const fs::path& folder, uint64_t lanes, TransferSettings settings) {
  Received out;
  Result<std::vector<Conn>> conns = connect_lanes(peer, lanes, settings.mtu);
  if (!conns.ok()) {
    out.run.status = conns.error();
    return out;
  }
  out.datagram_size = conns->front().datagram_size;
  out.lanes = conns->size();
  ReceiveLanesSetup setup;
  setup.sink_opener = make_sink_opener(ReceiveDest{ReceiveDest::Named{folder.string(), kName}}, settings);
  setup.settings = std::move(settings);
  out.run = run_receive_lanes(std::move(conns).value(), std::move(setup));
  // As the session does: the sender learns why, unless the failure is its own report.
  if (!out.run.status.ok() && !out.run.status.error().holds<PeerError>() && out.run.lane0) {
    conn_send_error(*out.run.lane0, out.run.status.error().text());
  }
  return out;
}

std::string status_text(const Status& s) { return s.ok() ? std::string() : s.error().text(); }

template <class M>
std::vector<M> messages_of(const UdpPeer& peer) {
  std::vector<M> out;
  for (const Msg& m : peer.messages()) {
    if (const M* x = std::get_if<M>(&m)) out.push_back(*x);
  }
  return out;
}

uint64_t blocks_in(const PairList& have) {
  uint64_t n = 0;
  for (const auto& [first, last] : have) n += last - first + 1;
  return n;
}

uint64_t duplicate_blocks(const ReceiveLanesOutcome& o) {
  uint64_t n = 0;
  for (const LaneStats& l : o.lanes) n += l.duplicate_blocks;
  return n;
}

fs::path part_of(const fs::path& target) { return *part_path_for(target); }

// --- Whole files ---------------------------------------------------------------------

struct Whole {
  uint64_t size;
  uint64_t lanes;
  uint64_t mtu;  // 0: loopback's own datagram size
};

// Receives a file of the given shape and checks it against the source.
void receive_whole(const Whole& w) {
  test::ScratchDir dir;
  const fs::path source = dir / "source.bin";
  const fs::path folder = dir / "in";
  fs::create_directory(folder);
  write_source(source, w.size, w.size + w.lanes);
  const std::string expected = b3sum(source);
  ASSERT_EQ(expected.size(), 64u) << "b3sum did not run";

  SendScript script;
  script.path = source.string();
  script.mtime = kMtime;
  std::unique_ptr<UdpPeer> peer = start_peer(script);
  ASSERT_NE(peer, nullptr);
  Received r = receive(*peer, folder, w.lanes, quiet_settings(w.mtu));
  ASSERT_TRUE(r.run.status.ok()) << status_text(r.run.status);
  EXPECT_EQ(r.lanes, w.lanes);
  if (w.mtu != 0) {
    EXPECT_EQ(r.datagram_size, w.mtu - 28);
  } else if (!test::without_jumbo_loopback()) {
    EXPECT_GT(r.datagram_size, 1472u);
  }
  // Only the peer's file is compared, so the source can go before the oracle reads the
  // copy: a gibibyte less on tmpfs.
  peer.reset();
  fs::remove(source);

  const ReceiveLanesOutcome& o = r.run.outcome;
  EXPECT_EQ(o.name, kName);
  EXPECT_EQ(o.bytes, w.size);
  EXPECT_EQ(o.resumed_bytes, 0u);
  EXPECT_EQ(o.local_blake3, expected);
  EXPECT_TRUE(o.verified);
  EXPECT_EQ(o.lanes.size(), w.lanes);
  EXPECT_EQ(b3sum(folder / kName), expected);
  EXPECT_FALSE(test::exists(part_of(folder / kName)));
  EXPECT_FALSE(test::exists(resume_path_for(part_of(folder / kName))));
  EXPECT_TRUE(no_receive_threads());
}

// The gibibyte runs are for the release build; the sanitizer builds skip this suite and
// run the same path below at a few MiB.
TEST(BigReceiveTest, OneGibibyteOverFourLanesAtTheLoopbackDatagramSize) { receive_whole({1024 * MiB, 4, 0}); }

TEST(BigReceiveTest, OneGibibyteOverFourLanesWithMtu1500) { receive_whole({1024 * MiB, 4, 1500}); }

// The same path at sizes the sanitizer builds afford.
TEST(PeerReceiveTest, CommitsWithTheSourcesHashAndLeavesNoThread) {
  const Whole shapes[] = {
      {32 * MiB, 4, 0},
      {32 * MiB, 4, 1500},
      {8 * MiB, 1, 0},
      {8 * MiB + 1001, 2, 1500},  // a last block shorter than the others
  };
  for (const Whole& w : shapes) {
    SCOPED_TRACE(std::to_string(w.size) + " bytes, " + std::to_string(w.lanes) + " lanes, mtu " +
                 std::to_string(w.mtu));
    receive_whole(w);
  }
}

// --- A receiver killed halfway -------------------------------------------------------

constexpr uint64_t kResumeSize = 48 * MiB;
constexpr char kResumeSourceEnv[] = "TARLUME_TEST_RESUME_SOURCE";
constexpr char kResumeFolderEnv[] = "TARLUME_TEST_RESUME_FOLDER";

SendScript resume_script(const fs::path& source) {
  SendScript script;
  script.path = source.string();
  script.mtime = kMtime;
  // Slow enough that the sink's periodic resume records come well before the end.
  script.rate = 4e6;
  return script;
}

// The first receiver, with a peer of its own, in a process of its own: this test
// program again, running only the half below. Spawned, not forked: a fork would copy a
// process whose threads (a sink's buffer stash, say) it cannot take along.
pid_t spawn_receiving_child(const fs::path& source, const fs::path& folder) {
  return test::spawn_self(
      {.test = "PeerResumeChild.DISABLED_ReceivesUntilKilled",
       .env = {std::string(kResumeSourceEnv) + "=" + source.string(), std::string(kResumeFolderEnv) + "=" + folder.string()},
       .err = test::kDevNullFd});
}

// Disabled so that it runs only when the resume test starts it in a child.
TEST(PeerResumeChild, DISABLED_ReceivesUntilKilled) {
  const char* source = std::getenv(kResumeSourceEnv);
  const char* folder = std::getenv(kResumeFolderEnv);
  if (source == nullptr || folder == nullptr) GTEST_SKIP() << "runs only as a child of the resume test";
  std::unique_ptr<UdpPeer> peer = start_peer(resume_script(source));
  ASSERT_NE(peer, nullptr);
  (void)receive(*peer, folder, 2, quiet_settings());
  ADD_FAILURE() << "the receive ended before the kill";
}

TEST(PeerResumeTest, AReceiverKilledHalfwayResumesAndTheSenderSendsOnlyTheRest) {
  test::ScratchDir dir;
  const fs::path source = dir / "source.bin";
  const fs::path folder = dir / "in";
  fs::create_directory(folder);
  write_source(source, kResumeSize, 5);
  const std::string expected = b3sum(source);
  ASSERT_EQ(expected.size(), 64u) << "b3sum did not run";
  const fs::path part = part_of(folder / kName);

  const pid_t pid = spawn_receiving_child(source, folder);
  ASSERT_GT(pid, 0);
  // A record that claims an eighth: one of the sink's periodic saves, well before the end.
  const bool progressed =
      test::wait_until([&] { return test::resume_claimed(part) >= kResumeSize / 8; }, std::chrono::seconds(60));
  ::kill(pid, SIGKILL);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ASSERT_TRUE(progressed) << "the resume record never showed progress";
  ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << "the first receiver ended by itself";
  const uint64_t held = test::resume_claimed(part);
  ASSERT_GE(held, kResumeSize / 8);
  ASSERT_LT(held, kResumeSize);

  SendScript script = resume_script(source);
  script.rate = SendScript{}.rate;
  std::unique_ptr<UdpPeer> peer = start_peer(script);
  ASSERT_NE(peer, nullptr);
  Received r = receive(*peer, folder, 2, quiet_settings());
  ASSERT_TRUE(r.run.status.ok()) << status_text(r.run.status);
  const std::vector<MsgAccept> accepts = messages_of<MsgAccept>(*peer);
  ASSERT_EQ(accepts.size(), 1u);
  const uint64_t had = blocks_in(accepts[0].have);
  EXPECT_GT(had, 0u);
  const ReceiveLanesOutcome& o = r.run.outcome;
  EXPECT_GT(o.resumed_bytes, 0u);
  EXPECT_LE(o.resumed_bytes, held);

  const uint64_t block = r.datagram_size - 48;
  const uint64_t blocks = (kResumeSize + block - 1) / block;
  const SendCounts counts = peer->send_counts();
  EXPECT_EQ(counts.blocks_skipped, had);
  EXPECT_EQ(counts.blocks_sent, blocks - had);
  EXPECT_EQ(o.local_blake3, expected);
  EXPECT_EQ(b3sum(folder / kName), expected);
  EXPECT_FALSE(test::exists(part));
  EXPECT_TRUE(no_receive_threads());
}

// --- The sender's faults -------------------------------------------------------------

enum class Kept { Yes, No, NothingLeft };  // NothingLeft: no file, part file or record

struct FaultCase {
  const char* name;
  std::function<void(SendScript&)> script;
  std::string error;  // "" for success, else the start of the failure's text
  bool from_peer;     // the failure is the sender's own report
  Kept kept;
  std::optional<bool> close_ok;  // what the outcome says the sender's Close said
};

const std::string kWrongHash(64, '0');

const FaultCase kFaults[] = {
    {"WrongHashCloseNotOk", [](SendScript& s) { s.blake3 = kWrongHash;
       s.close_ok = false; }, "", false,
     Kept::NothingLeft, false},
    {"LateHashCloseOk", [](SendScript& s) { s.hash_when = HashWhen::AfterDone;
       s.close_ok = true; }, "", false,
     Kept::Yes, true},
    // Kept once the wait for a Close runs out (5 s of an idle control channel).
    {"LateHashNoClose", [](SendScript& s) {
       s.hash_when = HashWhen::AfterDone;
       s.close_when = CloseWhen::Never;
     },
     "", false, Kept::Yes, std::nullopt},
    {"Reject", [](SendScript& s) { s.reject_text = "the server has no room"; },
     "the receiver refused the file: the server has no room", true, Kept::No, std::nullopt},
    {"Error", [](SendScript& s) { s.error_text = "the disk went away"; },
     "the other side reported an error: the disk went away", true, Kept::No, std::nullopt},
    {"DataAtOnce", [](SendScript& s) { s.data_at_once = true; }, "", false, Kept::Yes, std::nullopt},
    // The size comes with the end-of-data message; the short last block is resent until then.
    {"NoSize", [](SendScript& s) { s.send_size = false; }, "", false, Kept::Yes, std::nullopt},
    {"PastWindow", [](SendScript& s) { s.past_window = true; }, "", false, Kept::Yes, std::nullopt},
    {"CloseOkBeforeDone",
     [](SendScript& s) {
       s.close_when = CloseWhen::BeforeDone;
       s.close_ok = true;
       s.close_reason = "bye";
     },
     "sender closed early: bye", false, Kept::No, std::nullopt},
    // After the commit a Close that says not ok changes nothing. The Hash comes before
    // the data, so the check has it and commits.
    {"CloseNotOkAfterCommit", [](SendScript& s) { s.hash_when = HashWhen::WithOffer;
       s.close_ok = false; }, "", false, Kept::Yes, std::nullopt},
};

// One receive from a sender that misbehaves as the case says.
void receive_from_faulty_sender(const FaultCase& c) {
  test::ScratchDir dir;
  const fs::path source = dir / "source.bin";
  const fs::path folder = dir / "in";
  fs::create_directory(folder);
  constexpr uint64_t kSize = 4 * MiB + 333;
  write_source(source, kSize, 11);
  const std::string expected = b3sum(source);
  ASSERT_EQ(expected.size(), 64u) << "b3sum did not run";

  SendScript script;
  script.path = source.string();
  script.mtime = kMtime;
  c.script(script);
  std::unique_ptr<UdpPeer> peer = start_peer(script);
  ASSERT_NE(peer, nullptr);
  Received r = receive(*peer, folder, 4, quiet_settings());

  if (c.error.empty()) {
    EXPECT_TRUE(r.run.status.ok()) << status_text(r.run.status);
  } else {
    ASSERT_FALSE(r.run.status.ok());
    EXPECT_EQ(r.run.status.error().text().substr(0, c.error.size()), c.error) << r.run.status.error().text();
    EXPECT_EQ(r.run.status.error().holds<PeerError>(), c.from_peer) << r.run.status.error().text();
  }
  const fs::path target = folder / kName;
  switch (c.kept) {
    case Kept::Yes:
      EXPECT_EQ(b3sum(target), expected);
      EXPECT_FALSE(test::exists(part_of(target)));
      break;
    case Kept::No:
      EXPECT_FALSE(test::exists(target));
      break;
    case Kept::NothingLeft:
      EXPECT_FALSE(test::exists(target));
      EXPECT_FALSE(test::exists(part_of(target)));
      EXPECT_FALSE(test::exists(resume_path_for(part_of(target))));
      break;
  }
  if (c.close_ok) {
    EXPECT_EQ(r.run.outcome.close_ok, c.close_ok);
  }
  EXPECT_EQ(r.run.outcome.committed, c.kept == Kept::Yes);
  EXPECT_TRUE(no_receive_threads());
}

TEST(PeerFaultTest, EachSenderFaultEndsAsTheCaseSays) {
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.name);
    receive_from_faulty_sender(c);
  }
}

TEST(PeerFaultTest, AnOfferOfAnotherBlockSizeIsRefused) {
  test::ScratchDir dir;
  const fs::path source = dir / "source.bin";
  const fs::path folder = dir / "in";
  fs::create_directory(folder);
  write_source(source, 1 * MiB, 3);
  SendScript script;
  script.path = source.string();
  script.block = 1000;
  std::unique_ptr<UdpPeer> peer = start_peer(script);
  ASSERT_NE(peer, nullptr);
  Received r = receive(*peer, folder, 2, quiet_settings(1500));
  ASSERT_FALSE(r.run.status.ok());
  EXPECT_EQ(r.run.status.error().text(), "block size mismatch");
  EXPECT_FALSE(r.run.status.error().holds<PeerError>());
  const std::vector<MsgReject> rejects = messages_of<MsgReject>(*peer);
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ(rejects[0].reason, "block size 1000 does not match " + std::to_string(r.datagram_size - 48));
  EXPECT_FALSE(test::exists(folder / kName));
  EXPECT_TRUE(no_receive_threads());
}

// --- A full disk ---------------------------------------------------------------------

// The file is three times the room on the disk: the receive fails with the disk's
// ENOSPC, reports no more bytes than fit, and leaves the part file with a record of
// bytes really on disk, from which the next attempt resumes once there is room.
TEST(PeerFullDiskTest, ReportsOnlyWhatFitAndKeepsARecordOfIt) {
  test::SmallTmpfs disk("16m");
  if (!disk.ok()) GTEST_SKIP() << "no small tmpfs for this test: " << disk.error();
  test::ScratchDir dir;
  const fs::path source = dir / "source.bin";
  constexpr uint64_t kRoom = 16 * MiB;
  const uint64_t size = 3 * kRoom;
  write_source(source, size, 77);
  const fs::path part = part_of(disk.path() / kName);
  SendScript script;
  script.path = source.string();
  script.mtime = kMtime;

  uint64_t claimed = 0;
  {
    std::unique_ptr<UdpPeer> peer = start_peer(script);
    ASSERT_NE(peer, nullptr);
    const Received r = receive(*peer, disk.path(), 2, quiet_settings());
    ASSERT_FALSE(r.run.status.ok());
    const OsFault* fault = r.run.status.error().find<OsFault>();
    ASSERT_NE(fault, nullptr) << r.run.status.error().debug();
    EXPECT_EQ(fault->code(), ENOSPC);
    EXPECT_TRUE(r.run.outcome.accepted);
    EXPECT_LE(r.run.outcome.bytes, kRoom);
    EXPECT_TRUE(no_receive_threads());
    EXPECT_EQ(test::record_claims_only_data(part, test::read_file(source)), "");
    claimed = test::resume_claimed(part);
    EXPECT_LE(claimed, r.run.outcome.bytes);
  }

  ASSERT_TRUE(disk.resize("64m"));
  std::unique_ptr<UdpPeer> peer = start_peer(script);
  ASSERT_NE(peer, nullptr);
  const Received r = receive(*peer, disk.path(), 2, quiet_settings());
  ASSERT_TRUE(r.run.status.ok()) << status_text(r.run.status);
  EXPECT_GT(r.run.outcome.resumed_bytes, 0u);
  EXPECT_LE(r.run.outcome.resumed_bytes, claimed);
  EXPECT_EQ(b3sum(disk.path() / kName), b3sum(source));
}

// --- Ranges written beside the transfer ----------------------------------------------

struct BesideCase {
  const char* name;
  std::optional<std::vector<std::string>> features;  // none: the engine's own words
  bool until;
};

// The tail of the file is written into the part file by the test, as the HTTPS lanes
// beside a download would, while the peer sends from the front at a rate that reaches
// the tail only well after.
void receive_with_tail_beside(const BesideCase& c) {
  test::ScratchDir dir;
  const fs::path source = dir / "source.bin";
  const fs::path folder = dir / "in";
  fs::create_directory(folder);
  constexpr uint64_t kSize = 16 * MiB;
  constexpr uint64_t kTail = 12 * MiB + 77;  // the side writes [kTail, kSize)
  write_source(source, kSize, 21);
  const std::string expected = b3sum(source);
  ASSERT_EQ(expected.size(), 64u) << "b3sum did not run";
  const std::vector<uint8_t> bytes = test::read_file(source);
  ASSERT_EQ(bytes.size(), kSize);

  SendScript script;
  script.path = source.string();
  script.mtime = kMtime;
  script.rate = 8e6;
  std::unique_ptr<UdpPeer> peer = start_peer(script, c.features);
  ASSERT_NE(peer, nullptr);

  TransferSettings settings = quiet_settings(1500);
  auto beside = std::make_shared<BesideRanges>();
  settings.beside_route = beside;
  const fs::path part = part_of(folder / kName);
  // The side starts once the session has said whether it may, as the lanes beside it
  // do (and writes even when told no, to see that the session still takes it); told
  // yes, it finds the part file at its full size. Then it watches the front
  // until the session closes the record before its check.
  Result<Thread<std::string>> side = spawn_thread("tl-beside", [&]() -> std::string {
    if (!test::wait_until([&] { return beside->state.load() != BesideRanges::kStateUnknown; })) return "no state";
    struct stat st {};
    if (::lstat(part.c_str(), &st) != 0) return "no part file";
    if (beside->state.load() == BesideRanges::kStateWrite && static_cast<uint64_t>(st.st_size) != kSize) {
      return "a part file of " + std::to_string(st.st_size);
    }
    const UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return "cannot open the part file";
    if (!beside->begin_write()) return "closed before the tail was written";
    const Status wrote = pwrite_all(fd.get(), std::span(bytes).subspan(kTail), kTail);
    beside->end_write();
    if (!wrote.ok()) return wrote.error().text();
    // With the subtrees of what it wrote, as the lanes hand them over; when the sender
    // sends the tail as well, its blocks land on the same bytes.
    beside->add(kTail, kSize, treehash_add(kTail, std::span(bytes).subspan(kTail), kSize));
    beside->back.store(kTail);
    uint64_t last = 0;
    const bool closed = test::wait_until([&] {
      const uint64_t front = beside->front.load();
      if (front < last) return true;
      last = front;
      return beside->closed();
    }, std::chrono::seconds(60));
    if (!closed) return "never closed";
    if (!beside->closed()) return "the front went down";
    if (beside->begin_write()) return "a write let through after the close";
    return "";
  });
  ASSERT_TRUE(side.ok());
  Received r = receive(*peer, folder, 1, settings);
  Result<std::string> side_result = side->join();
  ASSERT_TRUE(side_result.ok());
  EXPECT_EQ(*side_result, "");
  ASSERT_TRUE(r.run.status.ok()) << status_text(r.run.status);

  const uint64_t block = r.datagram_size - 48;
  const uint64_t blocks = (kSize + block - 1) / block;
  // Blocks that lie wholly inside the tail.
  const uint64_t first_whole = (kTail + block - 1) / block;
  const uint64_t tail_blocks = blocks - first_whole;
  const std::vector<MsgUntil> untils = messages_of<MsgUntil>(*peer);
  const SendCounts counts = peer->send_counts();
  if (c.until) {
    EXPECT_EQ(beside->state.load(), BesideRanges::kStateWrite);
    ASSERT_EQ(untils.size(), 1u);
    EXPECT_EQ(untils[0].block, first_whole);
    EXPECT_EQ(counts.blocks_skipped, tail_blocks);
    EXPECT_EQ(counts.blocks_sent, blocks - tail_blocks);
  } else {
    EXPECT_EQ(beside->state.load(), BesideRanges::kStateStayOut);
    EXPECT_TRUE(untils.empty());
    // The sender sent them all; those the side had written came twice.
    EXPECT_GE(duplicate_blocks(r.run.outcome), tail_blocks);
  }
  // The prefix lane 0 last saw: by then the sender's part, [0, kTail), had all arrived,
  // less what the lanes had not yet handed to the sink's writer.
  EXPECT_GE(beside->front.load(), kTail / 2);
  EXPECT_LE(beside->front.load(), kSize);
  EXPECT_EQ(r.run.outcome.bytes, kSize);
  EXPECT_EQ(r.run.outcome.local_blake3, expected);
  EXPECT_EQ(b3sum(folder / kName), expected);
  EXPECT_TRUE(no_receive_threads());
}

TEST(PeerBesideTest, RangesWrittenBesideCountAsPresentAndUntilGoesOutOnlyWhenAnnounced) {
  const BesideCase cases[] = {
      {"until announced", std::nullopt, true},
      {"until not announced", std::vector<std::string>{"pace", "checkprog"}, false},
  };
  for (const BesideCase& c : cases) {
    SCOPED_TRACE(c.name);
    receive_with_tail_beside(c);
  }
}

}  // namespace
}  // namespace tarlume
