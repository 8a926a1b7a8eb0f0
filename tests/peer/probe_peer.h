// Stands in for a Tarlume Server's answer to the fast-route probe: on a UDP port of its
// own on loopback it opens each ask under the ask key (the server's side of the
// derivation, written here from the protocol constants, not from the client's code)
// and answers it, the answers scripted.
//
//   ask ──> [tl-probe-peer] opens it, waits `delay`, then sends the scripted answers
//
// The answer's 16 sealed bytes are always zero, so an ask repeated with the same nonce
// gets the same bytes again and never reuses a GCM nonce on other plaintext.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/net/sock_addr.h"
#include "proto/crypto.h"

namespace tarlume::testpeer {

// One datagram sent back for an ask.
enum class ProbeReply : uint8_t {
  Valid,    // the right answer
  Long,     // the right answer with one byte more: 65 bytes
  AskFlag,  // byte 1 is 0x01, the ask's flag, sealed as an answer otherwise
  AskKey,   // sealed under the ask key instead of the answer key
};

// The probe's key material of a ticket's `s`, as the server derives it.
// Fails: never. Thread: any.
Prk probe_peer_material(std::string_view secret_text);

// Whether `datagram` is a probe's ask that opens under the ask key of `material`.
// Fails: never. Thread: any.
bool probe_ask_opens(const Prk& material, std::span<const uint8_t> datagram);

// The datagram sent back for `ask` (an ask that opened) as `kind` says.
// Fails: never. Thread: any.
std::vector<uint8_t> probe_reply(const Prk& material, std::span<const uint8_t, 64> ask, ProbeReply kind);

struct ProbePeerOptions {
  std::string secret_text;  // the ticket's s
  // Sent in this order for every ask that opens; empty: asks are seen, never answered.
  std::vector<ProbeReply> replies = {ProbeReply::Valid};
  uint64_t delay_ns = 0;  // between an ask's arrival and its replies
};

class ProbePeer {
 public:
  // Binds 127.0.0.1:0 and starts the peer's thread.
  // Fails: the system's error of the socket or the bind; a thread that cannot start.
  // Thread: any.
  static Result<std::unique_ptr<ProbePeer>> start(ProbePeerOptions options);
  ~ProbePeer();
  ProbePeer(const ProbePeer&) = delete;
  ProbePeer& operator=(const ProbePeer&) = delete;

  const SockAddr& address() const;
  // Asks that arrived, and those that opened under the ask key. Thread: any.
  uint64_t asks() const;
  uint64_t opened_asks() const;

  struct Impl;

 private:
  explicit ProbePeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarlume::testpeer
