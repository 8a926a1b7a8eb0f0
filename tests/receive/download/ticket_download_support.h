// A fixture for the HTTPS download tests: the loopback peer with the content and files
// areas of the ticket API over TLS, files served from a scratch folder, a local folder to
// download into, and an injected clock for the waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/disk/resume_state.h"
#include "receive/download/ticket_download.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/ticket_content_api.h"
#include "tests/peer/ticket_files_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/files.h"
#include "tests/support/https_peer_fixture.h"
#include "tests/support/scratch.h"

namespace tarlume::test {

inline constexpr const char* kTicketSecret = "a-ticket-secret";

class ContentPeerTest : public ApiPeerTest {
 protected:
  void SetUp() override {
    ApiPeerTest::SetUp();
    start_peer([this](httplib::Server& s) {
      content_.install(s);
      files_.install(s);
    });
  }
  void TearDown() override {
    content_.gate().stop();
    ApiPeerTest::TearDown();
  }

  // A file of `size` pseudo-random bytes in the server's folder, served as `path`.
  fs::path serve(const std::string& path, uint64_t size, uint64_t seed, int64_t modified = 1'700'000'000'000'000'000) {
    const fs::path file = server_dir_ / ("f" + std::to_string(served_++));
    EXPECT_TRUE(write_random_file(file, size, seed));
    content_.add_file(path, file, modified);
    return file;
  }

  static DownloadItem item(const std::string& path, uint64_t size, const fs::path& target,
                           std::optional<int64_t> modified = 1'700'000'000'000'000'000) {
    DownloadItem i;
    i.modified = modified;
    i.path = path;
    i.target = target;
    i.bytes = size;
    return i;
  }

  Result<DownloadResult> download(const std::vector<DownloadItem>& items, const DownloadOptions& o = {}) {
    return ticket_https_download(client_, kTicketSecret, items, o);
  }

  // The Range headers of the content requests logged from `from` on.
  std::vector<std::string> ranges_asked(size_t from = 0) const {
    std::vector<std::string> out;
    const std::vector<testpeer::TicketLogEntry> log = state_.entries_for("/content");
    for (size_t i = from; i < log.size(); ++i) out.push_back(log[i].range);
    return out;
  }

  static std::optional<ResumeState> record_of(const fs::path& target) {
    const Result<PartPaths> p = part_and_resume_paths(target);
    if (!p.ok()) return std::nullopt;
    return parsed_file(p->resume, resume_state_parse);
  }

  testpeer::TicketPeerState state_{kTicketSecret};
  testpeer::TicketContentApi content_{state_};
  testpeer::TicketFilesApi files_{state_};
  ScratchDir server_dir_;
  ScratchDir local_dir_;
  int served_ = 0;
};

}  // namespace tarlume::test
