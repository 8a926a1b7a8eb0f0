// The HTTPS download of a ticket against the loopback test peer over TLS, beside curl
// in the same run: a cached file (in tmpfs) fetched into tmpfs by one curl process and
// by the download on 1, 4, 8 and 16 threads, each in a child process of its own so
// that its CPU time is its own (the peer runs in this process). Prints the rate of each,
// the CPU seconds per GB and the 8-thread rate over curl's (goal: at least 1.5).
//
//   build/release/bench/https_download_bench [MiB]        (default 2048)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "bench/measured_run.h"
#include "receive/download/ticket_download.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/ticket_content_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/support/test_pki.h"
#include "tls/cert_files.h"
#include "tls/trust_config.h"
#include "version/server_client.h"

namespace {

using namespace tarlume;
namespace fs = std::filesystem;

constexpr const char* kSecret = "bench-ticket-secret";

using bench::MeasuredRun;

// The child: one download of the peer's single file into `target`.
int client_main(char** argv) {
  const std::string origin = argv[2];
  const std::string ca = argv[3];
  const fs::path target = argv[4];
  const uint64_t size = std::strtoull(argv[5], nullptr, 10);
  const unsigned threads = static_cast<unsigned>(std::atoi(argv[6]));
  set_trusted_certificates(read_pem_certificates(ca));
  Result<ServerClient> client = ServerClient::make(origin, user_agent_text());
  if (!client.ok()) {
    std::fprintf(stderr, "%s\n", client.error().text().c_str());
    return 1;
  }
  DownloadItem item;
  item.target = target;
  item.bytes = size;
  DownloadOptions o;
  o.threads = threads;
  const Result<DownloadResult> r = ticket_https_download(*client, kSecret, std::span(&item, 1), o);
  if (!r.ok() || !r->complete || r->fetched != size) {
    std::fprintf(stderr, "download: %s\n", r.ok() ? "incomplete" : r.error().text().c_str());
    return 1;
  }
  return 0;
}

void print(const char* name, const MeasuredRun& run, uint64_t size) {
  const double gb = static_cast<double>(size) / 1e9;
  std::printf("%-22s exit %d  %7.3f s  %8.1f MB/s  %6.2f CPU s/GB\n", name, run.exit, run.seconds,
              static_cast<double>(size) / 1e6 / run.seconds, run.cpu / gb);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 6 && std::string(argv[1]) == "--client") return client_main(argv);
  const uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048) << 20;

  const test::TestPki pki = test::TestPki::make(std::time(nullptr));
  set_trusted_certificates({pki.root.der()});
  char tmpl[] = "/dev/shm/tarlume-dl-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  const fs::path source = dir / "source.bin";
  const fs::path ca = dir / "ca.pem";
  const fs::path headers = dir / "headers.txt";
  std::ofstream(ca) << pki.root.pem();
  // Read by curl from a file: the secret stays off its command line.
  std::ofstream(headers) << "x-tarlume-ticket: " << kSecret << "\n";
  {
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<uint8_t> piece(8 << 20);
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    for (uint64_t at = 0; at < size; at += piece.size()) {
      piece[0] = static_cast<uint8_t>(at >> 23);
      if (!pwrite_all(fd, std::span(piece).first(std::min<uint64_t>(piece.size(), size - at)), at).ok()) return 1;
    }
    ::close(fd);
  }

  testpeer::TicketPeerState state(kSecret);
  testpeer::TicketContentApi content(state);
  content.add_file("", source);
  testpeer::HttpsPeerOptions options;
  options.cert = pki.leaf.x509.get();
  options.key = pki.leaf.key.get();
  options.chain = {pki.intermediate.x509.get()};
  options.keep_alive_max = 100000;
  options.routes = [&](httplib::Server& s) { content.install(s); };
  testpeer::HttpsPeer peer(options);
  const std::string url = peer.origin() + "/api/v1/transfers/ticket/content";
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  const fs::path out = dir / "out.bin";
  const auto ours = [&](unsigned threads) {
    fs::remove(out);
    const MeasuredRun run = bench::run_measured(
        {self, "--client", peer.origin(), ca.string(), out.string(), std::to_string(size), std::to_string(threads)});
    fs::remove(out);
    return run;
  };
  const auto curl = [&] {
    fs::remove(out);
    const MeasuredRun run = bench::run_measured(
        {"curl", "-sS", "--fail", "--cacert", ca.string(), "-H", "@" + headers.string(), "-o", out.string(), url});
    fs::remove(out);
    return run;
  };

  std::printf("%.0f MiB from %s over loopback TLS into %s\n", static_cast<double>(size) / (1 << 20),
              source.c_str(), dir.c_str());
  // Warm the peer and the page cache of the source once; not counted.
  (void)curl();
  const MeasuredRun curl_run = curl();
  const MeasuredRun eight = ours(8);
  print("curl", curl_run, size);
  print("download 8 threads", eight, size);
  for (const unsigned t : {1u, 4u, 16u}) {
    const MeasuredRun run = ours(t);
    const std::string name = "download " + std::to_string(t) + " threads";
    print(name.c_str(), run, size);
  }
  std::printf("8 threads / curl: %.2f (goal 1.5)\n", curl_run.seconds / eight.seconds);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return curl_run.exit == 0 && eight.exit == 0 ? 0 : 1;
}
