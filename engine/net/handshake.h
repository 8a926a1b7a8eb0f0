// Opens a UDP lane: the client's hello exchange that proves the session secret, learns
// the server's nonce and finds a datagram size that gets through the path, and the
// answering side that answers hellos (and repeated hellos) with sealed answers.
//
// A client sends hellos padded to candidate sizes (largest first, all sizes of a try
// back to back) and takes the first answer that opens; its length becomes the lane's
// datagram size. Nonces, the hello key and the session master live only inside a call
// and never reach a trace line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json_fields.h"
#include "base/result.h"
#include "engine/net/conn.h"
#include "engine/net/hello_state.h"
#include "engine/net/lane_socket.h"
#include "proto/crypto.h"

namespace tarlume {

// IP and UDP headers around a datagram.
inline constexpr uint64_t kUdpOverheadV4 = 28;
inline constexpr uint64_t kUdpOverheadV6 = 48;
// A size that crosses every path this protocol supports; beyond it a size is probed.
inline constexpr uint64_t kHelloSafeSize = 1252;
// Answers shorter than this are never taken.
inline constexpr uint64_t kHelloMinAnswer = 1232;
// Path MTUs above this are not tried.
inline constexpr uint64_t kHelloMtuCap = 9001;
// One try's wait for an answer.
inline constexpr uint64_t kHelloWaitNs = 300000000;
// Most lane ids an answer may name.
inline constexpr size_t kMaxLaneIds = 16;
// Header and nonce ahead of the body length; they are the associated data of the seal.
inline constexpr size_t kHelloAadLen = 32;
// Where the body starts, after its 2-byte length.
inline constexpr size_t kHelloBodyAt = 34;
// Header, nonce, length and tag around a body: a body of L bytes needs L + 50.
inline constexpr size_t kHelloFrameLen = 50;


// What a client asks of a listener along with its hello.
struct ListenerRequest {
  std::vector<std::string> want;  // paths the listener is to send
  uint64_t max = 0;               // bytes per second
  std::optional<std::string> to;  // name or subfolder to save under
};

// A hello body or an answer body as read; every key is optional and unknown keys are
// skipped.
struct HelloBody {
  std::optional<uint64_t> lanes;
  std::vector<uint32_t> ids;
  std::vector<std::string> want;
  std::vector<std::string> feat;
  std::optional<std::string> client;
  std::optional<std::string> error;
  std::optional<std::string> to;
  uint64_t max = 0;
  bool pull = false;
  bool put = false;
};
void json_fields(json::Fields& f, HelloBody& body);

// Reads a body; none when it does not decode (a key twice, a wrong type, anything but
// white space after the object).
// Fails: never. Thread: any.
std::optional<HelloBody> hello_body_read(std::string_view text);

// The compact body of a hello of `size` bytes: "v", "size", "lanes", "client" when
// given, "feat", then "want" and "max" (a request with paths) and "to".
// Fails: never. Thread: any.
std::string hello_body_text(uint64_t size, uint64_t lanes, std::optional<std::string_view> client,
                            const ListenerRequest* listener);

// Lays out a hello or hello answer of out.size() bytes and seals it with `key`: header
// (type, flag, connection id, packet number), nonce, body length, body, zero padding,
// tag. The first 32 bytes are the associated data.
// Fails: "encryption failed"; a body that does not fit (out.size() < body + 50) is a
// programming error (fatal). Thread: the one using `key`.
Status hello_packet_write(PacketKey& key, PacketType type, uint8_t flag, uint32_t conn_id,
                          uint64_t pn, std::span<const uint8_t, kHandshakeNonceLen> nonce,
                          std::string_view body, std::span<uint8_t> out);

// The rounds of the size probe for a base size S and an optional first size F: [F, S]
// or [S]; once when S <= 1252, else three times followed by [1252] three times.
// Fails: never. Thread: any.
std::vector<std::vector<uint64_t>> hello_size_candidates(uint64_t size,
                                                         std::optional<uint64_t> first);

// S and F of the probe.
struct HelloSizes {
  uint64_t size = 0;
  std::optional<uint64_t> first;
  bool operator==(const HelloSizes&) const = default;
};

// The sizes for a configured datagram size C: C - 28 (0 below 28) with no first size;
// for C = 0 those that `path_mtu` gives (none: it could not be read): 1500 less the
// family's overhead, and min(MTU, 9001) less it first when the MTU is above 1500.
// Fails: never. Thread: any.
HelloSizes hello_sizes(uint64_t configured, bool ipv6, std::optional<int64_t> path_mtu);

// What the accepted answer granted.
struct HandshakeAnswer {
  std::vector<uint32_t> ids;
  uint64_t lanes = 1;
  std::optional<std::string> error;  // a listener's refusal; not a failure here
  bool pull = false;
  bool put = false;
};

// Whether a datagram has the shape of a hello answer to lane `conn_id` (none: any
// lane): at least 1232 bytes, version 3, type 2, that connection id; its seal is not
// looked at. Fails: never. Thread: any.
bool hello_answer_shaped(std::span<const uint8_t> datagram, std::optional<uint32_t> conn_id);

// The check of a received datagram as a hello answer: at least 1232 bytes, version 3,
// packet number below 2^62, type 2, the expected connection id (`conn_id`; none when
// the server names the lanes), and it opens in place under the answer key of the
// session master of the secret, the client nonce and its server nonce. Gives that
// session master; none for a datagram that is no valid answer.
// Fails: never. Thread: any.
std::optional<Prk> hello_answer_open(std::span<uint8_t> datagram,
                                     std::span<const uint8_t, kSecretLen> secret,
                                     std::span<const uint8_t, kHandshakeNonceLen> client_nonce,
                                     std::optional<uint32_t> conn_id);

// An opened answer read for the lane.
struct SettledAnswer {
  HandshakeAnswer answer;
  std::vector<std::string> features;
  uint32_t conn_id = 0;  // the lane's: the header's when the server names the lanes
};

// Reads an opened answer (its body, or the defaults when the body does not decode),
// settles the lane count (the granted count within max(requested, 1); 1 when none or
// 0 is granted) and checks the lane ids.
// Fails: "the server named more lanes than the limit of 16", "the server named one lane
// twice"; with server-named lanes "the server did not name every lane of the session",
// "the server's answer names a different first lane". Thread: any.
Result<SettledAnswer> hello_answer_settle(std::span<const uint8_t> answer, uint64_t requested_lanes,
                                          bool server_names_lanes, uint32_t conn_id);

// A lane ready to carry packets, with what its answer granted.
// The server answered the hellos, but under another key than this session's secret:
// a refusal, not a missing answer. Found by type: `error.holds<HelloRefused>()`.
class HelloRefused final : public Fault {
 public:
  explicit HelloRefused(std::string message) : message_(std::move(message)) {}
  std::string text() const override { return message_; }
  std::string debug() const override { return "HelloRefused { " + message_ + " }"; }

