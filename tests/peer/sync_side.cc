/*
 * Runs a sync peer as a process of its own. Flag and value pairs become options, the stop signals
 * are turned into a readable descriptor, and two helper objects supply routes that the peer
 * installs. Those helpers are attached only once the peer exists. After the root is shared, the
 * origin and token go to standard output, and one poll loop waits for a signal or the end of
 * input.
 */
#include "tests/peer/sync_side.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "tests/peer/sync_checksum_api.h"
#include "tests/peer/sync_pair_api.h"
#include "tests/peer/sync_peer.h"
#include "tests/support/test_pki.h"

namespace tarlume::testpeer {

int peer_sync(int argc, char** argv) {
  std::string folder, root = "r1", device = "dev-1", ca_file;
  for (int i = 0; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--folder") {
      folder = argv[i + 1];
    } else if (arg == "--root") {
      root = argv[i + 1];
    } else if (arg == "--device") {
      device = argv[i + 1];
    } else if (arg == "--https") {
      ca_file = argv[i + 1];
    } else {
      folder.clear();
      break;
    }
  }
  // An odd count means the last flag has no value: with "--folder d --root" the loop reads one
  // pair and ends, and only this test notices. An unknown flag lands here too, through the cleared
  // folder.
  if (folder.empty() || argc % 2 != 0) {
    std::fprintf(stderr, "usage: tarlume-test-peer sync --folder DIR [--root ID] [--device ID] [--https CA_FILE]\n");
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before any peer is made, because threads started later inherit the mask. An unblocked
  // SIGTERM would end the process instead of reaching the signalfd.
  if (::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) return 1;
  const int signals = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signals < 0) return 1;

  // The peer's options take raw pointers into this, so it is declared before the peer and
  // destroyed after it.
  std::unique_ptr<test::TestPki> pki;
  // Pairing and token renewal beside the sync routes; made first, so it outlives the peer.
  SyncPairApi pairing;
  SyncChecksumApi checksums;
  std::unique_ptr<SyncPeer> peer;
  try {
    SyncPeerOptions o;
    o.routes = [pair_routes = pairing.routes(), job_routes = checksums.routes()](httplib::Server& s) {
      pair_routes(s);
      job_routes(s);
    };
    if (!ca_file.empty()) {
      pki = std::make_unique<test::TestPki>(test::TestPki::make(std::time(nullptr)));
      std::ofstream ca(ca_file, std::ios::trunc);
      ca << pki->root.pem();
      if (!ca.flush()) {
        std::fprintf(stderr, "tarlume-test-peer: cannot write %s\n", ca_file.c_str());
        return 1;
      }
      o.https.cert = pki->leaf.x509.get();
      o.https.key = pki->leaf.key.get();
      o.https.chain = {pki->intermediate.x509.get()};
    }
    peer = std::make_unique<SyncPeer>(std::move(o));
    pairing.attach(*peer);
    checksums.attach(*peer);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarlume-test-peer: %s\n", e.what());
    return 1;
  }
  peer->add_root(root, folder);
  std::printf("origin %s\ntoken %s\n", peer->origin().c_str(), peer->add_device(device).c_str());
  // Standard output is fully buffered on a pipe, so a parent reading these two lines would
  // otherwise wait for them.
  std::fflush(stdout);
  pollfd waits[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    if (::poll(waits, 2, -1) < 0) continue;
    if (waits[0].revents != 0) break;
    if (waits[1].revents != 0) {
      char buf[256];
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
  }
  ::close(signals);
  return 0;
}

}  // namespace tarlume::testpeer
