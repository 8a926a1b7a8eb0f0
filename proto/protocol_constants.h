// Holds the byte strings mixed into every key derivation of the protocol.
//
// Both ends of a transfer must use exactly these values: a peer built with any other
// value cannot open a single packet. Change none of them without changing the protocol
// tag. The lengths are part of the protocol too, hence the checks below.
#pragma once

#include <string_view>

namespace tarlume {

inline constexpr std::string_view kProtocolTag = "tarlume/1";

// Extract salt and label of the key that seals the client's hellos.
inline constexpr std::string_view kHelloSalt = "tarlume/1 hello";
inline constexpr std::string_view kHelloLabel = "hello";
// Extract salt and expand info of the session master.
inline constexpr std::string_view kSessionSalt = "tarlume/1 session";
inline constexpr std::string_view kMasterLabel = "master";
// Label of the key of the hello answers (UDP and stream handshakes), over the master.
inline constexpr std::string_view kAnswerLabel = "h-answer";
// Direction labels: of the epoch keys, and the context of the stream keys.
inline constexpr std::string_view kClientToServerLabel = "c2s";
inline constexpr std::string_view kServerToClientLabel = "s2c";
inline constexpr std::string_view kStreamLabel = "stream";
// Last piece of the expand info: the key suffix yields 32 bytes, the IV suffix 12.
inline constexpr std::string_view kKeySuffix = " key";
inline constexpr std::string_view kIvSuffix = " iv";
// Route probe: extract salt, then the labels of the probe's key and of its answer's.
inline constexpr std::string_view kProbeSalt = "tarlume/1 probe";
inline constexpr std::string_view kProbeAskLabel = "probe ask";
inline constexpr std::string_view kProbeAnswerLabel = "probe answer";
// HMAC-SHA256 key that turns a ticket into the 32-byte secret of its transfer.
inline constexpr std::string_view kTicketSalt = "tarlume/1 ticket-hmac";

static_assert(kProtocolTag.size() == 9);
static_assert(kHelloSalt.size() == 15);
static_assert(kHelloLabel.size() == 5);
static_assert(kSessionSalt.size() == 17);
static_assert(kMasterLabel.size() == 6);
static_assert(kAnswerLabel.size() == 8);
static_assert(kClientToServerLabel.size() == 3);
static_assert(kServerToClientLabel.size() == 3);
static_assert(kStreamLabel.size() == 6);
static_assert(kKeySuffix.size() == 4);
static_assert(kIvSuffix.size() == 3);
static_assert(kProbeSalt.size() == 15);
static_assert(kProbeAskLabel.size() == 9);
static_assert(kProbeAnswerLabel.size() == 12);
static_assert(kTicketSalt.size() == 21);

// Every salt is the protocol tag, a blank and a purpose word.
static_assert(kHelloSalt.starts_with("tarlume/1 "));
static_assert(kSessionSalt.starts_with("tarlume/1 "));
static_assert(kProbeSalt.starts_with("tarlume/1 "));
static_assert(kTicketSalt.starts_with("tarlume/1 "));

}  // namespace tarlume
