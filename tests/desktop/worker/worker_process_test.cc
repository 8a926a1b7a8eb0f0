// The real tarlume-desktop started with --transfer-worker, a job on its standard input,
// against the loopback session peer: its outcome line, its exit status, its lines on
// standard error, and what lands on disk (checked with b3sum). Each test gives the
// worker a state folder of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "engine/sys/child_process.h"
#include "engine/sys/osutil.h"
#include "receive/route/worker_job.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/session_peer.h"
#include "tests/peer/ticket_content_api.h"
#include "tests/peer/ticket_files_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/peer/ticket_upload_api.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/self_spawn.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_pki.h"

#include <httplib.h>

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::MiB;
using testpeer::SessionPeer;
using testpeer::SessionPeerOptions;

// Starts a worker process, hands it one job and judges it from outside, by its exit status, its
// two output streams and the b3sum digests of the files on disk. A test starts a loopback peer,
// puts the peer's ticket into a WorkerJob and sends the written job through run_worker, which
// reads both outputs to their end and parses the outcome line into a WorkerRun. The peer must stay
// alive until run_worker returns. Tests that use HTTPS pass the root of a throwaway PKI to the
// worker in its environment. The last pair of tests checks that a worker ends with its parent.
const std::string kProgram = test::program_path("tarlume-desktop");

// What one run left behind. A worker that could not be spawned gives the defaults, with no
// outcome, so tests assert that `outcome` has a value before they look inside it.
struct WorkerRun {
  int status = -1;  // exit code; -1 when it ended by a signal
  std::string out;
  std::string err;
  std::optional<Outcome> outcome;
};

// Runs the worker with `input` on its standard input and both outputs read to their
// end (the worker ends by itself: every route it takes is bounded).
WorkerRun run_worker(const std::string& input, const fs::path& state,
                     std::vector<std::pair<std::string, std::string>> env = {}) {
  ChildSpec spec;
  spec.argv = {kProgram, "--transfer-worker"};
  spec.env = std::move(env);
  // Keeps the worker's state inside the test's scratch folder. Several runs in one test pass the
  // same folder, so they share that state.
  spec.env.emplace_back("XDG_STATE_HOME", state.string());
  spec.in = ChildIo::Pipe;
  spec.out = ChildIo::Pipe;
  spec.err = ChildIo::Pipe;
  Result<ChildProcess> child = spawn_child(spec);
  WorkerRun run;
  if (!child.ok()) {
    ADD_FAILURE() << child.error().text();
    return run;
  }
  // The whole input is written before any output is read, so it must be small enough for the
  // worker to take while nobody drains its outputs. A failed write is recorded without leaving the
  // function, since the child still has to be read out and reaped.
  EXPECT_TRUE(write_all(child->stdin_fd.get(),
                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()))
                  .ok());
  // Closing the write end is how the worker sees the end of its input. For the empty job no byte
  // is written at all, and this close is the whole message.
  child->stdin_fd.reset();
  // Both pipes are watched together. Reading one to its end first could hang both processes: the
  // worker would block on a full second pipe and never close the first.
  pollfd fds[2] = {{child->stdout_fd.get(), POLLIN, 0}, {child->stderr_fd.get(), POLLIN, 0}};
  std::string* into[2] = {&run.out, &run.err};
  int open_ends = 2;
  while (open_ends > 0) {
    // A failed poll, such as one interrupted by a signal, is simply tried again. The timeout of -1
    // leaves the length of the wait to the worker.
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including a bare hang-up, because the read then returns 0 and
      // marks the end of that stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of file or a real read error closes this stream for good. poll ignores a negative
        // descriptor, so the slot can stay in the array while the other stream is read on. An
        // interrupted read takes neither branch and is repeated in the next round.
        fds[i].fd = -1;
        --open_ends;
      }
    }
  }
  // Reaped after both streams have ended, so the worker cannot be stuck writing to a pipe while
  // this call waits for it.
  const Result<int> waited = wait_child(*child);
  if (waited.ok()) run.status = exit_code(*waited).value_or(-1);
  run.outcome = find_outcome(run.out);
  return run;
}

class WorkerProcessTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(in); }

  // Returns null after recording the failure, because a gtest ASSERT cannot be used in a function
  // that returns a value. Callers check the pointer themselves.
  std::unique_ptr<SessionPeer> start(SessionPeerOptions o) {
    Result<std::unique_ptr<SessionPeer>> peer = SessionPeer::start(std::move(o));
    if (!peer.ok()) {
      ADD_FAILURE() << peer.error().text();
      return nullptr;
    }
    return std::move(peer).value();
  }

  WorkerRun run_job(const WorkerJob& job) {
    const Result<std::string> text = job.write();
    EXPECT_TRUE(text.ok());
    // A job that cannot be written has already failed the test above. The worker still runs, on
    // empty input, so the caller gets an ordinary WorkerRun to look at.
    return run_worker(text.ok() ? *text : std::string(), dir / "state");
  }

  // One job over `transport` into `local` against a peer started with `o`; nothing
  // when the peer did not start.
  std::optional<WorkerRun> run_against(SessionPeerOptions o, const std::string& transport, const fs::path& local) {
    // The peer lives in this function, so it serves for as long as run_job blocks and is gone when
    // the caller gets the result.
    std::unique_ptr<SessionPeer> peer = start(std::move(o));
    if (peer == nullptr) return std::nullopt;
    WorkerJob job;
    job.ticket = peer->ticket();
    job.local = local;
    job.transport = transport;
    return run_job(job);
  }

  // A whole file down and up again over `transport`, checked against b3sum.
  void each_way(const fs::path& file, const std::string& transport) {
    // The expected digest comes from the b3sum program, so the worker's own hashing is compared
    // with an independent result. An ASSERT in this helper leaves the helper alone: the calling
    // test goes on with its next transport.
    const std::optional<std::string> b3 = test::b3sum_file(file);
    ASSERT_TRUE(b3.has_value()) << "b3sum did not run";
    const uint64_t size = fs::file_size(file);
    {
      SCOPED_TRACE("download over " + transport);
      SessionPeerOptions o;
      o.file = file.string();
      std::unique_ptr<SessionPeer> peer = start(o);
      ASSERT_NE(peer, nullptr);
      WorkerJob job;
      job.ticket = peer->ticket();
      job.local = in;
      job.transport = transport;
      const WorkerRun r = run_job(job);
      ASSERT_TRUE(r.outcome.has_value()) << r.out << "\n" << r.err;
      EXPECT_TRUE(r.outcome->ok) << r.outcome->error.value_or("") << "\n" << r.err;
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.outcome->verified, true);
      // Two separate checks: this one covers the digest the worker reports, and the b3sum check
      // below covers the bytes that are really on disk.
      EXPECT_EQ(r.outcome->blake3, b3);
      EXPECT_EQ(r.outcome->bytes, size);
      EXPECT_EQ(test::b3sum_file(in / "file.bin"), b3);
      EXPECT_NE(r.err.find("tarlume-route: " + transport + "\n"), std::string::npos) << r.err;
      // The next each_way call expects its download at this same path with the same content. A
      // file left here would pass that check even if nothing new had arrived.
      fs::remove(in / "file.bin");
    }
    {
      SCOPED_TRACE("upload over " + transport);
      // A folder for each transport, so a file found there after the run came over that transport.
      const fs::path up = dir / ("up-" + transport);
      fs::create_directories(up);
      SessionPeerOptions o;
      o.direction = "upload";
      o.folder = up.string();
      std::unique_ptr<SessionPeer> peer = start(o);
      ASSERT_NE(peer, nullptr);
      WorkerJob job;
      job.ticket = peer->ticket();
      job.local = file;
      job.transport = transport;
      const WorkerRun r = run_job(job);
      ASSERT_TRUE(r.outcome.has_value()) << r.out << "\n" << r.err;
      EXPECT_TRUE(r.outcome->ok) << r.outcome->error.value_or("") << "\n" << r.err;
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.outcome->verified, true);
      EXPECT_EQ(r.outcome->blake3, b3);
      EXPECT_EQ(test::b3sum_file(up / "file.bin"), b3);
      fs::remove(up / "file.bin");
    }
  }

  test::ScratchDir dir;
  fs::path in = dir / "in";
};

