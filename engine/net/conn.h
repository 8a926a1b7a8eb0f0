// Keeps one UDP lane's connection: its keys, socket and packet numbers, and the
// stop-and-wait control channel that carries `Msg` texts to the peer and back.
//
// Every packet after the hello exchange leaves through conn_send_packet, which builds
// it in the connection's reused scratch buffer and seals it in place: once the buffer
// has grown to the largest packet, sending allocates nothing. The control channel has
// one message in flight at a time and resends it whole every `rto` until the peer
// acknowledges it; it never gives up by itself (the lane loops end a silent lane).
// Nothing here reads the clock: times come in as `clock_now_ns` values and the channel
// says when it next wants to run, so a conversation can be scripted in tests. Only
// conn_send_error, a thin driver over the ctrl_error_* steps, reads the clock and
// waits on the socket. A `Conn` belongs to one lane thread; nothing in it is locked.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "engine/net/lane_socket.h"
#include "proto/crypto.h"
#include "proto/msg.h"
#include "proto/wire.h"

namespace tarlume {

// The answering side's handshake state (engine/handshake.h).
struct HelloState;

// Retransmit time of a new connection's control channel, and the ceiling that
// conn_send_error puts on it.
inline constexpr uint64_t kCtrlInitialRtoNs = 300000000;
inline constexpr uint64_t kCtrlErrorRtoNs = 150000000;
// The send lane loop never sets a shorter retransmit time from its round-trip samples.
inline constexpr uint64_t kCtrlMinRtoNs = 200000000;
// How long conn_send_error tries to get its message acknowledged.
inline constexpr uint64_t kCtrlErrorWaitNs = 600000000;
// seq, ack and the JSON length ahead of the JSON text of a control payload.
inline constexpr size_t kCtrlFixedLen = 10;
// Capacity of a new connection's scratch buffer.
inline constexpr size_t kConnScratchCapacity = 2048;

// The one control message sent and not yet acknowledged.
struct CtrlInFlight {
  std::string json;
  uint32_t seq = 0;
};

struct Conn {
  // Seals with `seal_direction` of the session master and opens with the other one:
  // a client passes ClientToServer, the answering side ServerToClient. Every other
  // field starts as a new connection's does (rto 300 ms, next_seq 1, scratch of 2048).
  // Fails: never. Thread: any; the connection then belongs to one lane thread.
  Conn(std::span<const uint8_t, 32> master, Direction seal_direction, LaneSocket lane_socket,
       const SockAddr& peer_address, uint32_t connection_id);
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  EpochKeys seal_keys;
  EpochKeys open_keys;
  LaneSocket socket;  // closed with the connection
  // Answering side only; null on every connection this program makes.
  std::unique_ptr<HelloState> hello_state;
  std::deque<std::string> ctrl_queue;  // serialised messages not yet taken; unbounded
  std::optional<CtrlInFlight> in_flight;
  uint64_t sent_at = 0;  // clock of the last transmission of in_flight; 0 before the first
  uint64_t rto = kCtrlInitialRtoNs;
  uint32_t next_seq = 1;  // seq of the next message taken from ctrl_queue
  uint32_t ack = 0;       // highest seq received in order from the peer
  bool ack_pending = false;
  bool closing = false;  // once true stays true: nothing more is delivered or acknowledged
  SockAddr peer;
  std::vector<uint8_t> scratch;  // every outgoing packet is built here
  std::vector<std::string> peer_features;
  uint64_t next_pn = 0;  // shared by control, acknowledgement and data packets
  uint64_t datagram_size = 0;
  uint64_t last_recv_ns = 0;
  uint64_t last_send_ns = 0;
  uint64_t rejected = 0;  // bad packets, counted by the lane loops
  uint32_t conn_id = 0;
  bool answering = false;
};

// Seals `payload` as one packet of `type` (flag byte 1, the next packet number) and
// sends it to the peer as one datagram. The packet number is used up whether or not
// the send works; last_send_ns becomes `now_ns` either way.
// Fails: the error of udp_send ("UDP send blocked for 2 s", "UDP send to <peer> failed").
// Thread: the connection's lane.
Result<uint64_t> conn_send_packet(Conn& conn, PacketType type, std::span<const uint8_t> payload,
                                  uint64_t now_ns);

// Appends the message's JSON text to the back of the control queue and answers the
// seq it will be sent with. Fails: never. Thread: the connection's lane.
uint32_t ctrl_queue_msg(Conn& conn, const Msg& msg);

// Puts the message's JSON text in place of the queued message that will be sent with
// `seq`, when that one is still waiting in the queue; false once it was taken for
// sending (or was never queued). Fails: never. Thread: the connection's lane.
bool ctrl_replace_queued(Conn& conn, uint32_t seq, const Msg& msg);

// The message with a Reject's reason or an Error's text cut at a character boundary
// until its control packet (42 bytes around the JSON) fits `datagram_size` (1232, the
// smallest size a client accepts, while the handshake has set none); every other kind
// as it is. Fails: never. Thread: any.
Msg ctrl_fit_message(Msg msg, uint64_t datagram_size);

// Queues a message as ctrl_queue_msg does, cut first by ctrl_fit_message to the
// connection's datagram size: what every Reject and Error goes through, so that a long
// failure text still arrives. Fails: never. Thread: the connection's lane.
void ctrl_queue_fitted(Conn& conn, Msg msg);

// Sends what the control channel owes at `now_ns`: the next queued message when none
// is in flight, the one in flight when it is due again (sent_at + rto), or else an
// acknowledgement when one is owed; at most one packet. The packet number of a packet
// sent is appended to `sent_pns`. Gives when the channel next wants a call if nothing
// arrives or is queued before: the retransmit time of the message in flight, or none
// when nothing is in flight (a received message or a queued one wants a call at once).
// Fails: the error of conn_send_packet (the message stays in flight and goes out again
// when due); "control message of <n> bytes is too long" for a JSON text beyond the
// 16-bit length field (it stays in flight, so the lane ends on it).
// Thread: the connection's lane.
Result<std::optional<uint64_t>> ctrl_send_pending(Conn& conn, uint64_t now_ns,
                                                  std::vector<uint64_t>& sent_pns);

// Takes the opened payload of one control packet: applies its acknowledgement and
// gives the message when it is the next in order and decodes. A duplicate, a message
// beyond a gap, an acknowledgement only, a message that does not decode, and anything
// while `closing` give nothing.
// Fails: "control packet too short", "control packet length is wrong".
// Thread: the connection's lane.
Result<std::optional<Msg>> ctrl_recv(Conn& conn, std::span<const uint8_t> payload);

// A lane's intake of one control packet: ctrl_recv's message, with a packet it refuses
// counted in conn.rejected and the peer's Reject or Error put in `peer_error` in place
// of the message. Fails: never. Thread: the connection's lane.
std::optional<Msg> ctrl_take(Conn& conn, std::span<const uint8_t> payload, std::optional<Error>& peer_error);

// A received packet that passed a lane's checks, opened in place.
struct OpenedPacket {
  PacketType type = PacketType::Data;
  uint64_t pn = 0;
  std::span<uint8_t> payload;  // inside the datagram, between header and tag
};

// Applies a lane's checks to one received datagram, in order, and opens it in place
// with open_keys: the header checks, the connection id, no hello or hello answer.
// Fails: "packet too short", "unknown protocol version <v>", "packet number out of
// range", "packet for another session", "hello on an open lane", or a failure of
// EpochKeys::open. Thread: the connection's lane.
Result<OpenedPacket> conn_open_packet(Conn& conn, std::span<uint8_t> datagram);

// conn_send_error's wait, as steps on passed-in time and received datagrams.
struct CtrlErrorWait {
  uint64_t deadline_ns = 0;  // 600 ms after the start
};

// Starts telling the peer why the lane gives up, at `now_ns`: stops delivering,
// queues an `error` message with the tidied text behind what is queued and caps rto at
// 150 ms. A text too long for one datagram is cut (whole characters) so that it can
// arrive. The wait lasts `wait_ns`. Fails: never. Thread: the connection's lane.
CtrlErrorWait ctrl_error_begin(Conn& conn, std::string_view text, uint64_t now_ns,
                               uint64_t wait_ns = kCtrlErrorWaitNs);

// What the wait wants after a step.
struct CtrlErrorStep {
  bool done = false;     // over: the deadline came, a send failed or all was acknowledged
  uint64_t wake_ns = 0;  // while not done: step again then, or sooner after a datagram
};

// Sends what the channel owes at `now_ns` (ctrl_send_pending, packet numbers appended
// to `sent_pns`) unless the deadline has come, and says whether the wait is over;
// while it is not, wake_ns is the retransmit time of the message in flight, at most
// the deadline.
// Fails: never; a failed send ends the wait. Thread: the connection's lane.
CtrlErrorStep ctrl_error_step(Conn& conn, const CtrlErrorWait& wait, uint64_t now_ns,
                              std::vector<uint64_t>& sent_pns);

// Takes one datagram that arrived during the wait, opened in place: a control packet
// that passes the lane's checks gives its acknowledgement; anything else is dropped.
// Fails: never. Thread: the connection's lane.
void ctrl_error_take(Conn& conn, std::span<uint8_t> datagram);

// How conn_send_error waits. The product's: 600 ms on the engine's clock.
struct CtrlErrorWaitOptions {
  uint64_t wait_ns = kCtrlErrorWaitNs;
  // Raised: the wait ends; looked at every 50 ms at least. Null: never.
  const std::atomic<bool>* stop = nullptr;
  WaitClock clock = WaitClock::system();
};

// Tells the peer why the lane gives up: ctrl_error_begin, then ctrl_error_step on the
// options' clock, taking what the socket receives, until the wait is over (at most
// wait_ns), receiving fails or the stop flag is raised.
// Fails: never; whatever ends the wait is not reported. Thread: the connection's lane.
void conn_send_error(Conn& conn, std::string_view text, const CtrlErrorWaitOptions& options = {});

}  // namespace tarlume
