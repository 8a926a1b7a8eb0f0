// File carriage of the sync client against the sync test peer over loopback http, each
// figure beside its baseline in the same run:
//
//   files    1,000 upload_file calls of 4 KiB (ticket, create, part, finish, done),
//            beside 1,000 bare request_ticket calls through the same client; time per
//            call of each and their ratio (goal: at most 3 x per file)
//   hash     the descriptor form of file_blake3_hex on a cached file (1 GiB unless
//            told) beside the path form, best of three each; GiB/s and the
//            descriptor's rate over the path's (goal: at least 0.95 x)
//
//   build/release/bench/sync_carriage_bench [files] [MiB]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "bench/measured_run.h"
#include "engine/treehash/file_hash.h"
#include "sync/remote/sync_client.h"
#include "sync/remote/sync_ticket.h"
#include "tests/peer/sync_peer.h"
#include "tests/support/files.h"
#include "version/client_identity.h"

namespace {

using namespace tarlume;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tarlume-carriage-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "local");
  testpeer::SyncPeerOptions options;
  options.https.keep_alive_max = static_cast<size_t>(files) * 8 + 100;
  testpeer::SyncPeer peer(options);
  peer.add_root("r1", dir / "root");
  const SyncClient client = *SyncClient::make(peer.origin(), peer.add_device("dev-bench"), user_agent_text());

  std::vector<std::filesystem::path> locals;
  for (int i = 0; i < files; ++i) {
    locals.push_back(dir / "local" / ("f" + std::to_string(i)));
    if (!test::write_random_file(locals.back(), 4096, static_cast<uint64_t>(i) + 1)) return 1;
  }
  if (!client.request_ticket({"r1", "warm", "upload", {}, false, 4096}).ok()) return 1;  // the connection

  Clock::time_point t0 = Clock::now();
  int tickets = 0;
  for (int i = 0; i < files; ++i) {
    tickets += client.request_ticket({"r1", "t/" + std::to_string(i), "upload", {}, false, 4096}).ok();
  }
  const double ticket_ms = bench::ms_since(t0) / files;
  t0 = Clock::now();
  int sent = 0;
  for (int i = 0; i < files; ++i) {
    const SyncTransfer transfer;
    Result<std::optional<std::string>> r = client.upload_file("r1", "u/" + std::to_string(i), {}, locals[i], transfer);
    sent += r.ok() && r->has_value();
    if (!r.ok() && sent + 1 == i) std::fprintf(stderr, "upload %d: %s\n", i, r.error().text().c_str());
  }
  const double file_ms = bench::ms_since(t0) / files;
  std::printf("files    %d/%d uploads of 4 KiB %.3f ms each   %d/%d tickets %.3f ms each   per file/ticket %.2f\n",
              sent, files, file_ms, tickets, files, ticket_ms, file_ms / ticket_ms);

  const std::filesystem::path big = dir / "big.bin";
  if (!test::write_random_file(big, mib << 20, 11)) return 1;
  const UniqueFd fd(::open(big.c_str(), O_RDONLY | O_CLOEXEC));
  (void)file_blake3_hex(big, {});  // cached
  double path_s = 1e9;
  double fd_s = 1e9;
  bool same = true;
  for (int round = 0; round < 3; ++round) {
    t0 = Clock::now();
    const std::optional<std::string> by_path = file_blake3_hex(big, {});
    path_s = std::min(path_s, bench::ms_since(t0) / 1000);
    t0 = Clock::now();
    const Result<std::optional<std::string>> by_fd = file_blake3_hex(fd.get(), {});
    fd_s = std::min(fd_s, bench::ms_since(t0) / 1000);
    same = same && by_fd.ok() && *by_fd == by_path && by_path.has_value();
  }
  const double gib = static_cast<double>(mib) / 1024;
  std::printf("hash     %llu MiB cached: descriptor %.2f GiB/s   path %.2f GiB/s   descriptor/path %.2f%s\n",
              static_cast<unsigned long long>(mib), gib / fd_s, gib / path_s, path_s / fd_s,
              same ? "" : "   (hashes differ)");

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return sent == files && tickets == files && same ? 0 : 1;
}
