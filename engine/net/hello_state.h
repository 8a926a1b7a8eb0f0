// What the answering side of a handshake keeps inside a Conn: its keys, the nonces, the
// lane ids and the answers sent, so that a repeated hello gets the same answer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/crypto.h"

namespace tarlume {

using Nonce = std::array<uint8_t, kHandshakeNonceLen>;

// The answering side's handshake state inside a Conn: written by the handshake, read
// by the lane's checks that answer a repeated hello. One thread at a time.
struct HelloState {
  PacketKey hello_key;   // opens the client's hellos
  PacketKey answer_key;  // seals the answers
  Nonce client_nonce{};
  Nonce server_nonce{};
  std::vector<uint32_t> ids;
  std::vector<std::vector<uint8_t>> answers;  // one per hello size answered
  std::optional<std::string> error;
  uint64_t next_answer_pn = 0;
  uint64_t lanes = 1;
  uint32_t hello_conn_id = 0;  // the id the client's hellos carry
  bool pull = false;
  bool put = false;
  // The answers' feature words; none: the engine's own.
  std::optional<std::vector<std::string>> features = std::nullopt;
};

}  // namespace tarlume
