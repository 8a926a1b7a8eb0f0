#include "engine/net/conn.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/clock.h"
#include "base/path_text.h"
#include "base/trace.h"
#include "engine/net/hello_state.h"
#include "proto/peer_error.h"

namespace tarlume {
namespace {

constexpr uint8_t kFlagFixedId = 1;
// What conn_send_error cuts a text for when the handshake has not set a size yet: the
// smallest answer a client accepts.
constexpr uint64_t kFallbackDatagram = 1232;

// Authenticated peers only reach these, but a confused one may repeat them at line
// rate: built once, handed out as copies.
Error too_short() {
  static const Error e = Error::msg("control packet too short");
  return e;
}
Error length_wrong() {
  static const Error e = Error::msg("control packet length is wrong");
  return e;
}


// seq, ack, the JSON length and the JSON, into exactly 10 + json.size() bytes.
void write_ctrl_payload(std::span<uint8_t> out, uint32_t seq, uint32_t ack, std::string_view json) {
  store_be32(out.data(), seq);
  store_be32(out.data() + 4, ack);
  out[8] = static_cast<uint8_t>(json.size() >> 8);
  out[9] = static_cast<uint8_t>(json.size());
  if (!json.empty()) std::memcpy(out.data() + kCtrlFixedLen, json.data(), json.size());
}

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void trace_ctrl(std::string_view verb, uint32_t seq, uint32_t ack, std::string_view json) {
  std::string line = "ctrl ";
  line += verb;
  line += " seq=" + std::to_string(seq) + " ack=" + std::to_string(ack) + " ";
  line += lossy_utf8(json);
  debug_line(line);
}

// Builds one packet in the scratch buffer, `fill` writing the payload in place, then
// seals and sends it. Within the grown capacity resize() does not allocate.
template <class Fill>
Result<uint64_t> send_built(Conn& conn, PacketType type, size_t payload_len, uint64_t now_ns,
                            Fill&& fill) {
  const uint64_t pn = conn.next_pn++;
  std::vector<uint8_t>& packet = conn.scratch;
  packet.resize(kHeaderLen + payload_len + kTagLen);
  const std::span<uint8_t> bytes(packet);
  header_encode(type, kFlagFixedId, conn.conn_id, pn, bytes);
  fill(bytes.subspan(kHeaderLen, payload_len));
  std::fill(packet.end() - kTagLen, packet.end(), uint8_t{0});
  conn.seal_keys.seal(pn, bytes);
  Status sent = udp_send(conn.socket, conn.peer, bytes, false, 0);
  conn.last_send_ns = now_ns;
  if (!sent.ok()) return std::move(sent).error();
  return pn;
}

// The retransmit time of the message in flight, none without one.
std::optional<uint64_t> next_due(const Conn& conn) {
  if (!conn.in_flight) return std::nullopt;
  return conn.sent_at + conn.rto;
}

// The text a Reject or Error carries, none for every other kind.
std::string* message_text(Msg& msg) {
  if (auto* reject = std::get_if<MsgReject>(&msg)) return &reject->reason;
  if (auto* error = std::get_if<MsgError>(&msg)) return &error->msg;
  return nullptr;
}

}  // namespace

Conn::Conn(std::span<const uint8_t, 32> master, Direction seal_direction, LaneSocket lane_socket,
           const SockAddr& peer_address, uint32_t connection_id)
    : seal_keys(master, seal_direction),
      open_keys(master, seal_direction == Direction::ClientToServer ? Direction::ServerToClient
                                                                    : Direction::ClientToServer),
      socket(std::move(lane_socket)),
      peer(peer_address),
      conn_id(connection_id) {
  scratch.reserve(kConnScratchCapacity);
}

// Defined here, where HelloState is complete.
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

Result<uint64_t> conn_send_packet(Conn& conn, PacketType type, std::span<const uint8_t> payload,
                                  uint64_t now_ns) {
  return send_built(conn, type, payload.size(), now_ns, [&](std::span<uint8_t> out) {
    if (!payload.empty()) std::memcpy(out.data(), payload.data(), payload.size());
  });
}

uint32_t ctrl_queue_msg(Conn& conn, const Msg& msg) {
  // Messages are taken from the front and numbered from next_seq on.
  const auto seq = static_cast<uint32_t>(conn.next_seq + conn.ctrl_queue.size());
  conn.ctrl_queue.push_back(msg_serialize(msg));
  return seq;
}

bool ctrl_replace_queued(Conn& conn, uint32_t seq, const Msg& msg) {
  // Unsigned: a seq already taken wraps to far beyond the queue's length.
  const uint32_t at = seq - conn.next_seq;
  if (at >= conn.ctrl_queue.size()) return false;
  conn.ctrl_queue[at] = msg_serialize(msg);
  return true;
}

Msg ctrl_fit_message(Msg msg, uint64_t datagram_size) {
  std::string* text = message_text(msg);
  if (text == nullptr) return msg;
  const uint64_t limit = datagram_size != 0 ? datagram_size : kFallbackDatagram;
  const auto fits = [&] { return kHeaderLen + kCtrlFixedLen + msg_serialize(msg).size() + kTagLen <= limit; };
  if (fits()) return msg;
  const std::string full = std::move(*text);
  // The prefix of `n` bytes cut back to a character boundary.
  const auto prefix = [&](size_t n) {
    while (n > 0 && n < full.size() && (static_cast<uint8_t>(full[n]) & 0xC0) == 0x80) --n;
    return n;
  };
  // Escapes make the JSON longer than the text by no fixed ratio: the longest prefix
  // that fits is searched, the empty one taken as fitting.
  size_t lo = 0;
  size_t hi = full.size();
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    text->assign(full, 0, prefix(mid));
    (fits() ? lo : hi) = mid;
  }
  text->assign(full, 0, prefix(lo));
  return msg;
}

