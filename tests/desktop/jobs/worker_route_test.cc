// The real worker under the automatic transport, driven as the window drives it, against
// the whole loopback server of one ticket: the route the worker takes reaches the job
// that the page draws, so that the card stops choosing a protocol and its lanes can be
// changed. The worker trusts the server's authority through SSL_CERT_FILE; a worker that
// cannot ask the server what it offers takes the bare fast route, which names none.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/jobs/worker_driver.h"
#include "tests/desktop/jobs/stub_job_table.h"
#include "tests/peer/ticket_server.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_paths.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::MiB;

// What the page makes of the job's fields: still choosing while there is no step and no
// route, or a route that is still being checked.
bool choosing(const DrivenJob& j) { return !j.step && (j.route.empty() || j.checking); }

TEST(AutomaticRouteJobTest, TheJobCarriesTheRouteTheWorkerTookFromItsFirstRouteLineOn) {
  struct Case {
    const char* name;
    uint8_t version;
    uint64_t size;          // of the one file, or of each of the set's two
    std::string route;      // the first route the job shows
    std::string lanes_why;  // where the lane count came from
  };
  const Case cases[] = {
      {"one file below the switch floor goes over HTTPS alone", 1, 8 * MiB, "https", "https"},
      {"one file above it takes the fast route that the probe found", 1, 80 * MiB, "udp", "new"},
      {"a set of files takes it too", 2, 2 * MiB, "udp", "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ScratchDir dir;
    const fs::path ca = dir / "ca.pem";
    // Set before the server's threads start; a fresh route memory gives the lanes "new".
    const test::ScopedEnv trust("SSL_CERT_FILE", ca.string());
    const test::ScopedEnv state("XDG_STATE_HOME", (dir / "state").string());
    testpeer::TicketServerOptions o;
    o.ca_file = ca;
    // UDP held below the loopback's pace, as a real link is.
    o.session.rate = 50e6;
    o.session.version = c.version;
    uint64_t total = c.size;
    if (c.version == 1) {
      o.session.file = (dir / "served.bin").string();
      ASSERT_TRUE(test::write_random_file(o.session.file, c.size, c.size));
    } else {
      const fs::path tree = dir / "Holiday";
      fs::create_directories(tree / "day 1");
      ASSERT_TRUE(test::write_random_file(tree / "a.jpg", c.size, 61));
      ASSERT_TRUE(test::write_random_file(tree / "day 1" / "b.jpg", c.size, 62));
      o.session.file = tree.string();
      o.session.name = "Holiday";
      total = 2 * c.size;
    }
    Result<std::unique_ptr<testpeer::TicketServer>> server = testpeer::TicketServer::start(std::move(o));
    ASSERT_TRUE(server.ok()) << server.error().text();

    test::StubTable table(test::running_job(total), test::program_path("tarlume-desktop"));
    WorkerJob job;
    job.ticket = (*server)->ticket();
    job.local = dir / "in";
    job.transport = "auto";
    RunHandle run;
    (void)drive_transfer_worker(table, test::kStubJob, run, job);
    ASSERT_EQ(table.settled.size(), 1U);
    ASSERT_TRUE(table.settled[0].outcome.has_value()) << table.settled[0].details;
    EXPECT_TRUE(table.settled[0].outcome->ok) << table.settled[0].outcome->error.value_or("") << "\n"
                                              << table.settled[0].details;

    const std::vector<DrivenJob>& seen = table.published;
    size_t first = 0;
    while (first < seen.size() && seen[first].route.empty()) ++first;
    if (first == seen.size()) {
      ADD_FAILURE() << "no route reached the job\n" << table.settled[0].details;
      continue;
    }
    EXPECT_EQ(seen[first].route, c.route);
    EXPECT_FALSE(seen[first].checking);
    EXPECT_EQ(seen.back().lanes_why, c.lanes_why);
    EXPECT_GT(seen.back().lanes_running, 0);
    for (size_t i = first; i < seen.size(); ++i) EXPECT_FALSE(choosing(seen[i])) << "publication " << i;
  }
}

}  // namespace
}  // namespace tarlume
