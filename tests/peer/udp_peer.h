// Stands in for a Tarlume Server's UDP side in tests: accepts the first hello of a
// session, answers hellos through the engine's own answering code, and echoes every
// control message back on its lane.
//
// One UDP port serves every lane; lanes are told apart by connection id (and, for the
// repeated hellos of a lane whose id the peer chose, by the id those hellos carry).
// Switches make it misbehave in the ways the client must survive. It listens on
// loopback only, or, from a thread that has entered a test's own network namespace,
// on an address there. One thread runs
// the peer; the observations can be read from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/thread.h"
#include "engine/net/handshake.h"
#include "engine/net/net.h"
#include "proto/msg.h"

namespace tarlume::testpeer {

// How the peer spoils its hello answers.
enum class AnswerFault : uint8_t {
  None,
  Undecodable,  // a body that is not a JSON object
  TooManyIds,   // 17 lane ids
  OtherConnId,  // the answers carry another connection id than the hellos
};

struct UdpPeerOptions {
  std::array<uint8_t, kSecretLen> secret{};
  std::string listen = "127.0.0.1:0";
  uint64_t lanes = 0;  // lanes granted; 0 grants what the hello asks for (at least 1)
  AnswerGrant grant;   // the listener's part of every answer

  bool never_answer = false;  // hellos are seen but start no lane
  uint64_t ignore_hellos = 0;  // the first this many hellos are seen and nothing more
  uint64_t drop_above = 0;    // arriving datagrams longer than this are lost (0: none)
  AnswerFault answer_fault = AnswerFault::None;
  bool silent_after_handshake = false;  // lanes answer hellos and nothing else
};

// A hello as it arrived, opened with the session secret (body empty when it did not
// open).
struct SeenHello {
  uint64_t size = 0;
  uint8_t flag = 0;
  uint32_t conn_id = 0;
  uint64_t pn = 0;
  Nonce client_nonce{};
  std::string body;
};

// What the peer knows about one of its lanes.
struct PeerLane {
  uint32_t conn_id = 0;
  uint32_t hello_conn_id = 0;
  Nonce server_nonce{};
  std::vector<uint32_t> ids;
  uint64_t lanes = 0;
};

class UdpPeer {
 public:
  // Binds the listening socket and starts the peer's thread.
  // Fails: "the test peer listens on loopback only" (an address outside loopback in
  // the process's own network namespace), the failures of udp_bind, a thread that cannot
  // start. Thread: any; the socket belongs to the calling thread's network namespace.
  static Result<std::unique_ptr<UdpPeer>> start(UdpPeerOptions options);

  struct Impl;
  class Key;
  // For start() alone: only it can make a Key.
  UdpPeer(Key, std::unique_ptr<Impl> impl);
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  // Stops the thread (within a few ms) and closes every lane.
  ~UdpPeer();

  const SockAddr& address() const;

  // Snapshots, in arrival order. Thread: any.
  std::vector<SeenHello> hellos() const;
  // The hellos once at least `count` have arrived, or what arrived within timeout_ns.
  // Thread: any but the peer's.
  std::vector<SeenHello> hellos_when(size_t count, uint64_t timeout_ns) const;
  std::vector<Msg> messages() const;  // control messages delivered on any lane
  std::vector<PeerLane> lanes() const;
  uint64_t dropped() const;  // arrivals lost to drop_above

 private:
  std::unique_ptr<Impl> impl_;
  std::optional<Thread<void>> thread_;
};

}  // namespace tarlume::testpeer
