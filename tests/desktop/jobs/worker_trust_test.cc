// The real worker, started by the driver, trusts the window's trusted-certificates.pem
// as it is when the worker starts: a server certified by an authority of the file is
// reached over HTTPS, and without it (no folder named, no file, a file of no
// certificate, the authority removed again) the worker fails on the certificate with
// the sentence the window shows.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "desktop/jobs/worker_driver.h"
#include "desktop/worker/worker_trust.h"
#include "tests/desktop/jobs/stub_job_table.h"
#include "tests/peer/ticket_server.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_pki.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::MiB;

class WorkerTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::write_random_file(served_, kSize, 91));
    testpeer::TicketServerOptions o;
    o.session.file = served_.string();
    o.ca_file = dir_.path() / "server-authority.pem";
    Result<std::unique_ptr<testpeer::TicketServer>> server = testpeer::TicketServer::start(std::move(o));
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = std::move(server).value();
    fs::create_directories(config_);
    fs::create_directories(in_);
  }

  // One attempt of a download over HTTPS, through the driver, with `folder` named to
  // the worker; its outcome.
  std::optional<Outcome> attempt(const std::optional<fs::path>& folder) {
    test::StubTable table(test::running_job(kSize), test::program_path("tarlume-desktop"));
    table.trusted = folder;
    WorkerJob job;
    job.ticket = server_->ticket();
    job.local = in_;
    job.transport = "https";
    RunHandle run;
    (void)drive_transfer_worker(table, test::kStubJob, run, job);
    if (table.settled.size() != 1) {
      ADD_FAILURE() << table.settled.size() << " settlements";
      return std::nullopt;
    }
    return table.settled.front().outcome;
  }

  static constexpr uint64_t kSize = 1 * MiB;
  test::ScratchDir dir_;
  const fs::path served_ = dir_.path() / "served.bin";
  const fs::path config_ = dir_.path() / "config";
  const fs::path in_ = dir_.path() / "in";
  std::unique_ptr<testpeer::TicketServer> server_;
};

TEST_F(WorkerTrustTest, EachWorkerTrustsTheWindowsFileAsItIsWhenItStarts) {
  const std::string other = test::make_authority("Tarlume Other Test Authority", std::time(nullptr)).pem();
  const std::string authority = test::read_text(dir_.path() / "server-authority.pem").value_or("");
  ASSERT_NE(authority.find("BEGIN CERTIFICATE"), std::string::npos);
  // The workers' route memory stays in the test's folder; the name this process
  // inherited never reaches a worker that is named no folder.
  const test::ScopedEnv state("XDG_STATE_HOME", (dir_.path() / "state").string());
  const fs::path trusting = dir_.path() / "trusting";
  fs::create_directories(trusting);
  test::write_text(trusting / "trusted-certificates.pem", authority);
  const test::ScopedEnv inherited(std::string(kTrustedFolderVariable), trusting.string());

  const std::string refused = "127.0.0.1:" + std::to_string(server_->web().port()) +
                              "'s security certificate could not be verified, so nothing was sent. Ask the server's "
                              "administrator to fix its certificate. If your company uses its own certificate "
                              "authority, add it to Tarlume: in Tarlume Desktop's settings, or with --ca-file. (";
  struct Case {
    const char* name;
    bool folder;                       // the config folder named, else none
    std::optional<std::string> file;   // trusted-certificates.pem; none: no file
    bool reached;
  };
  // In this order: each worker reads the file as the row before left it.
  const Case cases[] = {
      {"no folder named", false, authority, false},
      {"no file", true, std::nullopt, false},
      {"a file of no certificate", true, "not a certificate\n", false},
      {"another authority only", true, other, false},
      {"the server's authority after another", true, other + authority, true},
      {"the server's authority removed", true, other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = config_ / "trusted-certificates.pem";
    if (c.file) {
      test::write_text(file, *c.file);
    } else {
      fs::remove(file);
    }
    const std::optional<Outcome> o = attempt(c.folder ? std::optional<fs::path>(config_) : std::nullopt);
    ASSERT_TRUE(o.has_value());
    if (c.reached) {
      EXPECT_TRUE(o->ok) << o->error.value_or("");
      EXPECT_EQ(test::b3sum_file(in_ / "file.bin"), test::b3sum_file(served_));
      continue;
    }
    EXPECT_FALSE(o->ok);
    EXPECT_FALSE(o->no_answer);
    EXPECT_TRUE(o->error.value_or("").starts_with(refused)) << o->error.value_or("");
  }
}

}  // namespace
}  // namespace tarlume