void ctrl_queue_fitted(Conn& conn, Msg msg) {
  ctrl_queue_msg(conn, ctrl_fit_message(std::move(msg), conn.datagram_size));
}

Result<std::optional<uint64_t>> ctrl_send_pending(Conn& conn, uint64_t now_ns,
                                                  std::vector<uint64_t>& sent_pns) {
  bool message = false;
  if (!conn.in_flight && !conn.ctrl_queue.empty()) {
    conn.in_flight.emplace(CtrlInFlight{std::move(conn.ctrl_queue.front()), conn.next_seq++});
    conn.ctrl_queue.pop_front();
    conn.sent_at = 0;
    message = true;
  } else if (conn.in_flight) {
    message = conn.sent_at == 0 || now_ns >= conn.sent_at + conn.rto;
  }
  if (!message && !conn.ack_pending) return next_due(conn);

  const std::string_view json =
      message ? std::string_view(conn.in_flight->json) : std::string_view();
  const uint32_t seq = message ? conn.in_flight->seq : 0;
  if (json.size() > UINT16_MAX) {
    return Error::msg("control message of " + std::to_string(json.size()) + " bytes is too long");
  }
  if (message) conn.sent_at = now_ns;
  if (debug_enabled()) trace_ctrl("send", seq, conn.ack, json);

  const uint32_t ack = conn.ack;
  const auto fill = [&](std::span<uint8_t> out) { write_ctrl_payload(out, seq, ack, json); };
  TL_ASSIGN(const uint64_t pn,
            send_built(conn, PacketType::Control, kCtrlFixedLen + json.size(), now_ns, fill));
  sent_pns.push_back(pn);
  conn.ack_pending = false;
  return next_due(conn);
}

Result<std::optional<Msg>> ctrl_recv(Conn& conn, std::span<const uint8_t> payload) {
  if (payload.size() < kCtrlFixedLen) return too_short();
  const size_t len = size_t{payload[8]} << 8 | payload[9];
  if (kCtrlFixedLen + len > payload.size()) return length_wrong();
  const uint32_t seq = load_be32(payload.data());
  const uint32_t ack = load_be32(payload.data() + 4);
  const std::string_view json = as_text(payload.subspan(kCtrlFixedLen, len));
  if (debug_enabled()) trace_ctrl("recv", seq, ack, json);

  if (conn.in_flight && ack >= conn.in_flight->seq) conn.in_flight.reset();
  if (seq == 0 || conn.closing) return std::optional<Msg>();
  // Duplicates are acknowledged again: the peer's copy of our acknowledgement may have
  // been the one that was lost.
  conn.ack_pending = true;
  if (seq != conn.ack + 1) return std::optional<Msg>();
  conn.ack = seq;
  Result<Msg> msg = msg_deserialize(json);
  // A message that does not decode keeps its sequence number: it was received.
  if (!msg.ok()) return std::optional<Msg>();
  return std::optional<Msg>(std::move(msg).value());
}

