// Stands in for a Tarlume Server's UDP side in tests: accepts the first hello of a
// session, answers hellos through the engine's own answering code, and echoes every
// control message back on its lane.
//
// One UDP port serves every lane; lanes are told apart by connection id (and, for the
// repeated hellos of a lane whose id the peer chose, by the id those hellos carry).
// Switches make it misbehave in the ways the client must survive. It listens on
// loopback only, or, from a thread that has entered a test's own network namespace,
// on an address there.
//
//   socket --> [tl-test-peer] --inbox per lane--> [tl-peer-lane] x lanes --> socket dups
//
// One thread receives for every lane and answers a session's first hello; each lane's
// thread owns its connection from then on: it answers repeated hellos, opens packets,
// runs the control channel and, under a send script, seals and sends its data. The
// observations can be read from any thread.
//
// Receiving, or sending with the engine's lanes, the engine runs the session instead:
//
//   socket (SO_REUSEPORT) --> [tl-test-peer]: hellos until every lane of a session opened
//   lane sockets on the same port, each connected to its client lane (the kernel hands
//   each its own datagrams) --> [tl-peer-recv | tl-peer-send]: lane 0, and
//   [tl-peer-lane | tarlume-lane<i>] x lanes - 1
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
#include "engine/net/lane_socket.h"
#include "engine/sender/send_control.h"
#include "proto/msg.h"
#include "tests/peer/peer_receive.h"

namespace tarlume::testpeer {

// How the peer spoils its hello answers.
enum class AnswerFault : uint8_t {
  None,
  Undecodable,  // a body that is not a JSON object
  TooManyIds,   // 17 lane ids
  OtherConnId,  // the answers carry another connection id than the hellos
};

// When the sender sends its Hash.
enum class HashWhen : uint8_t {
  WithOffer,  // early: right behind the offer, and no data until the receiver has it
  AllAcked,   // once every block is acknowledged (a sender's usual moment)
  AfterDone,  // late: only once the receiver's Done has arrived
  Never,
};

// How the sender ends.
enum class CloseWhen : uint8_t {
  AfterDone,   // Close with close_ok once Done arrived (a sender's usual end)
  // Close with close_ok (and the Hash before it) as soon as every block but the last is
  // acknowledged; the last block goes only once the Close is, so the receiver cannot
  // have finished when the Close arrives.
  BeforeDone,
  Never,
};

// A scripted sender: once a session's lane 0 is open, the peer offers one file and
// sends it, paced, on every lane of the session, resends what stays unacknowledged,
// and ends with Hash and Close as the script says. Lanes claim the blocks in chunks of
// 64 as they go, so a lane that never opens holds nothing back. A packet counts as
// lost once one 3 numbers later is acknowledged, or after max(50 ms, 4 round trips).
// Without a size, Eof goes out once every block was sent (or all are acknowledged).
struct SendScript {
  std::string path;  // the file whose bytes are sent
  std::string name = "file.bin";
  bool send_size = true;  // false: the offer carries no size; Eof tells it later
  std::optional<uint32_t> block;  // offered block size; none: lane 0's datagram size - 48
  std::optional<uint32_t> mode;
  std::optional<int64_t> mtime;
  bool resume = true;
  HashWhen hash_when = HashWhen::AllAcked;
  // The Hash text; none: the file's true BLAKE3 (computed by the peer).
  std::optional<std::string> blake3;
  CloseWhen close_when = CloseWhen::AfterDone;
  // Close's ok; none: whether Done said committed, or the sender's own check agrees.
  std::optional<bool> close_ok;
  std::optional<std::string> close_reason;
  bool honour_until = true;  // stop sending blocks at and beyond an Until's block
  std::optional<std::string> error_text;   // send Error with it instead of data
  std::optional<std::string> reject_text;  // send Reject with it instead of the offer
  bool silent = false;  // offer, then nothing more at all (no data, no acks of control)
  // Once this many block bytes went out (first sends), nothing more at all, as `silent`;
  // 0: never.
  uint64_t silent_after_bytes = 0;
  // Data on every lane straight after the Accept arrives, before the receiver could
  // hand the lanes their writers (else lanes other than lane 0 start 10 ms later); and
  // data beyond the announced credit (else a block goes only once it ends within the
  // largest max_data heard since the Accept).
  bool data_at_once = false;
  bool past_window = false;
  // Every lane of the session claims its first chunk before any lane claims a second,
  // so that each sends some data however late its thread starts.
  bool spread_first = false;
  double rate = 1.25e9;  // datagram bytes per second per lane
  uint64_t gso = 64;     // datagrams per offloaded send
};

// The engine's own sender lanes (sender_run_lanes) over a session's lanes, under the
// fixed-rate policy, beside the scripted sender that stays for faults a correct sender
// cannot produce.
struct EngineSend {
  std::string path;    // the file sent
  double rate = 1.25e9;  // bytes per second of the whole transfer
  bool resume = false;   // the offer's resume field
  // As a listener: the first path the session's first hello asks for (its "want")
  // instead of `path`, which then serves only a hello that names none.
  bool wanted = false;
};

// How an engine send ended.
struct EngineSendEnd {
  bool ended = false;
  std::string status;  // empty when the send succeeded, else its failure text
  std::optional<SendOutcome> outcome;
};

struct UdpPeerOptions {
  std::array<uint8_t, kSecretLen> secret{};
  std::string listen = "127.0.0.1:0";
  uint64_t lanes = 0;  // lanes granted; 0 grants what the hello asks for (at least 1)
  AnswerGrant grant;   // the listener's part of every answer

