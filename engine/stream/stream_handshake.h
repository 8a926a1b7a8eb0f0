// The stream hello: keys a set of 1 to 64 raw streams for one transfer. The client
// writes a 44-byte hello on every stream before it reads any answer; every answer
// (36 bytes) must come from one server session and carry a tag under the session's
// answer key. Each stream then has its own key per direction.
//
//   hello:  "ZKS1" | conn_id u32 | client_nonce 16 | index u16 | count u16 | tag 16
//   answer: "ZKS1" | server_nonce 16 | tag 16
//
// Both tags cover the bytes before them (empty plaintext), with packet number
// 2^40 + index. The hello is sent in the clear: the server needs the client nonce to
// derive the same hello key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/stream/stream_set.h"
#include "proto/crypto.h"

namespace tarlume {

inline constexpr std::string_view kStreamMagic = "ZKS1";
inline constexpr size_t kStreamHelloLen = 44;
inline constexpr size_t kStreamAnswerLen = 36;
// Packet number of stream i's hello and answer tags: kStreamHelloPn + i.
inline constexpr uint64_t kStreamHelloPn = uint64_t{1} << 40;

// The sealed hello of stream `index` of `count`.
// Fails: never. Thread: any.
std::array<uint8_t, kStreamHelloLen> stream_hello_encode(PacketKey& hello_key, uint32_t conn_id,
                                                         std::span<const uint8_t, kHandshakeNonceLen> client_nonce,
                                                         uint16_t index, uint16_t count);

// Keys `streams` for one transfer (client side), in order.
// Fails: "between 1 and 64 streams" (before anything is written); "cannot start a
// stream" (cause: the write's error); "the server closed a stream during the
// handshake" (cause: the read's error); "unexpected answer on a stream" (bad magic,
// before any key is derived); "streams answered by different sessions" (a server
// nonce other than stream 0's, before that answer's tag is checked); "stream handshake
// failed" (cause: the opening error). On a failure every stream is closed.
// Thread: the session's.
Result<std::vector<StreamPair>> stream_handshake(std::vector<RawStream> streams,
                                                 std::span<const uint8_t, kSecretLen> secret, uint32_t conn_id);

}  // namespace tarlume