 private:
  std::string message_;
};

struct Handshake {
  Conn conn;
  HandshakeAnswer answer;
};

// Runs the client's hello exchange on `socket` (owned from here on; closed on
// failure): tries the candidate sizes in rounds of one 300 ms wait each until an
// answer passes the checks, and gives up at the end of the first wait that ends more
// than `time_limit_ns` after the start. `configured_size` 0 finds the size from the
// path MTU; `conn_id` is the session's when `server_names_lanes` is false, else a
// placeholder replaced by the answer's. The hello carries hello_client_name when set.
// Every time (the waits, the limit, the connection's clocks) is read from `clock`.
// Fails: "system random source failed"; "encryption failed" (sealing a hello); "the
// paths are too long to ask the listener for"; the errors of udp_send
// (EMSGSIZE above 1252 bytes only drops that size) and of udp_recv; "no answer from
// <peer> over UDP. Check that UDP port <port> is open on the server and that nothing
// blocks UDP on the path"; a HelloRefused "<peer> answered over UDP but not under this
// transfer's key. ..." when answers of the lane's shape (hello_answer_shaped) came from
// the peer and none opened; the failures of hello_answer_settle.
// Thread: any; the socket is used by this call alone.
Result<Handshake> client_handshake(LaneSocket socket, const SockAddr& peer,
                                   std::span<const uint8_t, kSecretLen> secret,
                                   uint64_t configured_size, uint64_t time_limit_ns, uint64_t lanes,
                                   bool server_names_lanes, uint32_t conn_id,
                                   const std::optional<ListenerRequest>& listener,
                                   const WaitClock& clock = WaitClock::system());

// One further lane of a session.
struct LaneRequest {
  SockAddr peer;
  std::array<uint8_t, kSecretLen> secret{};
  uint64_t datagram_size = 0;  // configured size: lane 0's datagram size plus 28
  uint32_t conn_id = 0;
};

// The body of a further lane's thread: binds a socket on the unspecified address of
// the peer's family and runs client_handshake with 10 s, one lane, the given id and no
// listener request.
// Fails: the failures of udp_bind and client_handshake. Thread: any.
Result<Conn> lane_handshake_thread(const LaneRequest& request);

// The listener's part of an answer.
struct AnswerGrant {
  std::optional<std::string> error;
  bool pull = false;
  bool put = false;
  // The feature words announced; none: this program's own (pace, until, checkprog).
  std::optional<std::vector<std::string>> features = std::nullopt;
};

// The compact body of an answer: "v", "lanes", "ids" when there are any, "feat" (the
// grant's words or this program's), then "pull", "put" and "error" as far as they apply.
// Fails: never. Thread: any.
std::string hello_answer_body(uint64_t lanes, std::span<const uint32_t> ids,
                              const AnswerGrant& grant);

// The sealed answer packet of `size` bytes. A refusal text too long for the packet is
// cut (whole characters) until the body fits.
// Fails: "a hello answer cannot fit <size> bytes" when even the body without the
// refusal does not; "encryption failed". Thread: the one using `answer_key`.
Result<std::vector<uint8_t>> hello_answer_build(
    PacketKey& answer_key, uint64_t pn, uint32_t conn_id,
    std::span<const uint8_t, kHandshakeNonceLen> server_nonce, uint64_t size, uint64_t lanes,
    std::span<const uint32_t> ids, const AnswerGrant& grant);

// Answers a repeated hello that the lane's checks refused: a hello of at least 1232
// bytes with the lane's hello id and client nonce that opens under the hello key gets
// the cached answer of its size, or a new one (the next answer packet number). The
// datagram is opened in place. Anything else, and a Conn without hello_state, gives
// nothing.
// Fails: the error of udp_send, or of hello_answer_build. Thread: the connection's lane.
Status hello_reanswer(Conn& conn, std::span<uint8_t> datagram);

}  // namespace tarlume
