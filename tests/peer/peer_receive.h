// The test peer's receiving side: runs one session's lanes through the engine's own
// receiver lanes and lane-0 control in the server role, into a folder, with the
// switches a test needs to spoil it.
//
//   session thread: lane 0 ─┐   engine: lane_handle_datagram, lane_housekeeping,
//   tl-peer-lane x n-1 ─────┴─► receive_control, the file sink
//
// Each lane owns its connected socket; the pass loop is the engine's, with the peer's
// filters and observations around each datagram, and a stop flag checked between
// passes (at most 50 ms apart), so the peer can end a session whatever its phase.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/net/conn.h"
#include "proto/msg.h"

namespace tarlume::testpeer {

// How the receiving peer spoils its Done.
enum class DoneFault : uint8_t {
  None,
  NotCommitted,  // `committed` false, whatever the check found
  WrongSize,     // one byte more than it holds
  WrongHash,     // a hash other than the file's
  NoHash,        // no hash at all
};

// Receiving: the peer takes the client's offer into `folder`, under the offered name.
struct ReceiveScript {
  std::string folder;
  // The name the file is saved under in `folder`; none: the offered one. The UDP peer
  // sets it from the "to" of a session's first hello.
  std::optional<std::string> save_as;
  bool resume = true;  // a part file left by an earlier receive is resumed
  bool verify = true;  // the sink hashes the file
  DoneFault done_fault = DoneFault::None;
  bool ignore_close = false;  // every control packet on lane 0 is dropped once Done is queued
  // An Until at this block, queued once the Accept went out. Without a sink rate the
  // credit stays at its first value (block size x 736 x (lanes + 1) bytes) until the
  // sender has acknowledged the Until, so a block past it can only be the sender's fault
  // when that first credit ends before the Until's block.
  std::optional<uint64_t> until;
  // With an Until: once that many blocks are here the receive ends and tells the
  // sender, since nothing else fills the rest of the file.
  bool end_at_until = false;
  uint64_t checking = 0;  // Checking messages queued ahead of the Done
  uint64_t sink_rate = 0;  // bytes per second the sink writes at most; 0: no limit
  bool silent_after_accept = false;  // once the Accept went out: nothing read or sent
  uint64_t silent_after_bytes = 0;   // once this many bytes are here, the same; 0: never
  std::optional<std::string> reject_text;  // the offer is refused with this text
  // After a Done that keeps nothing, how long the peer waits on an idle channel for the
  // sender's verdict; none: the engine's 5 s. A test that reads that verdict waits as
  // long as it does, since a starved sender may send it late.
  std::optional<uint64_t> await_close_ns;
};

// How one receive ended.
struct ReceiveOutcome {
  bool ended = false;
  std::string status;  // empty when the receive succeeded, else its failure text
  bool committed = false;
  std::string path;  // the sink's target
  uint64_t bytes = 0;
  std::optional<std::string> blake3;  // the peer's own hash of what it holds
};

// What a receive reports while it runs; safe from any thread.
struct ReceiveWatch {
  std::atomic<uint64_t> past_until{0};  // data blocks at or past the Until, once queued
  // Largest end of an arriving block beyond the bytes the sink had written when its
  // batch was taken (the base the engine's own window check uses).
  std::atomic<uint64_t> largest_lead{0};
  // Each control message lane 0 took, in order; called on lane 0's thread.
  std::function<void(const Msg&)> on_message;
};

// Ends receives; shared by the peer and its sessions.
struct ReceiveStop {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable wake;
  void request();
  // Waits until stop or timeout_ns; true when stop.
  bool wait(uint64_t timeout_ns);
};

// The sequence number the message queued last on `conn` goes out under.
// Fails: never. Thread: the connection's lane.
inline uint32_t ctrl_newest_seq(const Conn& conn) {
  return conn.next_seq + static_cast<uint32_t>(conn.ctrl_queue.size()) - 1;
}

// Whether the other end has acknowledged the message sent under `seq` (its control
// channel acknowledges only what it has taken).
// Fails: never. Thread: the connection's lane.
inline bool ctrl_acknowledged(const Conn& conn, uint32_t seq) {
  return conn.next_seq > seq && !(conn.in_flight && conn.in_flight->seq <= seq);
}

// Runs one session over `lanes` (lane 0 first, sockets connected to their client
// lanes) until lane 0 ends or `stop` is raised; every lane thread has been joined when
// it returns. A failure that is not the sender's own report is sent to it as an Error.
// Fails: never (the outcome holds the failure). Thread: the session's, which runs lane 0.
ReceiveOutcome peer_receive_run(std::vector<Conn> lanes, const ReceiveScript& script, ReceiveWatch& watch,
                                ReceiveStop& stop);

}  // namespace tarlume::testpeer