std::optional<Msg> ctrl_take(Conn& conn, std::span<const uint8_t> payload, std::optional<Error>& peer_error) {
  Result<std::optional<Msg>> got = ctrl_recv(conn, payload);
  if (!got.ok()) {
    ++conn.rejected;
    return std::nullopt;
  }
  if (!got->has_value()) return std::nullopt;
  if (std::optional<Error> peer = peer_error_from_msg(**got)) {
    peer_error = std::move(*peer);
    return std::nullopt;
  }
  return std::move(*got).value();
}

Result<OpenedPacket> conn_open_packet(Conn& conn, std::span<uint8_t> datagram) {
  TL_ASSIGN(const PacketHeader header, header_decode(datagram));
  if (header.conn_id != conn.conn_id) {
    static const Error e = Error::msg("packet for another session");
    return e;
  }
  if (header.packet_type == PacketType::Hello || header.packet_type == PacketType::HelloAnswer) {
    static const Error e = Error::msg("hello on an open lane");
    return e;
  }
  TL_ASSIGN(const size_t len, conn.open_keys.open(header.pn, datagram));
  return OpenedPacket{header.packet_type, header.pn, datagram.subspan(kHeaderLen, len)};
}

CtrlErrorWait ctrl_error_begin(Conn& conn, std::string_view text, uint64_t now_ns, uint64_t wait_ns) {
  conn.ack_pending = false;
  conn.closing = true;
  ctrl_queue_fitted(conn, MsgError{tidy_error_text(text)});
  conn.rto = std::min(conn.rto, kCtrlErrorRtoNs);
  return CtrlErrorWait{now_ns + wait_ns};
}

CtrlErrorStep ctrl_error_step(Conn& conn, const CtrlErrorWait& wait, uint64_t now_ns,
                              std::vector<uint64_t>& sent_pns) {
  if (now_ns >= wait.deadline_ns) return {true, 0};
  Result<std::optional<uint64_t>> due = ctrl_send_pending(conn, now_ns, sent_pns);
  if (!due.ok() || !*due) return {true, 0};
  return {false, std::min(**due, wait.deadline_ns)};
}

void ctrl_error_take(Conn& conn, std::span<uint8_t> datagram) {
  Result<OpenedPacket> opened = conn_open_packet(conn, datagram);
  // Its result is of no use here: what counts is the acknowledgement it applied.
  if (opened.ok() && opened->type == PacketType::Control) (void)ctrl_recv(conn, opened->payload);
}

void conn_send_error(Conn& conn, std::string_view text, const CtrlErrorWaitOptions& options) {
  // How often a stop flag is looked at.
  constexpr uint64_t kStopLookNs = 50'000'000;
  const WaitClock& clock = options.clock;
  const CtrlErrorWait wait = ctrl_error_begin(conn, text, clock.now_ns(), options.wait_ns);
  RecvPool pool =
      udp_recv_pool(conn.socket.gro_segments, std::max<uint64_t>(conn.datagram_size, 1500));
  std::vector<uint64_t> sent;
  while (options.stop == nullptr || !options.stop->load(std::memory_order_relaxed)) {
    const uint64_t now = clock.now_ns();
    const CtrlErrorStep step = ctrl_error_step(conn, wait, now, sent);
    sent.clear();
    if (step.done) return;
    uint64_t wake = step.wake_ns > now ? step.wake_ns - now : 0;
    if (options.stop != nullptr) wake = std::min(wake, kStopLookNs);
    if (!udp_wait_readable(conn.socket, wake)) continue;
    Result<size_t> got = udp_recv(conn.socket, pool);
    if (!got.ok()) return;
    for_each_datagram(pool, [&](std::span<uint8_t> datagram) { ctrl_error_take(conn, datagram); });
  }
}

}  // namespace tarlume
