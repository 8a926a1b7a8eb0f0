// Asks, before a ticket is committed to the fast route, whether that route is open: one
// small sealed UDP datagram to the ticket's server, answered under a key of its own,
// while a thread tries a plain TCP connection to the ticket's TCP port.
//
//   ask (64 bytes)     0x36 0x01 00 00 | lane id | pn 0 | nonce(16) | seal(16 zero bytes) | tag
//   answer (64 bytes)  0x36 0x03 00 00 | lane id | pn 0 | same nonce | 16 sealed bytes   | tag
//
// The ask is sealed under the ask key, the answer under the answer key, both derived
// from the ticket's secret and the nonce (protocol_constants.h), with bytes 0..31 as the
// associated data. Each probe draws a new nonce, so an answer to an earlier one never
// counts. Asks go every 250 ms for at most 1.5 s, and what came back is looked at every
// 10 ms in between; every wait goes by the caller's WaitClock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "engine/ticket/ticket.h"
#include "proto/crypto.h"

namespace tarlume {

// A route as the HTTPS ticket route and its notes name it. The probe answers only the
// fast ones; no fast route is an empty optional.
enum class RouteKind : uint8_t {
  Https = 0,  // "HTTPS"
  Udp = 1,    // "Tarlume (UDP)"
  Tcp = 2,    // "Tarlume (TCP)"
};

inline constexpr size_t kProbeLen = 64;
inline constexpr size_t kProbeAadLen = 32;
inline constexpr uint8_t kProbePacketType = 6;
inline constexpr uint8_t kProbeAskFlag = 0x01;
inline constexpr uint8_t kProbeAnswerFlag = 0x03;
// The whole UDP check, and the interval between asks.
inline constexpr uint64_t kProbeWindowNs = 1'500'000'000;
inline constexpr uint64_t kProbeAskEveryNs = 250'000'000;
// The sleep between two looks at what came back.
inline constexpr uint64_t kProbeLookEveryNs = 10'000'000;

using ProbeNonce = std::array<uint8_t, 16>;
using ProbeDatagram = std::array<uint8_t, kProbeLen>;

// The probe's key material for a ticket secret text `s`: the HKDF extract under the
// probe salt of the ticket secret (HMAC-SHA256 under the ticket salt over `s`).
// Fails: never. Thread: any.
Prk probe_key_material(std::string_view s);

// The sealed ask of lane `lane_id` under `nonce`.
// Fails: never. Thread: any.
ProbeDatagram probe_ask(const Prk& material, uint32_t lane_id, const ProbeNonce& nonce);

// Whether `datagram` is the answer to the ask of `lane_id` under `nonce`: exactly 64
// bytes, the nonce repeated, version 3, type 6, flag 0x03, packet number 0, the lane
// id, and a tag that opens under the answer key. Anything else is ignored, never fatal.
// Fails: never. Thread: any.
bool probe_answer_valid(const Prk& material, uint32_t lane_id, const ProbeNonce& nonce,
                        std::span<const uint8_t> datagram);

// Udp when a valid answer came within 1.5 s (on `clock`, which the asks and looks sleep
// on), else Tcp when a TCP connection to the ticket's TCP port succeeded within 1.5 s
// (real time: the connect's own limit), else none. A host that does not resolve gives
// none at once; a ticket without lane ids skips UDP. After a UDP answer the TCP check
// is left to end by itself (released, within its 1.5 s). Writes nothing.
// Fails: never; every failure folds into Tcp or none. Thread: any; blocks for at most
// about 1.5 s plus the host look-up.
std::optional<RouteKind> ticket_route_probe(const Ticket& ticket, const WaitClock& clock = WaitClock::system());

}  // namespace tarlume
