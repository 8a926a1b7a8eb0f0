// The multi-part HTTPS upload against the loopback test peer over TLS, beside curl in
// the same run:
//
//   ours   ticket_https_upload of a cached file (2 GiB unless told) on 8 part threads,
//          64 MiB parts, the whole-file hash beside them and the finish (the peer
//          joins the hashes its parts made as they arrived) included
//   curl   `curl -T` of the same file to the peer's part endpoint as one part of a
//          fresh upload (its checksum made beforehand, not timed)
//
// Prints MB/s of each and ours over curl (goal: at least 1.5).
//
//   build/release/bench/https_upload_bench [MiB [part threads]]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "bench/measured_run.h"
#include "engine/treehash/file_hash.h"
#include "receive/api/bounds.h"
#include "receive/api/ticket_request.h"
#include "receive/upload/ticket_upload.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/ticket_peer.h"
#include "tests/peer/ticket_upload_api.h"
#include "tests/support/scratch.h"
#include "tests/support/test_pki.h"
#include "version/server_client.h"

namespace {

using namespace tarlume;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kSecret = "bench-upload-secret";
constexpr uint64_t MiB = uint64_t{1} << 20;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool write_random(const fs::path& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::mt19937_64 rng(7);
  std::vector<uint64_t> piece(MiB / 8);
  bool ok = true;
  for (uint64_t at = 0; at < size && ok; at += MiB) {
    for (uint64_t& v : piece) v = rng();
    const size_t n = static_cast<size_t>(std::min(MiB, size - at));
    ok = write_all(fd, {reinterpret_cast<const uint8_t*>(piece.data()), n}).ok();
  }
  return ::close(fd) == 0 && ok;
}

// Opens an upload of `size` bytes under another fingerprint, so that it is a new one.
Result<std::string> create_upload(const ServerClient& client, uint64_t size) {
  HttpRequest r;
  r.method = "POST";
  r.target = "/api/v1/transfers/ticket/uploads";
  r.headers.push_back({"Content-Type", "application/json"});
  add_ticket_header(r, kSecret);
  r.body = "{\"fingerprint\":\"curl\",\"size\":" + std::to_string(size) + "}";
  TL_ASSIGN(const HttpReply reply, ticket_send(client, r));
  View view;
  TL_TRY(ticket_read_record(client, reply, view));
  return view.id;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048) * MiB;
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 8;
  const test::TestPki pki = test::TestPki::make(std::time(nullptr));
  set_trusted_certificates({pki.root.der()});
  test::ScratchDir dir(test::scratch_base(3 * size + (uint64_t{1} << 30)));
  fs::create_directories(dir / "peer");
  const fs::path local = dir / "local";
  if (!write_random(local, size)) return 1;

  testpeer::TicketPeerState state(kSecret);
  testpeer::TicketUploadApi api(state, dir / "peer");
  api.set_part_bytes(64 * MiB);
  api.set_max_in_flight(8);
  testpeer::HttpsPeerOptions options;
  options.cert = pki.leaf.x509.get();
  options.key = pki.leaf.key.get();
  options.chain = {pki.intermediate.x509.get()};
  options.routes = [&](httplib::Server& s) { api.install(s); };
  int code = 0;
  {
    testpeer::HttpsPeer peer(options);
    Result<ServerClient> made = ServerClient::make(peer.origin(), user_agent_text());
    if (!made.ok()) return 1;
    ServerClient client = std::move(made).value();
    // When the parts were all sent (the first check report) and when the finish began
    // (the first settle report).
    Clock::time_point parts_done{};
    Clock::time_point finish_began{};
    client.on_check = std::make_shared<const std::function<void(const StepReport&)>>([&](const StepReport& r) {
      Clock::time_point& at = r.kind == StepKind::Check ? parts_done : finish_began;
      if (at == Clock::time_point{}) at = Clock::now();
    });

    // curl reads the authority and the ticket header from files, so that the secret is
    // on no command line.
    const fs::path ca = dir / "ca.pem";
    std::ofstream(ca) << pki.root.pem();
    const fs::path header = dir / "header";
    std::ofstream(header) << std::string(kTicketHeader) << ": " << kSecret << "\n";

    std::atomic<uint64_t> done{0};
    Clock::time_point t0 = Clock::now();
    const Clock::time_point t_ours = t0;
    const Result<UploadResult> ours =
        ticket_https_upload(client, kSecret, ChosenFile{"", local}, threads, nullptr, done, {}, std::nullopt);
    const double ours_s = seconds_since(t0);
    if (!ours.ok() || !ours->complete) {
      std::fprintf(stderr, "upload failed: %s\n", ours.ok() ? "incomplete" : ours.error().text().c_str());
      return 1;
    }
    // Only one copy on the scratch folder at a time.
    fs::remove_all(dir / "peer");
    fs::create_directories(dir / "peer");

    const std::optional<std::string> hex = file_blake3_hex(local, {});
    api.set_part_bytes(uint64_t{4} << 30);
    const Result<std::string> id = create_upload(client, size);
    if (!hex || !id.ok()) return 1;
    const std::string url =
        peer.origin() + "/api/v1/transfers/ticket/uploads/" + *id + "/part/0?checksum=" + *hex;
    const bench::MeasuredRun curl = bench::run_measured(
        {"curl", "-s", "-f", "--cacert", ca.string(), "-H", "@" + header.string(), "-T", local.string(), url});
    const int curl_rc = curl.exit;
    const double curl_s = curl.seconds;
    const bool curl_stored = api.parts_stored().size() == size / (64 * MiB) + (size % (64 * MiB) != 0) + 1;

    const double mb = static_cast<double>(size) / 1e6;
    std::printf("upload %llu MiB  ours (8 threads, 64 MiB parts, finish included) %.0f MB/s   curl -T (exit %d%s) "
                "%.0f MB/s   ours/curl %.2f\n",
                static_cast<unsigned long long>(size / MiB), mb / ours_s, curl_rc, curl_stored ? "" : ", not stored",
                mb / curl_s, (mb / ours_s) / (mb / curl_s));
    const double parts_s = std::chrono::duration<double>(parts_done - t_ours).count();
    std::printf("       ours: parts %.2f s (%.0f MB/s, %.2f x curl), then the rest of the hash %.2f s, the finish "
                "(the peer joining its parts' hashes) %.3f s\n",
                parts_s, mb / parts_s, curl_s / parts_s, std::chrono::duration<double>(finish_began - parts_done).count(),
                ours_s - std::chrono::duration<double>(finish_began - t_ours).count());
    code = curl_rc == 0 && curl_stored ? 0 : 1;
  }
  return code;
}