  bool never_answer = false;  // hellos are seen but start no lane
  // A server's prepared lanes, as a ticket names them: a fixed-id hello under the first
  // opens a session whose further lanes shake hands under the next ids, in order (each
  // session anew, so a client that comes back with the same ticket gets a new session).
  // Without them every fixed-id hello opens a session of its own.
  std::vector<uint32_t> prepared_ids;
  // Hellos under these ids are seen and never answered: a lane that cannot connect.
  std::vector<uint32_t> unanswered_ids;
  uint64_t ignore_hellos = 0;  // the first this many hellos are seen and nothing more
  uint64_t drop_above = 0;    // arriving datagrams longer than this are lost (0: none)
  AnswerFault answer_fault = AnswerFault::None;
  bool silent_after_handshake = false;  // lanes answer hellos and nothing else
  // The feature words of the answers; none: the engine's own list.
  std::optional<std::vector<std::string>> features;
  // Send instead of echoing control messages.
  std::optional<SendScript> send;
  // Receive instead: once every lane of a session has opened, each lane gets its own
  // socket on the peer's port, connected to its client lane, and the engine's receiver
  // lanes take the offer (see peer_receive.h). Datagrams other than hellos that come
  // before are dropped; the client sends them again.
  std::optional<ReceiveScript> receive;
  // Answers the fast-route probe of a ticket whose `s` is this, on the same port, as a
  // server does; none: probes are dropped as any other stray datagram.
  std::optional<std::string> probe_secret;
  // Or send with the engine's sender lanes, once every lane of a session has opened,
  // each on its own connected socket as when receiving. A running send is waited for
  // when the peer stops: it ends by itself at the latest 10 s after its client fell
  // quiet (the fixed policy's limit).
  std::optional<EngineSend> engine_send;
};

// What the scripted sender did in the newest session, for the tests to compare with
// what arrived. A lane that has heard nothing for 3 s since the Accept sends no more
// data (before the Accept the client may still be opening its further lanes).
struct SendCounts {
  uint64_t blocks_sent = 0;   // first sends
  uint64_t blocks_resent = 0;
  uint64_t blocks_skipped = 0;  // held by the receiver (its Accept's have) or cut by Until
  uint64_t bytes_sent = 0;      // block bytes of first sends and resends
  bool all_acked = false;
  bool done_seen = false;
  bool close_sent = false;  // queued, and so sent as soon as the channel is free
  // No Close will come: the sender sent Reject or Error, the receiver refused, or lane 0
  // heard nothing for 3 s after the Accept.
  bool gave_up = false;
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
  SockAddr client;  // where the lane's first hello came from
  uint32_t conn_id = 0;
  uint32_t hello_conn_id = 0;
  Nonce server_nonce{};
  std::vector<uint32_t> ids;
  uint64_t lanes = 0;
};

class UdpPeer {
 public:
  // Binds the listening socket and starts the peer's thread; with a send script it
  // first maps the file and, unless the script gives one, computes its BLAKE3.
  // Fails: "the test peer sends or receives, not both" (two of a send script, a receive
  // script and an engine send);
  // "the test peer listens on loopback only" (an address outside loopback in
  // the process's own network namespace), "cannot open the file to send <path>" (cause:
  // system error), the failures of udp_bind, a thread that cannot start.
  // Thread: any; the socket belongs to the calling thread's network namespace.
  static Result<std::unique_ptr<UdpPeer>> start(UdpPeerOptions options);

  struct Impl;
  class Key;
  // For start() alone: only it can make a Key.
  UdpPeer(Key, std::unique_ptr<Impl> impl);
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  // Stops the threads (within a few ms) and closes every lane.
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
  SendCounts send_counts() const;
  // Waits until the scripted sender has sent its Close or given up, at most timeout_ns.
  // Thread: any but the peer's.
  SendCounts send_counts_when_closed(uint64_t timeout_ns) const;

  // Receiving: how each session's receive ended, in the order the sessions started (a
  // running one with `ended` false); and the newest session's once it has ended, or as
  // it stands after timeout_ns. Thread: any (the _when form: any but the peer's).
  std::vector<ReceiveOutcome> receive_outcomes() const;
  ReceiveOutcome receive_outcome_when(uint64_t timeout_ns) const;
  // Over every session: data blocks that arrived at or past the Until once it was
  // queued; the largest lead of an arriving block's end over the bytes the sink had
  // written then. Thread: any.
  uint64_t blocks_past_until() const;
  // Engine sends: how each session's send ended, in the order the sessions started (a
  // running one with `ended` false); and the newest session's end once it came, or as it
  // stands after timeout_ns. Thread: any (the _when form: any but the peer's).
  std::vector<EngineSendEnd> engine_send_ends() const;
  EngineSendEnd engine_send_end_when(uint64_t timeout_ns) const;
  uint64_t largest_lead() const;

 private:
  std::unique_ptr<Impl> impl_;
  std::optional<Thread<void>> thread_;
};

}  // namespace tarlume::testpeer
