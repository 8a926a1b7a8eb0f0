/*
 * Runs the hello exchange that opens a UDP lane, for both of its sides. On the client side,
 * client_handshake picks candidate sizes, seals one hello per size and hands what arrives to
 * find_answer; the answer that opens yields the session master, is read by hello_answer_settle and
 * becomes a Conn. On the answering side, hello_answer_build seals answers, and hello_reanswer
 * serves repeated hellos from the state kept in the Conn. Both sides go through
 * hello_packet_write, so the frame layout is decided in one place. The state that must not go
 * wrong is the pairing of key and packet number: a number is used for one packet content under its
 * key.
 */
#include "engine/net/handshake.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "base/clock.h"
#include "base/fatal.h"
#include "base/json_write.h"
#include "base/trace.h"
#include "base/unique_fd.h"
#include "engine/net/client_name.h"
#include "engine/net/path_mtu.h"
#include "proto/wire.h"

namespace tarlume {
namespace {

// Ready-made JSON, pasted into bodies without quoting, so it must stay a valid array of strings.
constexpr std::string_view kFeatures = R"(["pace","until","checkprog"])";
constexpr uint64_t kLaneHandshakeLimitNs = 10000000000;
// Base of the unconfigured datagram size, and the least datagram size the client's receive pool is
// made for.
constexpr uint64_t kPlainMtu = 1500;
// Flag byte of a hello whose sender already knows its connection id; answers carry it too.
constexpr uint8_t kFlagFixedId = 1;
constexpr uint8_t kFlagServerNames = 0;

// Clears a copy of key material when it goes out of scope.
template <class Bytes>
struct Wipe {
  // A reference, so the wiped object must outlive this one: declare the Wipe after it in the same
  // or an inner scope.
  Bytes& bytes;
  ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Gives a view into `bytes`, not a copy; it is valid as long as they are.
std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Cuts a text to `keep` bytes or fewer, never inside a UTF-8 sequence.
void cut_text(std::string& text, size_t keep) {
  keep = std::min(keep, text.size());
  // Bytes of the form 10xxxxxx continue a character, so the cut moves left until it stands before
  // a first byte. For the two bytes C3 A9 and keep 1, text[1] is A9, keep drops to 0 and the whole
  // character goes.
  while (keep > 0 && keep < text.size() && (static_cast<uint8_t>(text[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  text.resize(keep);
}

Error no_answer(const SockAddr& peer) {
  return Error::msg("no answer from " + peer.text() + " over UDP. Check that UDP port " +
                    std::to_string(peer.port()) +
                    " is open on the server and that nothing blocks UDP on the path");
}

// The peer answered, but nothing it sent opens under this session's secret: the server
// knows the transfer by another key (a ticket opened again, or an old one).
Error refused_key(const SockAddr& peer) {
  return Error::make<HelloRefused>(peer.text() +
                                   " answered over UDP but not under this transfer's key. This link needs to be "
                                   "opened again from the page you were sent.");
}

// The sizes of try t: those of its round below the ceiling, or the largest safe one.
void try_sizes(const std::vector<uint64_t>& round, uint64_t ceiling, std::vector<uint64_t>& out) {
  out.clear();
  for (const uint64_t n : round) {
    // The ceiling itself is excluded, since it is a size already found unusable. With a round of
    // 8973 and 1472, a ceiling of 8973 leaves 1472.
    if (n < ceiling) out.push_back(n);
  }
  // Keeps a try from being empty: with a ceiling of 1472 the same round gives 1252. The ceiling is
  // set from sizes above 1252 alone, so this size is not ruled out by it.
  if (out.empty()) out.push_back(std::min(round.back(), kHelloSafeSize));
}

// The first datagram of the pool that passes the answer check, opened in place.
struct Accepted {
  std::span<uint8_t> answer;
  Prk master;
};

// `unopened` counts the answers from `peer` to this lane that did not open.
std::optional<Accepted> find_answer(RecvPool& pool, std::span<const uint8_t, kSecretLen> secret,
                                    const Nonce& client_nonce, std::optional<uint32_t> conn_id, const SockAddr& peer,
                                    uint64_t& unopened) {
  std::optional<Accepted> found;
  for_each_datagram(pool, [&](std::span<uint8_t> d, const SockAddr& source) {
    // The walk has no early end here, so later datagrams are skipped by hand and the first valid
    // answer stands.
    if (found) return;
    if (std::optional<Prk> master = hello_answer_open(d, secret, client_nonce, conn_id)) {
      // The span points into the pool's memory, so the pool must not receive again while the
      // answer is in use.
      found = Accepted{d, *master};
    } else if (source == peer && hello_answer_shaped(d, conn_id)) {
      ++unopened;
    }
  });
  return found;
}

}  // namespace

// --- Bodies -----------------------------------------------------------------------

void json_fields(json::Fields& f, HelloBody& body) {
  // The "v" and "size" keys that the writers below emit are not mapped, so a reader skips them as
  // unknown.
  f.name("HelloBody");
  f.optional("lanes", body.lanes);
  f.defaulted("ids", body.ids);
  f.defaulted("want", body.want);
  f.defaulted("feat", body.feat);
  f.optional("client", body.client);
  f.optional("error", body.error);
  f.optional("to", body.to);
  f.defaulted("max", body.max, uint64_t{0});
  f.defaulted("pull", body.pull, false);
  f.defaulted("put", body.put, false);
}

std::optional<HelloBody> hello_body_read(std::string_view text) {
  HelloBody body;
  if (!json::read(text, body).ok()) return std::nullopt;
  return body;
}

std::string hello_body_text(uint64_t size, uint64_t lanes, std::optional<std::string_view> client,
                            const ListenerRequest* listener) {
  // Size 1472 with one lane, no client name and no listener gives
  // {"v":1,"size":1472,"lanes":1,"feat":["pace","until","checkprog"]}. The size is part of the
  // text, so a body belongs to one packet size and is built anew for another.
  std::string out =
      "{\"v\":1,\"size\":" + std::to_string(size) + ",\"lanes\":" + std::to_string(lanes);
  if (client) {
    out += ",\"client\":";
    json::append_quoted(out, *client);
  }
  out += ",\"feat\":";
  out += kFeatures;
  // "max" travels with "want": a request without paths sends neither, while "to" below is
  // independent of both.
  if (listener && !listener->want.empty()) {
    out += ",\"want\":[";
    for (size_t i = 0; i < listener->want.size(); ++i) {
      if (i > 0) out += ',';
      json::append_quoted(out, listener->want[i]);
    }
    out += "],\"max\":" + std::to_string(listener->max);
  }
  if (listener && listener->to) {
    out += ",\"to\":";
    json::append_quoted(out, *listener->to);
  }
  out += '}';
  return out;
}

std::string hello_answer_body(uint64_t lanes, std::span<const uint32_t> ids,
                              const AnswerGrant& grant) {
  // Two lanes with ids 7 and 8 and a pull grant give
  // {"v":1,"lanes":2,"ids":[7,8],"feat":[...],"pull":true}.
  std::string out = "{\"v\":1,\"lanes\":" + std::to_string(lanes);
  if (!ids.empty()) {
    out += ",\"ids\":[";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) out += ',';
      out += std::to_string(ids[i]);
    }
    out += ']';
  }
  out += ",\"feat\":";
  // A list that is present but empty announces [], which differs from no list at all: that falls
  // back to this program's words.
  if (grant.features) {
    out += '[';
    for (size_t i = 0; i < grant.features->size(); ++i) {
      if (i > 0) out += ',';
      json::append_quoted(out, (*grant.features)[i]);
    }
    out += ']';
  } else {
    out += kFeatures;
  }
  // A false grant is left out, because the reader's default is false.
  if (grant.pull) out += ",\"pull\":true";
  if (grant.put) out += ",\"put\":true";
  if (grant.error) {
    out += ",\"error\":";
    json::append_quoted(out, *grant.error);
  }
  out += '}';
  return out;
}

Status hello_packet_write(PacketKey& key, PacketType type, uint8_t flag, uint32_t conn_id,
                          uint64_t pn, std::span<const uint8_t, kHandshakeNonceLen> nonce,
                        std::string_view body, std::span<uint8_t> out) {
  // Callers compare the body with the packet size first and report a misfit as an ordinary error,
  // so getting here with one is a programming error. The first test protects the 16-bit length
  // field.
  if (body.size() > UINT16_MAX || body.size() + kHelloFrameLen > out.size()) {
    fatal("hello body does not fit its packet");
  }
  // The client reuses one buffer for all its hellos, so without this the padding would hold bytes
  // of the previous packet.
  std::fill(out.begin(), out.end(), uint8_t{0});
  header_encode(type, flag, conn_id, pn, out);
  std::memcpy(out.data() + kHeaderLen, nonce.data(), nonce.size());
  // High byte first: a body of 300 bytes is written as 01 2C. The length lies past the 32
  // associated bytes and is therefore encrypted with the body.
  out[kHelloAadLen] = static_cast<uint8_t>(body.size() >> 8);
  out[kHelloAadLen + 1] = static_cast<uint8_t>(body.size());
  if (!body.empty()) std::memcpy(out.data() + kHelloBodyAt, body.data(), body.size());
  // Sealing comes last, because it covers everything written above; the 16 bytes that
  // kHelloFrameLen counts beyond kHelloBodyAt are the tag's room at the end.
  return key.seal_checked(pn, out, kHelloAadLen);
}

// --- Sizes ------------------------------------------------------------------------

std::vector<std::vector<uint64_t>> hello_size_candidates(uint64_t size,
                                                         std::optional<uint64_t> first) {
  std::vector<uint64_t> base;
  if (first) base.push_back(*first);
  base.push_back(size);
  // A single round is enough here, as there is no smaller size to fall back to; the caller repeats
  // it.
  if (size <= kHelloSafeSize) return {base};
  const std::vector<uint64_t> safe{kHelloSafeSize};
  // With S 1472 and F 8973, three tries send both sizes and three send 1252. At 300 ms a try, a
  // path that drops large datagrams reaches 1252 after about 0.9 s.
  return {base, base, base, safe, safe, safe};
}

HelloSizes hello_sizes(uint64_t configured, bool ipv6, std::optional<int64_t> path_mtu) {
  if (configured != 0) {
    // 28 comes off for IPv6 as well: a further lane is configured with lane 0's datagram size plus
    // 28 and must get exactly that size back. Below 28 the result is 0 instead of wrapping around.
    return {configured >= kUdpOverheadV4 ? configured - kUdpOverheadV4 : 0, std::nullopt};
  }
  const uint64_t overhead = ipv6 ? kUdpOverheadV6 : kUdpOverheadV4;
  HelloSizes out{kPlainMtu - overhead, std::nullopt};
  // The comparison is signed, so a negative MTU cannot pass and the cast below is exact. An MTU of
  // 9001 over IPv4 gives a first size of 8973; one below 1500 changes nothing, and the 1252 rounds
  // cover such a path.
  if (path_mtu && *path_mtu > static_cast<int64_t>(kPlainMtu)) {
    out.first = std::min(static_cast<uint64_t>(*path_mtu), kHelloMtuCap) - overhead;
  }
  return out;
}

// --- The answer check ---------------------------------------------------------------

bool hello_answer_shaped(std::span<const uint8_t> datagram, std::optional<uint32_t> conn_id) {
  const Result<PacketHeader> header = header_decode(datagram);
  if (!header.ok() || header->packet_type != PacketType::HelloAnswer) return false;
  if (datagram.size() < kHelloMinAnswer) return false;
  return !conn_id || header->conn_id == *conn_id;
}

std::optional<Prk> hello_answer_open(std::span<uint8_t> datagram,
                                     std::span<const uint8_t, kSecretLen> secret,
                                     std::span<const uint8_t, kHandshakeNonceLen> client_nonce,
                                     std::optional<uint32_t> conn_id) {
  // Also guarantees at least 1232 bytes, which the nonce subspan below relies on.
  if (!hello_answer_shaped(datagram, conn_id)) return std::nullopt;
  const Result<PacketHeader> header = header_decode(datagram);
  const std::span<const uint8_t, kHandshakeNonceLen> server_nonce =
      std::span<const uint8_t>(datagram).subspan(kHeaderLen).first<kHandshakeNonceLen>();
  // The server nonce is still unproven here. A wrong nonce or secret leads to another master and
  // so to another answer key, and the open below fails.
  Prk master = derive_session_master(secret, client_nonce, server_nonce);
  PacketKey key = derive_answer_key(master);
  if (!key.open(header->pn, datagram, kHelloAadLen).ok()) {
    OPENSSL_cleanse(master.data(), master.size());
    return std::nullopt;
  }
  return master;
}

Result<SettledAnswer> hello_answer_settle(std::span<const uint8_t> answer, uint64_t requested_lanes,
                                          bool server_names_lanes, uint32_t conn_id) {
  std::optional<HelloBody> read;
  if (answer.size() >= kHelloBodyAt) {
    // Shift binds tighter than |, so this is high byte times 256 plus low byte.
    const size_t len = size_t{answer[kHelloAadLen]} << 8 | answer[kHelloAadLen + 1];
    if (len + kHelloBodyAt <= answer.size()) {
      read = hello_body_read(as_text(answer.subspan(kHelloBodyAt, len)));
    }
  }
  // An unreadable body counts as an empty one: one lane, no ids, no grants. With server-named
  // lanes the missing ids then fail the check below.
  HelloBody body = std::move(read).value_or(HelloBody{});

  SettledAnswer out;
  // Asked for 4 and granted 8 gives 4; granted 2 gives 2; asked for 0 and granted 3 gives 1. The
  // result is at least 1.
  out.answer.lanes = body.lanes && *body.lanes != 0
                         ? std::min(*body.lanes, std::max<uint64_t>(requested_lanes, 1))
                         : 1;
  // Checked before the pairwise search below, which keeps that search to 16 ids.
  if (body.ids.size() > kMaxLaneIds) {
    return Error::msg("the server named more lanes than the limit of " +
                      std::to_string(kMaxLaneIds));
  }
  // Two lanes under one id would share one key stream and one packet-number space.
  for (auto it = body.ids.begin(); it != body.ids.end(); ++it) {
    // Searches the ids before `it`; find returns `it` itself when there is no equal one. For 7, 8,
    // 7 the third id finds the first.
    if (std::find(body.ids.begin(), it, *it) != it) return Error::msg("the server named one lane twice");
  }
  out.conn_id = conn_id;
  if (server_names_lanes) {
    // As lanes is at least 1, passing this also means ids is not empty, which front() below needs.
    if (body.ids.size() < out.answer.lanes) {
      return Error::msg("the server did not name every lane of the session");
    }
    // Bytes 4 to 7 of the header hold the connection id. The lane takes its id from there, so the
    // body's first id must agree.
    const uint32_t header_id = answer.size() >= 8 ? load_be32(answer.data() + 4) : 0;
    if (body.ids.front() != header_id) {
      return Error::msg("the server's answer names a different first lane");
    }
    out.conn_id = header_id;
  }
  out.answer.ids = std::move(body.ids);
  out.answer.error = std::move(body.error);
  out.answer.pull = body.pull;
  out.answer.put = body.put;
  out.features = std::move(body.feat);
  return out;
}

// --- The client -------------------------------------------------------------------

Result<Handshake> client_handshake(LaneSocket socket, const SockAddr& peer,
                                   std::span<const uint8_t, kSecretLen> secret,
                                   uint64_t configured_size, uint64_t time_limit_ns, uint64_t lanes,
                                   bool server_names_lanes, uint32_t conn_id,
                                   const std::optional<ListenerRequest>& listener, const WaitClock& clock) {
  // One nonce and one hello key serve all tries, so a late answer to an earlier hello still opens.
  Nonce client_nonce;
  TL_TRY(random_fill(client_nonce));
  PacketKey hello_key = derive_hello_key(secret, client_nonce);

  const bool v6 = peer.family() == AF_INET6;
  const HelloSizes sizes =
      hello_sizes(configured_size, v6, configured_size == 0 ? path_mtu_to(peer) : std::nullopt);
  const std::vector<std::vector<uint64_t>> rounds = hello_size_candidates(sizes.size, sizes.first);
  // True when there is a first size above the plain one, which takes an unconfigured size and a
  // path MTU above 1500.
  const bool probing = rounds.front().size() > 1;
  if (probing) set_pmtu_discovery(socket, true);

  const uint64_t start = clock.now_ns();
  // The front of the first round is the largest candidate, so the pool fits an answer to any hello
  // sent.
  RecvPool pool = udp_recv_pool(socket.gro_segments, std::max(rounds.front().front(), kPlainMtu));
  const std::optional<std::string_view> client = hello_client_name();
  const ListenerRequest* request = listener ? &*listener : nullptr;
  const uint8_t flag = server_names_lanes ? kFlagServerNames : kFlagFixedId;
  // With server-named lanes the id is unknown until the answer arrives, so answers for any id are
  // looked at.
  const std::optional<uint32_t> expect_id =
      server_names_lanes ? std::nullopt : std::optional<uint32_t>(conn_id);
  // Smallest size known not to work; it only goes down.
  uint64_t ceiling = std::numeric_limits<uint64_t>::max();
  // Doubles as the packet number of the next hello.
  uint64_t hellos = 0;
  uint64_t unopened = 0;
  std::vector<uint64_t> sizes_now;
  std::vector<uint8_t> packet;

  for (size_t t = 0;; ++t) {
    // Rounds repeat from the start once all have been tried, until an answer or the time limit
    // ends the loop.
    try_sizes(rounds[t % rounds.size()], ceiling, sizes_now);
    bool sent = false;
    for (const uint64_t n : sizes_now) {
      const std::string body = hello_body_text(n, lanes, client, request);
      if (body.size() + kHelloFrameLen > n) {
        if (n <= kHelloSafeSize) {
          return Error::msg("the paths are too long to ask the listener for");
        }
        ceiling = n;
        continue;
      }
      packet.resize(n);
      TL_TRY(hello_packet_write(hello_key, PacketType::Hello, flag, conn_id, hellos, client_nonce,
                                body, packet));
      // Counts as soon as the hello is sealed, before sending: a number must not be used again
      // under hello_key even if the send fails.
      ++hellos;
      if (debug_enabled()) {
        debug_line("hello " + std::to_string(hellos) + " (" + std::to_string(n) + " bytes) to " +
                   peer.text());
      }
      Status st = udp_send(socket, peer, packet, false, 0);
      if (!st.ok()) {
        // The local stack refuses a size above the interface MTU: that size is out.
        if (st.error().os_code() == EMSGSIZE && n > kHelloSafeSize) {
          ceiling = n;
          continue;
        }
        return std::move(st).error();
      }
      sent = true;
    }
    // No hello of this try left the machine, so waiting would be pointless. The ceiling has just
    // dropped, so this cannot repeat without end.
    if (!sent) continue;

    std::optional<Accepted> accepted;
    const uint64_t deadline = clock.now_ns() + kHelloWaitNs;
    // The test against the deadline also keeps `deadline - now` from wrapping. The loop stops at
    // the first accepted answer, before another receive could overwrite the pool.
    for (uint64_t now = clock.now_ns(); !accepted && now < deadline; now = clock.now_ns()) {
      if (!udp_wait_readable(socket, deadline - now)) continue;
      TL_TRY(udp_recv(socket, pool));
      accepted = find_answer(pool, secret, client_nonce, expect_id, peer, unopened);
    }
    if (!accepted) {
      // Looked at after a full wait, so even a limit of 0 allows one try. `unopened` adds up over
      // all tries and picks between the two errors.
      if (clock.now_ns() - start > time_limit_ns) return unopened != 0 ? refused_key(peer) : no_answer(peer);
      continue;
    }

    // Clears the master on every way out from here, a failed settle included.
    Wipe<Prk> wipe{accepted->master};
    // An answer is as long as the hello it replies to, so its length is a size that got through in
    // both directions.
    const uint64_t size = accepted->answer.size();
    if (debug_enabled()) {
      debug_line("hello answer accepted (" + std::to_string(size) + " bytes) from " + peer.text());
    }
    TL_ASSIGN(SettledAnswer settled,
              hello_answer_settle(accepted->answer, lanes, server_names_lanes, conn_id));
    // This and the payload size must be set before the socket moves into the Conn.
    if (probing) set_pmtu_discovery(socket, false);
    socket.session_payload = size;
    Conn conn(accepted->master, Direction::ClientToServer, std::move(socket), peer,
              settled.conn_id);
    conn.peer_features = std::move(settled.features);
    conn.datagram_size = size;
    conn.last_recv_ns = clock.now_ns();
    conn.last_send_ns = clock.now_ns();
    return Handshake{std::move(conn), std::move(settled.answer)};
  }
}

Result<Conn> lane_handshake_thread(const LaneRequest& request) {
  const std::optional<SockAddr> any =
      SockAddr::parse(request.peer.family() == AF_INET6 ? "[::]:0" : "0.0.0.0:0");
  TL_ASSIGN(LaneSocket socket, udp_bind(*any));
  // A nonzero configured size gives no first size, so a further lane does not probe above lane 0's
  // size, though it can still fall back to 1252. The answer must carry the given id.
  TL_ASSIGN(Handshake done,
            client_handshake(std::move(socket), request.peer, request.secret, request.datagram_size,
                             kLaneHandshakeLimitNs, 1, false, request.conn_id, std::nullopt));
  return std::move(done.conn);
}

// --- The answering side -------------------------------------------------------------

Result<std::vector<uint8_t>> hello_answer_build(
    PacketKey& answer_key, uint64_t pn, uint32_t conn_id,
    std::span<const uint8_t, kHandshakeNonceLen> server_nonce, uint64_t size, uint64_t lanes,
    std::span<const uint32_t> ids, const AnswerGrant& grant) {
  std::string body = hello_answer_body(lanes, ids, grant);
  if (body.size() + kHelloFrameLen > size && grant.error) {
    // A long refusal is cut rather than lost: the client still learns why.
    AnswerGrant cut = grant;
    // The excess is measured again after each cut, because quoting can make the body's text longer
    // than the raw one. A body of 1300 bytes for a packet of 1252 is 98 over, so 98 bytes or a few
    // more go. The inner min stops at an empty text, and "error" stays in the body even then.
    while (body.size() + kHelloFrameLen > size && !cut.error->empty()) {
      cut_text(*cut.error, cut.error->size() -
                               std::min(cut.error->size(), body.size() + kHelloFrameLen - size));
      body = hello_answer_body(lanes, ids, cut);
    }
  }
  // Ids and feature words are not shortened, so a body too long because of them fails here.
  if (body.size() + kHelloFrameLen > size) {
    return Error::msg("a hello answer cannot fit " + std::to_string(size) + " bytes");
  }
  std::vector<uint8_t> packet(size);
  TL_TRY(hello_packet_write(answer_key, PacketType::HelloAnswer, kFlagFixedId, conn_id, pn,
                            server_nonce, body, packet));
  return packet;
}

Status hello_reanswer(Conn& conn, std::span<uint8_t> datagram) {
  if (!conn.hello_state) return {};
  HelloState& hs = *conn.hello_state;
  const Result<PacketHeader> header = header_decode(datagram);
  // The length test must come before memcmp, which reads past the header.
  if (!header.ok() || header->packet_type != PacketType::Hello ||
      datagram.size() < kHelloMinAnswer || header->conn_id != hs.hello_conn_id ||
      std::memcmp(datagram.data() + kHeaderLen, hs.client_nonce.data(), hs.client_nonce.size()) !=
          0) {
    return {};
  }
  // The seal is tried last, after the cheap comparisons; a hello that merely copies the id and
  // nonce gets no reply.
  if (!hs.hello_key.open(header->pn, datagram, kHelloAadLen).ok()) return {};
  for (const std::vector<uint8_t>& answer : hs.answers) {
    // Resends the same bytes, so the packet number they were sealed with still covers one content.
    if (answer.size() == datagram.size()) return udp_send(conn.socket, conn.peer, answer, false, 0);
  }
  // An answer of another size is another content under the same key, hence a new packet number.
  // The server nonce stays, so the client derives the same master from whichever answer it takes.
  TL_ASSIGN(std::vector<uint8_t> answer,
            hello_answer_build(hs.answer_key, hs.next_answer_pn, conn.conn_id, hs.server_nonce,
                               datagram.size(), hs.lanes, hs.ids,
                               AnswerGrant{hs.error, hs.pull, hs.put, hs.features}));
  ++hs.next_answer_pn;
  // Kept before sending, so after a failed send the next repeat of this size finds it ready.
  hs.answers.push_back(std::move(answer));
  return udp_send(conn.socket, conn.peer, hs.answers.back(), false, 0);
}

}  // namespace tarlume