TEST_F(WorkerProcessTest, UnreadableJobGivesTheFailureOutcomeAndNothingElse) {
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"", "the job is not readable: EOF while parsing a value at line 1 column 0"},
      {"  \n", "the job is not readable: EOF while parsing a value at line 2 column 0"},
      {"{\"local\":\"/tmp\"}\xff", "no job given: stream did not contain valid UTF-8"},
      {"{\"local\":\"/tmp\"}", "the job is not readable: missing field `ticket` at line 1 column 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const WorkerRun r = run_worker(c.input, dir / "state");
    EXPECT_EQ(r.status, 1);
    // The whole stream is compared, not searched, so one extra line on standard output fails the
    // test.
    EXPECT_EQ(r.out, failure_outcome(c.error).line());
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(WorkerProcessTest, FileEachWayOverUdpAndTcp) {
  const fs::path file = dir / "file.bin";
  ASSERT_TRUE(test::write_random_file(file, 24 * MiB, 11));
  each_way(file, "udp");
  each_way(file, "tcp");
}

TEST_F(WorkerProcessTest, SetOfFilesLandsInANewFolder) {
  const fs::path tree = dir / "Holiday";
  fs::create_directories(tree / "day 1");
  ASSERT_TRUE(test::write_random_file(tree / "a.jpg", 3 * MiB, 21));
  ASSERT_TRUE(test::write_random_file(tree / "day 1" / "b.jpg", 100'000, 22));
  SessionPeerOptions o;
  // A folder is served with version 2, as in the "set" row further down, where the single files
  // use version 1.
  o.version = 2;
  o.file = tree.string();
  o.name = "Holiday";
  std::unique_ptr<SessionPeer> peer = start(o);
  ASSERT_NE(peer, nullptr);
  WorkerJob job;
  job.ticket = peer->ticket();
  job.local = in;
  job.transport = "udp";
  const WorkerRun r = run_job(job);
  ASSERT_TRUE(r.outcome.has_value()) << r.out << "\n" << r.err;
  EXPECT_TRUE(r.outcome->ok) << r.outcome->error.value_or("") << "\n" << r.err;
  EXPECT_EQ(r.outcome->reused_bytes, 0u);
  // No delta preparation for a set of files.
  EXPECT_EQ(r.err.find("tarlume-step"), std::string::npos) << r.err;
  // The name stands twice in the path: a new folder is made to hold the set, and the served folder
  // lies inside it. So a.jpg ends up two levels below `in`.
  EXPECT_EQ(test::b3sum_file(in / "Holiday" / "Holiday" / "a.jpg"), test::b3sum_file(tree / "a.jpg"));
  EXPECT_EQ(test::b3sum_file(in / "Holiday" / "Holiday" / "day 1" / "b.jpg"),
            test::b3sum_file(tree / "day 1" / "b.jpg"));
}

// Under automatic, against a server without HTTPS, the worker tells the route it took
// once the fast route is connected: UDP when it answers, TCP streams when it does not.
TEST_F(WorkerProcessTest, AutomaticTellsTheRouteItTook) {
  const fs::path file = dir / "file.bin";
  ASSERT_TRUE(test::write_random_file(file, 1 * MiB, 17));
  for (const bool mute_udp : {false, true}) {
    const std::string route = mute_udp ? "tcp" : "udp";
    SCOPED_TRACE(route);
    SessionPeerOptions o;
    o.file = file.string();
    o.mute_udp = mute_udp;
    const std::optional<WorkerRun> run = run_against(o, "auto", in);
    ASSERT_TRUE(run.has_value());
    const WorkerRun& r = *run;
    ASSERT_TRUE(r.outcome.has_value()) << r.out << "\n" << r.err;
    EXPECT_TRUE(r.outcome->ok) << r.outcome->error.value_or("") << "\n" << r.err;
    // The leading line break asks for the route at the start of a line that follows an earlier
    // one. each_way, with its fixed transport, searches without it.
    EXPECT_NE(r.err.find("\ntarlume-route: " + route + "\n"), std::string::npos) << r.err;
    // Both rounds download to the same path, so the first file must not be there for the second.
    fs::remove(in / "file.bin");
  }
}

// Names from the server fit the disk: the one file of a download (a 300-byte name, a
// line break) and every file and folder of a set arrive under their safe names.
TEST_F(WorkerProcessTest, ReceivedNamesArriveUnderTheirSafeNames) {
  const fs::path file = dir / "plain.bin";
  ASSERT_TRUE(test::write_random_file(file, 1 * MiB, 13));
  const fs::path tree = dir / "Hol\niday";
  fs::create_directories(tree / "day\n1");
  ASSERT_TRUE(test::write_random_file(tree / "day\n1" / "a\tb.jpg", 200'000, 23));
  // The first name is 296 + 4 = 300 bytes, more than the 255 that common Linux file systems allow,
  // and arrives as its first 100 bytes, without the extension. Line breaks and tabs turn into "-".
  // In the set this happens to every part of the path: "day\n1" becomes "day-1" and "a\tb.jpg"
  // becomes "a-b.jpg".
  const struct {
    const char* name;
    uint8_t version;
    fs::path served;
    std::string ticket_name;
    fs::path original;
    fs::path arrived;
  } cases[] = {
      {"300-byte name", 1, file, std::string(296, 'x') + ".bin", file, in / std::string(100, 'x')},
      {"line break", 1, file, "two\nlines.bin", file, in / "two-lines.bin"},
      {"set", 2, tree, "Hol\niday", tree / "day\n1" / "a\tb.jpg", in / "Hol-iday" / "Hol-iday" / "day-1" / "a-b.jpg"},
  };
  // Nothing is removed between the rows, as each one arrives at a path of its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionPeerOptions o;
    o.version = c.version;
    o.file = c.served.string();
    o.name = c.ticket_name;
    const std::optional<WorkerRun> run = run_against(o, "udp", in);
    ASSERT_TRUE(run.has_value());
    const WorkerRun& r = *run;
    ASSERT_TRUE(r.outcome.has_value()) << r.out << "\n" << r.err;
    EXPECT_TRUE(r.outcome->ok) << r.outcome->error.value_or("") << "\n" << r.err;
    EXPECT_EQ(test::b3sum_file(c.arrived), test::b3sum_file(c.original));
  }
}

// A download larger than the room left fails on the fast route before its first byte,
// saying how much is needed, as the HTTPS route does: the disk is not filled for nothing.
TEST_F(WorkerProcessTest, TooLittleRoomFailsBeforeTheFirstByte) {
  // A file system of 8 MiB to receive a 24 MiB file, which itself lies in the scratch folder.
  // Where such a mount cannot be made, the test is skipped rather than failed.
  test::SmallTmpfs disk("8m");
  if (!disk.ok()) GTEST_SKIP() << "no small tmpfs for this test: " << disk.error();
  const fs::path file = dir / "file.bin";
  ASSERT_TRUE(test::write_random_file(file, 24 * MiB, 14));
  for (const std::string transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    SessionPeerOptions o;
    o.file = file.string();
    const std::optional<WorkerRun> run = run_against(o, transport, disk.path());
    ASSERT_TRUE(run.has_value());
    const WorkerRun& r = *run;
    ASSERT_TRUE(r.outcome.has_value()) << r.out << "\n" << r.err;
    EXPECT_FALSE(r.outcome->ok);
    EXPECT_EQ(r.outcome->bytes, 0u);
    // The compared text stops before the free space, which depends on the mount. The needed size
    // is fixed: 24 MiB is written as "24.0 MiB".
    EXPECT_TRUE(r.outcome->error.value_or("").starts_with("there is not enough space on this computer: 24.0 MiB "
                                                         "needed, "))
        << r.outcome->error.value_or("");
    const std::optional<SpaceInfo> space = free_space_at(disk.path());
    ASSERT_TRUE(space.has_value());
    // More than 7 of the 8 MiB must still be free, which leaves a little for bookkeeping but none
    // for a partly written file of any size. The TCP round uses the same mount after the UDP round
    // and needs that room as well.
    EXPECT_GT(space->available, 7 * MiB) << "the disk was left as it was";
  }
}

// Names from outside (the ticket's, the offered file's) reach the progress line; a
// line break in them must not start a line the window reads as its own.
TEST_F(WorkerProcessTest, NameCannotForgeALine) {
  // The file on disk carries a forged route line in its name, and the ticket's name below adds a
  // forged reuse line to it. The job runs over UDP, so a line naming https as the route could only
  // come from a name.
  const std::string forged = "x\ntarlume-route: https";
  const fs::path file = dir / forged;
  ASSERT_TRUE(test::write_random_file(file, 2 * MiB, 12));
  SessionPeerOptions o;
  o.file = file.string();
  o.name = forged + "\ntarlume-reused: 99";
  std::unique_ptr<SessionPeer> peer = start(o);
  ASSERT_NE(peer, nullptr);
  WorkerJob job;
  job.ticket = peer->ticket();
  job.local = in;
  job.transport = "udp";
  const WorkerRun r = run_job(job);
  ASSERT_TRUE(r.outcome.has_value()) << r.out << "\n" << r.err;
  EXPECT_TRUE(r.outcome->ok) << r.outcome->error.value_or("") << "\n" << r.err;
  // The three bytes are U+FFFD in UTF-8, put in place of the line break. Finding them shows that
  // the name did reach standard error, so the two searches below do not pass merely because it was
  // never printed.
  EXPECT_NE(r.err.find("x\xEF\xBF\xBDtarlume-route: https"), std::string::npos) << r.err;
  for (const std::string line : {"\ntarlume-route: https", "\ntarlume-reused: 99"}) {
    EXPECT_EQ(r.err.find(line), std::string::npos) << r.err;
  }
}

// A server whose fast route stays silent: the worker asks its HTTPS API whether the
// ticket still stands (/files answering the status of the row) and words the outcome
// by the answer.
TEST_F(WorkerProcessTest, SilentFastRouteThenTheTicketCheck) {
  const test::TestPki pki = test::TestPki::make(std::time(nullptr));
  const fs::path ca = dir / "ca.pem";
  test::write_text(ca, pki.root.pem());
  // A 410 means the ticket is gone and sets no_answer. A 204 means it still stands: a fixed
  // transport then fails with its own wording, while automatic moves to HTTPS if the server lists
  // that capability. A 404 settles nothing. The expected errors are prefixes, since the port in
  // the last one changes with every run.
  const struct {
    const char* name;
    int files_status;
    std::vector<std::string> capabilities;
    std::string transport;
    std::string error_start;
    bool no_answer;
    bool carried_on;
  } cases[] = {
      {"gone", 410, {}, "auto", "the server did not answer; ask for a new one: ", true, false},
      {"open, fixed transport", 204, {}, "udp",
       "could not reach the transfer port: the server did not answer; ask for a new one: ", false, false},
      {"unclear", 404, {}, "auto", "could not reach the transfer port: the server did not answer", false, false},
      // The HTTPS route then lists the files; this server answers 204 without a body.
      {"open, automatic, HTTPS offered", 204, {"ticket-https"}, "auto", "127.0.0.1:", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testpeer::HttpsPeerOptions options;
    options.cert = pki.leaf.x509.get();
    options.key = pki.leaf.key.get();
    options.chain = {pki.intermediate.x509.get()};
    const int status = c.files_status;
    options.routes = [status](httplib::Server& server) {
      // The pattern covers every GET below the ticket path, so the check of the ticket and a later
      // listing get the same status.
      server.Get(R"(/api/v1/transfers/ticket/.*)",
                 [status](const httplib::Request&, httplib::Response& res) { res.status = status; });
    };
    testpeer::HttpsPeer web(options);
    web.set_capabilities(c.capabilities);
    SessionPeerOptions o;
    // No file of this name is made. The peer stays mute on UDP and TCP and is here for its ports
    // and its ticket fields.
    o.file = (dir / "none").string();
    o.mute_udp = true;
    o.mute_tcp = true;
    std::unique_ptr<SessionPeer> peer = start(o);
    ASSERT_NE(peer, nullptr);
    testpeer::TicketFields f = peer->fields();
    f.h = "127.0.0.1:" + std::to_string(web.port());
    WorkerJob job;
    // Written again from the changed fields, because peer->ticket() does not carry the HTTPS
    // server that was put in above.
    job.ticket = testpeer::ticket_text(f);
    job.local = in;
    job.transport = c.transport;
    const Result<std::string> text = job.write();
    ASSERT_TRUE(text.ok());
    // run_worker is called directly since run_job takes no environment. SSL_CERT_FILE makes the
    // test root a trusted one for OpenSSL in the worker; the server sends the intermediate
    // certificate with its leaf, which completes the chain.
    const WorkerRun r = run_worker(*text, dir / "state", {{"SSL_CERT_FILE", ca.string()}});
    ASSERT_TRUE(r.outcome.has_value()) << r.out << "\n" << r.err;
    EXPECT_FALSE(r.outcome->ok);
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(r.outcome->error.has_value());
    EXPECT_TRUE(r.outcome->error->starts_with(c.error_start)) << *r.outcome->error;
    EXPECT_EQ(r.outcome->no_answer, c.no_answer);
    // Compares two truth values, so the line must be missing in the rows that do not carry on, and
    // not just present in the one that does.
    EXPECT_EQ(r.err.find("tarlume: carrying on over HTTPS\n") != std::string::npos, c.carried_on) << r.err;
  }
}

// "https": the route that goes over the server's ticket API alone, for an upload of
// `size` bytes against the peer's upload area.
void upload_over_https(const test::ScratchDir& dir, uint64_t size) {
  const test::TestPki pki = test::TestPki::make(std::time(nullptr));
  const fs::path ca = dir / "ca.pem";
  test::write_text(ca, pki.root.pem());
  const fs::path file = dir / "file.bin";
  ASSERT_TRUE(test::write_random_file(file, size, 41));
  const std::optional<std::string> b3 = test::b3sum_file(file);
  ASSERT_TRUE(b3.has_value());
  fs::create_directories(dir / "peer");
  // The same text goes into f.s further down; change the two together.
  testpeer::TicketPeerState state("https-secret");
  testpeer::TicketUploadApi uploads(state, dir / "peer");
  testpeer::HttpsPeerOptions options;
  options.cert = pki.leaf.x509.get();
  options.key = pki.leaf.key.get();
  options.chain = {pki.intermediate.x509.get()};
  options.routes = [&](httplib::Server& server) {
    uploads.install(server);
    server.Post(R"(/api/v1/transfers/ticket/done)",
                [](const httplib::Request&, httplib::Response& res) { testpeer::send_json(res, 200, "{}"); });
  };
  // Declared after `state` and `uploads`, which its routes use by reference. Locals are destroyed
  // in reverse order, so the server goes before the objects its handlers touch.
  testpeer::HttpsPeer web(options);
  web.set_capabilities({"ticket-https"});
  testpeer::TicketFields f;
  f.h = "127.0.0.1:" + std::to_string(web.port());
  f.p = 9;
  f.i = {5};
  f.s = "https-secret";
  f.d = "upload";
  f.n = "file.bin";
  WorkerJob job;
  job.ticket = testpeer::ticket_text(f);
  job.local = file;
  // With HTTPS fixed as the transport no SessionPeer is started, which is why the ticket's fields
  // are filled in by hand.
  job.transport = "https";
  const Result<std::string> text = job.write();
  ASSERT_TRUE(text.ok());
  const WorkerRun r = run_worker(*text, dir / "state", {{"SSL_CERT_FILE", ca.string()}});
  ASSERT_TRUE(r.outcome.has_value()) << r.out << "\n" << r.err;
  EXPECT_TRUE(r.outcome->ok) << r.outcome->error.value_or("") << "\n" << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.outcome->blake3, b3);
  EXPECT_EQ(r.outcome->bytes, size);
  EXPECT_EQ(r.outcome->resumed_bytes, 0u);
  // The three lines are searched as one string, so their order and the lack of anything between
  // them are checked too.
  EXPECT_NE(r.err.find("tarlume-lanes: 8 https\ntarlume-route: https\ntarlume: connecting to 127.0.0.1 over HTTPS\n"),
            std::string::npos)
      << r.err;
  const std::vector<testpeer::PeerUpload> held = uploads.uploads();
  // The peer must hold exactly one upload. A second one, for instance from a start over, would
  // fail here even with the right digest.
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].blake3, *b3);
}

TEST_F(WorkerProcessTest, UploadOverHttps) { upload_over_https(dir, 20 * MiB); }

// The same route for a download of `size` bytes against the peer's listing and content
// areas; the file lands beside the others under the ticket's name.
void download_over_https(const test::ScratchDir& dir, uint64_t size) {
  const test::TestPki pki = test::TestPki::make(std::time(nullptr));
  const fs::path ca = dir / "ca.pem";
  test::write_text(ca, pki.root.pem());
  // Served from a name that differs from the ticket's. The arrival is checked as file.bin, so the
  // name on the server's disk plays no part in it.
  const fs::path file = dir / "served.bin";
  ASSERT_TRUE(test::write_random_file(file, size, 42));
  const std::optional<std::string> b3 = test::b3sum_file(file);
  ASSERT_TRUE(b3.has_value());
  testpeer::TicketPeerState state("down-secret");
  testpeer::TicketFilesApi listing(state);
  listing.set_listing({testpeer::PeerListed{"file.bin", size, std::nullopt}});
  testpeer::TicketContentApi content(state);
  content.add_file("", file);
  content.add_file("file.bin", file);
  testpeer::HttpsPeerOptions options;
  options.cert = pki.leaf.x509.get();
  options.key = pki.leaf.key.get();
  options.chain = {pki.intermediate.x509.get()};
  options.routes = [&](httplib::Server& server) {
    listing.install(server);
    content.install(server);
  };
  testpeer::HttpsPeer web(options);
  web.set_capabilities({"ticket-https"});
  testpeer::TicketFields f;
  f.h = "127.0.0.1:" + std::to_string(web.port());
  f.p = 9;
  f.i = {6};
  f.s = "down-secret";
  f.d = "download";
  f.n = "file.bin";
  f.b = size;
  // The same folder as the fixture's `in`, which SetUp has already made; this free function cannot
  // reach that member.
  const fs::path in = dir / "in";
  WorkerJob job;
  job.ticket = testpeer::ticket_text(f);
  job.local = in;
  job.transport = "https";
  const Result<std::string> text = job.write();
  ASSERT_TRUE(text.ok());
  const WorkerRun r = run_worker(*text, dir / "state", {{"SSL_CERT_FILE", ca.string()}});
  ASSERT_TRUE(r.outcome.has_value()) << r.out << "\n" << r.err;
  EXPECT_TRUE(r.outcome->ok) << r.outcome->error.value_or("") << "\n" << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.outcome->bytes, size);
  EXPECT_EQ(r.outcome->resumed_bytes, 0u);
  EXPECT_EQ(test::b3sum_file(in / "file.bin"), b3);
  fs::remove(in / "file.bin");
  fs::remove(file);
}

TEST_F(WorkerProcessTest, DownloadOverHttps) { download_over_https(dir, 20 * MiB); }

// Automatic, a server without the probe: the fast route stays silent, the ticket is
// still open and the server offers HTTPS, so the worker carries on over HTTPS.
TEST_F(WorkerProcessTest, SilentFastRouteCarriesOnOverHttps) {
  const test::TestPki pki = test::TestPki::make(std::time(nullptr));
  const fs::path ca = dir / "ca.pem";
  test::write_text(ca, pki.root.pem());
  const fs::path file = dir / "file.bin";
  ASSERT_TRUE(test::write_random_file(file, 3 * MiB, 61));
  fs::create_directories(dir / "peer");
  testpeer::TicketPeerState state("carry-secret");
  testpeer::TicketUploadApi uploads(state, dir / "peer");
  testpeer::HttpsPeerOptions options;
  options.cert = pki.leaf.x509.get();
  options.key = pki.leaf.key.get();
  options.chain = {pki.intermediate.x509.get()};
  options.routes = [&](httplib::Server& server) {
    uploads.install(server);
    // The answer that keeps the ticket open: an empty 204, as in the rows of the ticket check
    // above. The real work then goes to the upload routes installed before it.
    server.Get(R"(/api/v1/transfers/ticket/files)",
               [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server.Post(R"(/api/v1/transfers/ticket/done)",
                [](const httplib::Request&, httplib::Response& res) { testpeer::send_json(res, 200, "{}"); });
  };
  testpeer::HttpsPeer web(options);
  web.set_capabilities({"ticket-https"});
  SessionPeerOptions o;
  o.direction = "upload";
  o.folder = (dir / "unused").string();
  // The session peer's ticket fields are used against the HTTPS peer as well, so both peers are
  // given the same text.
  o.secret_text = "carry-secret";
  o.mute_udp = true;
  o.mute_tcp = true;
  std::unique_ptr<SessionPeer> peer = start(o);
  ASSERT_NE(peer, nullptr);
  testpeer::TicketFields f = peer->fields();
  f.h = "127.0.0.1:" + std::to_string(web.port());
  WorkerJob job;
  job.ticket = testpeer::ticket_text(f);
  // The transport is left unset, so this run relies on the default of WorkerJob being automatic.
  job.local = file;
  const Result<std::string> text = job.write();
  ASSERT_TRUE(text.ok());
  const WorkerRun r = run_worker(*text, dir / "state", {{"SSL_CERT_FILE", ca.string()}});
  ASSERT_TRUE(r.outcome.has_value()) << r.out << "\n" << r.err;
  EXPECT_TRUE(r.outcome->ok) << r.outcome->error.value_or("") << "\n" << r.err;
  // The fast route was tried and given up. Without this check, a worker that went straight to
  // HTTPS would pass as well.
  EXPECT_NE(r.err.find("tarlume: carrying on over HTTPS\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.outcome->blake3, test::b3sum_file(file));
}

// The half of the next test that stands in for the window: starts a worker that will
// be busy for a while (a silent server, a continuing job), prints its pid and waits.
TEST(WorkerParentTest, DISABLED_ParentOfABusyWorker) {
  // Bound but never read. Datagrams sent to it vanish without a reply, while a closed port would
  // make the kernel report an error to the sender and could end the worker's wait early.
  const UniqueFd quiet(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const std::optional<SockAddr> any = SockAddr::parse("127.0.0.1:0");
  ASSERT_EQ(::bind(quiet.get(), any->sa(), any->len()), 0);
  SockAddr bound;
  socklen_t len = SockAddr::capacity();
  // Port 0 let the kernel choose, so the real port has to be read back. `len` goes in as the room
  // available and comes out as the length used.
  ASSERT_EQ(::getsockname(quiet.get(), bound.sa(), &len), 0);
  bound.set_len(len);
  testpeer::TicketFields f;
  f.p = bound.port();
  f.i = {1};
  f.s = "quiet";
  f.d = "download";
  f.n = "file.bin";
  WorkerJob job;
  job.ticket = testpeer::ticket_text(f);
  job.local = "/tmp";
  job.transport = "udp";
  job.continuing = true;
  ChildSpec spec;
  spec.argv = {kProgram, "--transfer-worker"};
  spec.in = ChildIo::Pipe;
  // Nobody here reads the worker's outputs, and an unread pipe could fill up and block it.
  spec.err = ChildIo::Discard;
  spec.out = ChildIo::Discard;
  Result<ChildProcess> child = spawn_child(spec);
  ASSERT_TRUE(child.ok());
  const std::string text = *job.write();
  ASSERT_TRUE(write_all(child->stdin_fd.get(),
                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
                  .ok());
  // The worker sees the end of its input now, well before the parent dies. Its later end therefore
  // cannot be caused by standard input closing.
  child->stdin_fd.reset();
  std::printf("worker %d\n", child->pid);
  // Standard output is a pipe here and so fully buffered. As this process never exits normally,
  // the line would stay in the buffer and the waiting test would hang.
  std::fflush(stdout);
  for (;;) ::pause();
}

TEST(WorkerParentTest, WorkerEndsWhenItsParentDies) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  test::SelfSpawnOptions o;
  o.test = "WorkerParentTest.DISABLED_ParentOfABusyWorker";
  o.out = out[1];
  const pid_t parent = test::spawn_self(o);
  ::close(out[1]);
  ASSERT_GT(parent, 0);
  // The child's test output comes first; its line names the worker.
  std::string line;
  char c = 0;
  // Reads byte by byte and drops each finished line, until the current one begins with "worker ".
  // The loop after it takes the rest of that line: from "worker 4711\n" the text "worker 4711"
  // remains.
  while (!line.starts_with("worker ") && ::read(out[0], &c, 1) == 1) {
    if (c == '\n') {
      line.clear();
    } else {
      line += c;
    }
    if (line.starts_with("worker ") && c == '\n') break;
  }
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // Skips the 7 characters of "worker ", giving 4711 in that example. If the pipe ended before
  // such a line came, the result is 0 and the next check fails with what was read.
  const int worker = line.starts_with("worker ") ? std::atoi(line.c_str() + 7) : 0;
  ASSERT_GT(worker, 0) << line;
  // Opened while the parent still lives, so the descriptor refers to this very process even if its
  // number is reused later. The worker is a grandchild, which waitpid cannot wait for from here.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, worker, 0));
  ASSERT_GE(pidfd, 0);
  ::kill(parent, SIGKILL);
  // Reaps the parent; -1 stands for an end by signal rather than by an exit code.
  EXPECT_EQ(test::wait_exit_code(parent), -1);
  // The worker would run for 90 s on its own; its parent's death ends it.
  pollfd p{pidfd, POLLIN, 0};
  // A pidfd becomes readable when its process ends, so this blocks until the worker is gone.
  EXPECT_EQ(::poll(&p, 1, -1), 1);
  ::close(pidfd);
}

// The gibibyte runs: release builds only.
class BigWorkerProcessTest : public WorkerProcessTest {};

TEST_F(BigWorkerProcessTest, GibibyteEachWayOverUdpTcpAndHttps) {
  const fs::path file = dir / "file.bin";
  ASSERT_TRUE(test::write_random_file(file, 1024 * MiB, 31));
  each_way(file, "udp");
  each_way(file, "tcp");
  // upload_over_https writes its own file.bin at this path. Removing each gibibyte file before the
  // next step also limits how much disk the test needs at one time; the download helper cleans up
  // after itself.
  fs::remove(file);
  upload_over_https(dir, 1024 * MiB);
  fs::remove(dir / "file.bin");
  download_over_https(dir, 1024 * MiB);
}

}  // namespace
}  // namespace tarlume
