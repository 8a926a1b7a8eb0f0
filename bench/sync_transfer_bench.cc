// A pass's file transfers against the sync test peer over loopback http, beside the
// landed ticket transfers of the same file plus b3sum, in the same run:
//
//   run_upload + run_download of one file (1 GiB unless told), with their rows,
//   records and the download's verification, beside upload_file + download_file of
//   the same file and one b3sum of it; seconds of each and their ratio (goal: at
//   most 1.1 x)
//
//   build/release/bench/sync_transfer_bench [MiB]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/measured_run.h"
#include "sync/pass/file_transfers.h"
#include "sync/remote/sync_client.h"
#include "sync/store/folder_rows.h"
#include "sync/store/server_rows.h"
#include "sync/store/state_db.h"
#include "tests/peer/sync_peer.h"
#include "tests/support/files.h"
#include "version/client_identity.h"

namespace {

using namespace tarlume;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Looks at the first page only, listed from the root, so `path` is the full one (b/big.bin) while
// the entry returned carries `rel`, the name within the synced folder (big.bin). A failed listing
// and an absent file both give nullopt.
std::optional<RemoteEntry> listed(const SyncClient& client, const std::string& path, const std::string& rel) {
  Result<ServerListPage> page = client.list_tree_page("r1", "", std::nullopt);
  if (!page.ok()) return std::nullopt;
  for (const ServerFileEntry& e : page->entries) {
    if (e.path == path) return RemoteEntry{rel, false, e.size, e.modified_unix, e.version, e.blake3};
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const fs::path dir = fs::temp_directory_path() / ("tarlume-transfer-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "local" / "a");
  fs::create_directories(dir / "local" / "b");
  fs::create_directories(dir / "root" / "b");
  testpeer::SyncPeer peer;
  peer.add_root("r1", dir / "root");
  const std::string token = peer.add_device("dev-bench");
  const SyncClient client = *SyncClient::make(peer.origin(), token, user_agent_text());
  const fs::path src_a = dir / "local" / "a" / "big.bin";
  // Shifting by 20 turns MiB into bytes: 1024 becomes 1,073,741,824.
  if (!test::write_random_file(src_a, mib << 20, 5)) return 1;
  // The same bytes under a second folder, so the baseline's hash also fits the pass's file, while
  // neither run meets the other's file on the server.
  fs::copy_file(src_a, dir / "local" / "b" / "big.bin");

  // The baseline: the landed ticket transfers and one b3sum.
  Clock::time_point t0 = Clock::now();
  Result<std::optional<std::string>> up = client.upload_file("r1", "a/big.bin", {}, src_a, SyncTransfer{});
  // The download needs the size, version and hash the server now lists. The lookup is timed here
  // and again after run_upload, so both sides carry it.
  const std::optional<RemoteEntry> entry_a = listed(client, "a/big.bin", "big.bin");
  if (!up.ok() || !entry_a) return std::fprintf(stderr, "baseline upload: %s\n", up.ok() ? "not listed" : up.error().text().c_str()), 1;
  ServerFileEntry server_a{"a/big.bin", "file", entry_a->size, entry_a->modified_unix, entry_a->version,
                           entry_a->blake3};
  Result<bool> down = client.download_file("r1", "a/big.bin", server_a, dir / "local" / "a" / "back.bin", SyncTransfer{});
  // Timed, because the pass's download verifies its file too. The hash is also the reference for
  // the last check.
  const std::optional<std::string> b3 = test::b3sum_file(dir / "local" / "a" / "back.bin");
  const double base_s = bench::ms_since(t0) / 1000;
  // A download can succeed as a call and still return false, so both levels are tested.
  if (!down.ok() || !*down || !b3) return std::fprintf(stderr, "baseline download failed\n"), 1;

  // The pass's transfers of the same file, with a real state.db.
  Result<StateDb> db = open_state_db(dir / "state.db");
  if (!db.ok()) return 1;
  SyncContext context;
  PassState pass;
  // Points into `db`, as `remote` points at `client`; both must outlive `pass`.
  pass.db = &*db;
  pass.server.id = "srv";
  pass.server.device_id = "dev-bench";
  pass.folder.id = "fld";
  pass.folder.server_id = "srv";
  pass.folder.root_id = "r1";
  pass.folder.remote_path = "b";
  pass.remote = &client;
  pass.server.origin = peer.origin();
  pass.server.host = "127.0.0.1";
  pass.server.company_name = "Bench";
  pass.server.kind = "team";
  pass.server.account_email = "a@example.com";
  pass.server.device_name = "bench";
  pass.folder.label = "B";
  pass.folder.local_path = (dir / "local" / "b").string();
  // The rows are saved from the same structs the pass uses, so the two agree. The server goes
  // first, since the folder refers to it by id.
  if (!upsert_server_row(*db, pass.server).ok() || !save_folder(*db, pass.folder).ok()) return 1;
  pass.local_root = dir / "local" / "b";
  pass.cancel = std::make_shared<CancelFlag>(false);
  pass.budget_period = "2026-12";
  // Started from the context's own clock, the one handed to the transfers below.
  pass.guard = RemoteChangeGuard::start(context.clock.now_ns(), 0);
  const fs::path src_b = pass.local_root / "big.bin";
  t0 = Clock::now();
  Result<ActionOutcome> sent = run_upload(pass, context, "big.bin", {}, *local_file_stat(src_b));
  const std::optional<RemoteEntry> entry_b = listed(client, "b/big.bin", "big.bin");
  if (!sent.ok() || *sent != ActionOutcome::Done || !entry_b) {
    std::fprintf(stderr, "run_upload: %s\n", sent.ok() ? "not done or not listed" : sent.error().text().c_str());
    return 1;
  }
  // With the sent copy gone, the file hashed at the end can only be the one run_download wrote.
  fs::remove(src_b);
  Result<ActionOutcome> got = run_download(pass, context, "big.bin", std::nullopt, *entry_b, std::nullopt);
  const double pass_s = bench::ms_since(t0) / 1000;
  // Hashed after the clock has stopped, so this check is not charged to the pass. A hash that
  // could not be made is nullopt and does not equal `b3`, which is known to be set here.
  const bool ok = got.ok() && *got == ActionOutcome::Done && test::b3sum_file(src_b) == b3;
  // Printed for a failed run too, marked as such; the exit status follows `ok` and not the ratio.
  std::printf("transfer %llu MiB each way: run_upload+run_download %.2f s   upload_file+download_file+b3sum %.2f s   "
              "ratio %.2f%s\n",
              static_cast<unsigned long long>(mib), pass_s, base_s, pass_s / base_s, ok ? "" : "   (failed)");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok ? 0 : 1;
}
