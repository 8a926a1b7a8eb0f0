// Stands in for a Tarlume Server's TCP side in tests: answers the stream hello of each
// session and then runs the engine's own stream sender or receiver in the server's
// role, or a small scripted one for faults a correct engine cannot produce.
//
//   listener --> [tl-peer-tcp]: reads each stream's hello, groups the streams of a
//   session by (conn_id, client nonce) --> [tl-peer-strm] per session: answers every
//   stream with one server nonce, then send_over_streams | receive_over_streams |
//   the script (whose readers run on [tl-peer-rx] threads)
//
// It listens on loopback only, or, from a thread inside a test's own network namespace,
// on an address there. The observations can be read from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/disk/held_ranges.h"
#include "engine/net/sock_addr.h"
#include "engine/stream/stream_sender.h"
#include "engine/stream/stream_set.h"
#include "proto/crypto.h"
#include "proto/msg.h"

namespace tarlume::testpeer {

// How the peer spoils its hello answers.
enum class StreamHelloFault : uint8_t {
  None,
  OtherNonce,  // stream 1 is answered with another server nonce than stream 0
  BadMagic,    // stream 0's answer does not start with the magic
  BadTag,      // stream 0's answer tag is spoilt
};

// What the peer does wrong once the streams are keyed. None runs the engine's own
// sender or receiver; every other value runs the scripted one of the same role.
enum class StreamFault : uint8_t {
  None,
  Error,          // an Error with `fault_text` in place of the Offer or the Accept
  OverLimit,      // in its place a frame header announcing MAX_FRAME_PAYLOAD + 1 bytes
  FlippedByte,    // the Accept, or the first data frame, with a ciphertext byte flipped
  AcceptHave,     // receiving: the Accept carries `accept_have`, then a correct ending
  DoneBytes,      // receiving: Done with one byte more than arrived
  DoneHash,       // receiving: Done with a hash that is not the file's
  CloseNotOk,     // the last Close has ok false and `fault_text` as its reason
  NoClose,        // receiving: no last Close; the streams are shut instead
  DataPastEnd,    // sending: a data frame of 8 bytes at offset 2^64 - 8
  CloseBeforeDone,  // sending: a Close with `fault_text` right after the Accept
};

struct StreamPeerOptions {
  std::array<uint8_t, kSecretLen> secret{};
  std::string listen = "127.0.0.1:0";
  StreamHelloFault hello_fault = StreamHelloFault::None;
  // Exactly one role: send this file, or receive into this folder under the offered name.
  std::optional<std::string> send_path;
  std::optional<std::string> receive_folder;
  StreamFault fault = StreamFault::None;
  PairList accept_have;                  // AcceptHave's ranges
  std::string fault_text = "peer fault";  // the Error's message, the Close's reason
  // The engine's side: the finish held back this long (a sink's result, a source's
  // finish), the socket limits, the send rate (0: none), resume and verify switches.
  uint64_t finish_hold_ms = 0;
  // Called on the session's thread as a held finish begins (a test's cue to cut the
  // network under it).
  std::function<void()> on_finish;
  StreamTimeouts timeouts;
  double max_rate = 0;
  bool resume = true;
  bool verify = true;
};

// How one session of the peer ended.
struct StreamPeerEnd {
  std::string status;  // empty when the transfer succeeded, else its failure text
  std::optional<StreamReport> report;
  // Byte ranges the client held by its Accept (the sender's skip list); receiving: none.
  std::vector<ByteRange> skipped;
  std::optional<MsgOffer> offer;  // the offer the scripted receiver read
  uint64_t received = 0;          // payload bytes the scripted receiver read
};

class StreamPeer {
 public:
  // Listens on `options.listen` and starts the accepting thread.
  // Fails: "cannot read the listening address <a>", "the test peer listens on loopback
  // only", "the stream peer sends or receives" (not exactly one role), the system error
  // of the socket, a file that cannot be opened, the thread's start. Thread: any.
  static Result<std::unique_ptr<StreamPeer>> start(StreamPeerOptions options);
  // Stops accepting, shuts every session's streams and joins every thread.
  ~StreamPeer();
  StreamPeer(const StreamPeer&) = delete;
  StreamPeer& operator=(const StreamPeer&) = delete;

  const SockAddr& address() const;
  // Sessions whose hello was complete so far.
  uint64_t sessions() const;
  // The end of session `index` (0 first), waiting for it at most `limit`; none when
  // it has not ended by then.
  std::optional<StreamPeerEnd> wait_end(uint64_t index = 0,
                                        std::chrono::milliseconds limit = std::chrono::seconds(120)) const;

  struct Impl;

 private:
  explicit StreamPeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarlume::testpeer
