/*
 * Builds one prepared transfer out of a UDP peer and, unless muted, a stream peer.
 * SessionPeer::start checks the options, draws the lane ids, settles the secret, translates the
 * switches into each peer's own options and starts them. The ticket's ports can be filled in only
 * after that, once the sockets are bound. ticket() then encodes the finished fields.
 */
#include "tests/peer/session_peer.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/base64url.h"
#include "base/json_write.h"
#include "proto/hex.h"
#include "proto/protocol_constants.h"

namespace tarlume::testpeer {
namespace {

constexpr std::string_view kTicketPrefix = "tarlume://ticket/";

// Distinct ids, none 0 (a hello's id 0 would read as no id at all).
std::vector<uint32_t> fresh_ids(uint64_t count) {
  std::vector<uint32_t> ids;
  while (ids.size() < count) {
    std::array<uint8_t, 4> b{};
    random_bytes(b);
    // The four bytes are joined with the highest first, so 00 00 01 02 becomes 258. A zero or
    // repeated id is thrown away and drawn again, so the loop may run more than count times.
    const uint32_t id = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    if (id != 0 && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

}  // namespace

std::string fresh_secret_text() {
  std::array<uint8_t, kSecretLen> bytes{};
  random_bytes(bytes);
  return hex_encode(bytes);
}

std::string ticket_text(const TicketFields& f) {
  std::string json;
  json::Writer w(json);
  w.begin_object().field("v", f.v).field("h", f.h).field("p", f.p);
  if (f.t) w.field("t", *f.t);
  w.field("i", f.i).field("s", f.s).field("d", f.d).field("n", f.n).field("b", f.b).end_object();
  const auto* bytes = reinterpret_cast<const uint8_t*>(json.data());
  return std::string(kTicketPrefix) + base64url_encode(std::span<const uint8_t>(bytes, json.size()));
}

// The key material is the characters of the text as written, not the bytes its hex digits stand
// for.
std::array<uint8_t, kSecretLen> ticket_secret(std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  return hkdf_extract(kTicketSalt, std::span<const uint8_t>(bytes, s.size()));
}

Result<std::unique_ptr<SessionPeer>> SessionPeer::start(SessionPeerOptions o) {
  const bool download = o.direction == "download";
  if (!download && o.direction != "upload") {
    return Error::msg("the session peer's direction is download or upload");
  }
  if (o.lane_ids == 0 || o.lane_ids > kMaxLaneIds) return Error::msg("at most 16 lane ids");
  std::unique_ptr<SessionPeer> peer(new SessionPeer());
  TicketFields& f = peer->fields_;
  f.v = o.version;
  f.i = fresh_ids(o.lane_ids);
  f.s = o.secret_text.empty() ? fresh_secret_text() : o.secret_text;
  f.d = o.direction;
  f.n = o.name;
  // A secret handed in replaces the derived one for both peers, while the ticket's s keeps its own
  // text.
  peer->secret_ = o.secret ? *o.secret : ticket_secret(f.s);

  UdpPeerOptions udp;
  udp.secret = peer->secret_;
  udp.prepared_ids = f.i;
  udp.never_answer = o.mute_udp;
  if (o.answer_probe) udp.probe_secret = f.s;
  // A lane index beyond the prepared ids is ignored, leaving no lane unanswered.
  if (o.unanswered_lane && *o.unanswered_lane < f.i.size()) udp.unanswered_ids = {f.i[*o.unanswered_lane]};
  StreamPeerOptions tcp;
  tcp.secret = peer->secret_;
  if (!o.file.empty()) {
    std::error_code ec;
    f.b = std::filesystem::file_size(o.file, ec);
  }
  if (download) {
    // close_ok is tested for presence, so true as well as false selects the scripted sender.
    // Without these three switches the engine's own sender runs.
    if (o.silent_after_bytes != 0 || o.close_ok || o.peer_error) {
      SendScript script;
      script.path = o.file;
      script.name = o.name;
      // The script's rate is per lane, so the whole is divided: 1.25e9 over 4 lanes gives 3.125e8
      // each.
      script.rate = o.rate / static_cast<double>(o.lane_ids);
      script.silent_after_bytes = o.silent_after_bytes;
      script.close_ok = o.close_ok;
      script.error_text = o.peer_error;
      // A sender that finds the copy wrong has a hash the receiver's differs from, so the
      // receiver holds the file back for its verdict instead of keeping it at once.
      if (o.close_ok == false) script.blake3 = std::string(64, '0');
      udp.send = std::move(script);
    } else {
      udp.engine_send = EngineSend{o.file, o.rate, true};
    }
    // The stream peer gets the file and the whole rate but none of the scripted UDP behaviour
    // above.
    tcp.send_path = o.file;
    tcp.max_rate = o.rate;
  } else {
    ReceiveScript script;
    script.folder = o.folder;
    // Its Done keeps the file unconfirmed and the client's Close goes unanswered.
    if (o.never_confirm) {
      script.done_fault = DoneFault::NotCommitted;
      script.ignore_close = true;
    }
    script.silent_after_bytes = o.silent_after_bytes;
    script.reject_text = o.peer_error;
    udp.receive = std::move(script);
    tcp.receive_folder = o.folder;
  }
  TL_ASSIGN(peer->udp_, UdpPeer::start(std::move(udp)));
  f.p = peer->udp_->address().port();
  // With TCP muted, f.t stays empty, and ticket_text then leaves out the key altogether.
  if (!o.mute_tcp) {
    TL_ASSIGN(peer->tcp_, StreamPeer::start(std::move(tcp)));
    f.t = peer->tcp_->address().port();
  }
  return peer;
}

SessionPeer::~SessionPeer() = default;

std::string SessionPeer::ticket() const { return ticket_text(fields_); }

}  // namespace tarlume::testpeer
