// The server-copy check of a download onto an existing file and the clean-up of a
// cancelled set, each beside its baseline in the same run:
//
//   first   Start to the skipped job for a local file the peer holds (the local file
//           hashed) beside `b3sum` of the same file and one /file request, with
//           file_blake3_hex alone for reference
//   again   the same Start with the checksum remembered, beside one /file request
//   clean   the AppState lock hold of clean_partial_files on a set folder, beside
//           tree_collect_files of the same folder alone
//
// Goals: first within 1.2 × (b3sum + request), again within 2 × request.
//
//   build/release/bench/server_copy_bench [MiB [files]]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread.h"
#include "bench/measured_run.h"
#include "desktop/jobs/offer_start.h"
#include "desktop/jobs/partial_files.h"
#include "desktop/jobs/server_copy.h"
#include "engine/ticket/ticket.h"
#include "engine/tree/tree_list.h"
#include "engine/treehash/file_hash.h"
#include "receive/files/ticket_server_file.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/ticket_files_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/test_pki.h"
#include "version/client_identity.h"

namespace {

using namespace tarlume;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kSecret = "bench-copy-secret";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Start on a fresh offer of the file, until its job has ended; true when it was skipped.
bool start_to_skipped(AppState& state, const fs::path& folder, const std::string& ticket_text, uint64_t size) {
  LinkOffer offer;
  offer.ticket.host = "127.0.0.1";
  offer.ticket.direction = "download";
  offer.ticket.remote_path = "in/big.bin";
  offer.ticket.file_name = "big.bin";
  offer.ticket.size = size;
  offer.local = folder;
  offer.existing = OfferExisting::File;
  offer.ticket_text = ticket_text;
  {
    const std::lock_guard lock(state.lock);
    offer.id = state.next_id++;
    state.offers.push_back(std::move(offer));
  }
  if (start_offer(state, state.next_id - 1)) return false;
  join_released_threads();
  const std::lock_guard lock(state.lock);
  return !state.jobs.empty() && state.jobs.back().driven.state == JobState::Done && !state.jobs.back().same.empty();
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4096) * test::MiB;
  const uint64_t files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const test::TestPki pki = test::TestPki::make(std::time(nullptr));
  set_trusted_certificates({pki.root.der()});
  test::ScratchDir dir(test::scratch_base(size + (uint64_t{1} << 30)));
  const fs::path local = dir / "big.bin";
  if (!test::write_random_file(local, size, 7)) return 1;
  Clock::time_point t_hash = Clock::now();
  const std::optional<std::string> hex = file_blake3_hex(local, {});
  const double hash_s = seconds_since(t_hash);
  if (!hex) return 1;

  testpeer::TicketPeerState peer_state(kSecret);
  testpeer::TicketFilesApi api(peer_state);
  api.script_file({{200, R"({"file":{"bytes":)" + std::to_string(size) + R"(,"checksum":")" + *hex + R"("}})"}});
  testpeer::HttpsPeerOptions options;
  options.cert = pki.leaf.x509.get();
  options.key = pki.leaf.key.get();
  options.chain = {pki.intermediate.x509.get()};
  options.routes = [&](httplib::Server& s) { api.install(s); };
  int code = 1;
  {
    testpeer::HttpsPeer peer(options);
    Ticket ticket;
    ticket.v = 1;
    ticket.h = "127.0.0.1";
    ticket.w = peer.port();
    ticket.p = 1;
    ticket.i = {7};
    ticket.s = kSecret;
    ticket.d = "download";
    ticket.n = "in/big.bin";
    ticket.b = size;
    const std::string text = canonical_ticket_text(ticket);

    Result<ServerClient> client = ServerClient::make(peer.origin(), user_agent_text());
    if (!client.ok()) return 1;
    Clock::time_point t0 = Clock::now();
    const bool asked = ticket_server_file(*client, ticket, size, true).ok();
    const double request_s = seconds_since(t0);
    const bench::MeasuredRun b3sum = bench::run_measured({"b3sum", "--no-names", local.string()});

    std::shared_ptr<AppState> state = make_app_state();
    state->settings.if_exists = IfExists::Compare;
    install_server_copy_hooks(state->hooks, ServerCopyTools{WaitClock::system(), std::make_shared<ChecksumCache>(std::nullopt)});
    t0 = Clock::now();
    const bool first = start_to_skipped(*state, dir.path(), text, size);
    const double first_s = seconds_since(t0);
    t0 = Clock::now();
    const bool again = start_to_skipped(*state, dir.path(), text, size);
    const double again_s = seconds_since(t0);
    std::printf("copy check %llu MiB  first %.3f s (skipped %d)  b3sum %.3f s (exit %d) + request %.4f s  "
                "first/(b3sum+request) %.2f (goal <= 1.2)\n",
                static_cast<unsigned long long>(size / test::MiB), first_s, first, b3sum.seconds, b3sum.exit, request_s,
                first_s / (b3sum.seconds + request_s));
    std::printf("           (file_blake3_hex alone %.3f s)\n", hash_s);
    std::printf("           again %.4f s (skipped %d)  lone request %.4f s  again/request %.2f (goal <= 2)\n", again_s,
                again, request_s, again_s / request_s);
    code = asked && first && again && b3sum.exit == 0 ? 0 : 1;
  }
  fs::remove(local);

  // A set folder of `files` files in 100 folders, one in ten a per-file part file.
  const fs::path set = dir / "Set";
  for (uint64_t i = 0; i < files; ++i) {
    const fs::path sub = set / ("d" + std::to_string(i % 100));
    if (i < 100) fs::create_directories(sub);
    const std::string name = i % 10 == 0 ? "." + std::to_string(i) + ".tarlume-part" : std::to_string(i) + ".txt";
    const int fd = ::open((sub / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  std::vector<std::string> listed;
  Clock::time_point t0 = Clock::now();
  tree_collect_files(set, "", listed);
  const double collect_s = seconds_since(t0);
  std::shared_ptr<AppState> state = make_app_state();
  Job job;
  TicketView view;
  view.direction = "download";
  view.file_name = "Set";
  view.set = true;
  job.set_ticket(view);
  job.local = dir.path();
  t0 = Clock::now();
  {
    const std::lock_guard lock(state->lock);
    clean_partial_files(job);
  }
  const double clean_s = seconds_since(t0);
  std::printf("clean %zu files  lock hold %.3f s  tree_collect_files alone %.3f s  ratio %.2f\n", listed.size(),
              clean_s, collect_s, clean_s / collect_s);
  return code;
}
