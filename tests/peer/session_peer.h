// Stands in for a Tarlume Server that prepared one transfer: a UDP peer and a stream
// peer under one secret, the lane ids prepared on the one UDP port, and the ticket
// that names them, as a server hands it out.
//
//   ticket ──> client ──UDP, lane i under ids[i]──> UdpPeer   (engine sender / receiver
//                     └─TCP streams──────────────> StreamPeer   lanes, or the script)
//
// The peer plays the server's side of the ticket's direction: for a "download" it
// sends its file, for an "upload" it receives into its folder. Switches make it fail
// the ways a whole session must survive.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/net/lane_socket.h"
#include "proto/crypto.h"
#include "tests/peer/stream_peer.h"
#include "tests/peer/udp_peer.h"

namespace tarlume::testpeer {

// What a ticket holds, in the order its keys are written.
struct TicketFields {
  uint8_t v = 1;
  std::string h = "127.0.0.1";
  uint16_t p = 0;
  std::optional<uint16_t> t;  // none: no TCP transport
  std::vector<uint32_t> i;
  std::string s;
  std::string d;  // "download" or "upload"
  std::string n;
  uint64_t b = 0;
};

// "tarlume://ticket/" and the base64url text of the fields' compact JSON (keys v, h,
// p, t when given, i, s, d, n, b).
// Fails: never. Thread: any.
std::string ticket_text(const TicketFields& fields);

// The 32-byte session secret of a ticket transfer: HMAC-SHA256 under the ticket salt
// over the bytes of the ticket's `s`, as the server derives it.
// Fails: never. Thread: any.
std::array<uint8_t, kSecretLen> ticket_secret(std::string_view s);

// A ticket secret text as a server draws one: 64 random hex digits.
// Fails: never. Thread: any.
std::string fresh_secret_text();

struct SessionPeerOptions {
  // "download": the peer sends `file` (a folder goes as one packed tree); "upload": it
  // receives into `folder` under the offered name.
  std::string direction = "download";
  uint8_t version = 1;  // the ticket's v: 2 for a set of files
  std::string file;
  std::string folder;
  std::string name = "file.bin";  // the ticket's n
  std::string secret_text;        // the ticket's s; empty: 64 random hex digits
  // The session secret itself, as a remote start hands it over, in place of the one the
  // ticket's s gives.
  std::optional<std::array<uint8_t, kSecretLen>> secret;
  uint64_t lane_ids = 4;          // lanes prepared (the ticket's i), 1..16
  double rate = 1.25e9;           // sending: bytes per second of the whole transfer

  // The fast-route probe of the ticket is answered on the UDP port.
  bool answer_probe = false;
  bool mute_udp = false;  // hellos are seen and never answered
  bool mute_tcp = false;  // no TCP listener, and no TCP port in the ticket
  std::optional<size_t> unanswered_lane;  // the hellos of this lane are never answered
  // After this many bytes (sent, or here when receiving) the peer says nothing more on
  // UDP; 0: never. A sending peer then runs the scripted sender, not the engine's.
  uint64_t silent_after_bytes = 0;
  // Sending: the sender's Close says this (the scripted sender); none: the engine's own.
  // With false its Hash differs from the file's, so the client waits for the verdict.
  std::optional<bool> close_ok;
  // The other side reports a failure with this text instead of moving anything:
  // sending, an Error in place of the data; receiving, a Reject of the offer.
  std::optional<std::string> peer_error;
  // Receiving: the peer never confirms the end: its Done says the file is not kept
  // (it is) and the client's Close goes unanswered.
  bool never_confirm = false;
};

class SessionPeer {
 public:
  // Starts both peers (only the UDP one under mute_tcp) on loopback ports of their own.
  // Fails: "the session peer's direction is download or upload"; "at most 16 lane ids";
  // the failures of UdpPeer::start and StreamPeer::start.
  // Thread: any.
  static Result<std::unique_ptr<SessionPeer>> start(SessionPeerOptions options);
  ~SessionPeer();
  SessionPeer(const SessionPeer&) = delete;
  SessionPeer& operator=(const SessionPeer&) = delete;

  // The ticket of this session; its fields as written.
  std::string ticket() const;
  const TicketFields& fields() const { return fields_; }
  const std::array<uint8_t, kSecretLen>& secret() const { return secret_; }

  UdpPeer& udp() const { return *udp_; }
  // None under mute_tcp.
  StreamPeer* tcp() const { return tcp_.get(); }

 private:
  SessionPeer() = default;
  TicketFields fields_;
  std::array<uint8_t, kSecretLen> secret_{};
  std::unique_ptr<UdpPeer> udp_;
  std::unique_ptr<StreamPeer> tcp_;
};

}  // namespace tarlume::testpeer
