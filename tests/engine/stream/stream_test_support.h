// Keyed streams over socketpairs for the stream tests, without a hello: both ends'
// keys come from one random master, as a handshake would derive them; and the server's
// side of the hello, for tests that run a real one. Free of gtest, so that the test
// peer can answer hellos with it too.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <cstdint>
#include <vector>

#include "base/unique_fd.h"
#include "engine/stream/stream_handshake.h"
#include "engine/stream/stream_set.h"
#include "proto/crypto.h"
#include "proto/wire.h"

namespace tarlume::test {

// Stream i of `client` is connected to stream i of `server`; the server's open key
// is the client's seal key and the other way round. Each pair owns its socket: the
// reader and the writer are duplicates of it.
struct KeyedStreams {
  std::vector<StreamPair> client;
  std::vector<StreamPair> server;
};

inline StreamPair stream_pair_over(int fd, const Prk& master, uint16_t index, Direction seal) {
  const Direction open = seal == Direction::ClientToServer ? Direction::ServerToClient : Direction::ClientToServer;
  return StreamPair{
      StreamReader{derive_stream_key(master, open, index), UniqueFd(::dup(fd))},
      StreamWriter{derive_stream_key(master, seal, index), UniqueFd(::dup(fd))},
      UniqueFd(fd),
      std::nullopt,
  };
}

inline KeyedStreams keyed_pairs(size_t n) {
  Prk master{};
  random_bytes(master);
  KeyedStreams out;
  for (size_t i = 0; i < n; ++i) {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    out.client.push_back(stream_pair_over(fds[0], master, static_cast<uint16_t>(i), Direction::ClientToServer));
    out.server.push_back(stream_pair_over(fds[1], master, static_cast<uint16_t>(i), Direction::ServerToClient));
  }
  return out;
}

// The bytes of one frame as a writer with `key` at `counter` would send them.
inline std::vector<uint8_t> sealed_frame(const PacketKey& key, uint64_t counter, uint8_t type, uint64_t value,
                                         std::span<const uint8_t> payload) {
  std::vector<uint8_t> frame(payload.size() + kFrameOverhead);
  std::copy(payload.begin(), payload.end(), frame.begin() + kFrameHeaderLen);
  frame_header_encode(std::span<uint8_t, kFrameHeaderLen>(frame.data(), kFrameHeaderLen), type,
                      static_cast<uint32_t>(payload.size()), value);
  PacketKey sealer = key;
  sealer.seal(counter, frame, kFrameHeaderLen);
  return frame;
}

inline std::vector<uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Raw streams over socketpairs before their hello: the client's ends as a handshake
// takes them, and the server's sockets.
struct RawStreams {
  std::vector<RawStream> client;
  std::vector<UniqueFd> server;
};

inline RawStreams raw_socketpairs(size_t n) {
  RawStreams out;
  for (size_t i = 0; i < n; ++i) {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    out.client.push_back(RawStream{UniqueFd(::dup(fds[0])), UniqueFd(::dup(fds[0])), UniqueFd(fds[0]), std::nullopt});
    out.server.emplace_back(fds[1]);
  }
  return out;
}

// The server's sealed answer on stream `index`.
inline std::array<uint8_t, kStreamAnswerLen> stream_answer_encode(
    PacketKey& answer_key, std::span<const uint8_t, kHandshakeNonceLen> server_nonce, uint16_t index) {
  std::array<uint8_t, kStreamAnswerLen> answer{};
  std::copy(kStreamMagic.begin(), kStreamMagic.end(), answer.begin());
  std::copy(server_nonce.begin(), server_nonce.end(), answer.begin() + 4);
  answer_key.seal(kStreamHelloPn + index, answer, kStreamAnswerLen - kTagLen);
  return answer;
}

// How a test server spoils its answers: on which stream, if any.
struct AnswerFaults {
  std::optional<size_t> bad_magic = std::nullopt;
  std::optional<size_t> other_nonce = std::nullopt;  // a server nonce of another session
  std::optional<size_t> bad_tag = std::nullopt;
  std::optional<size_t> hang_up = std::nullopt;  // shut this stream's sending side instead of answering
};

// Answers the hellos on `sockets` as a server would: reads every hello first, checks
// it, then answers each one in order. Gives the server's keyed ends (over duplicates
// of the sockets, which stay the caller's), or why a hello was refused.
inline Result<std::vector<StreamPair>> answer_stream_hellos(const std::vector<UniqueFd>& sockets,
                                                            std::span<const uint8_t, kSecretLen> secret,
                                                            const AnswerFaults& faults = {}) {
  std::array<uint8_t, kHandshakeNonceLen> client_nonce{};
  for (size_t i = 0; i < sockets.size(); ++i) {
    std::array<uint8_t, kStreamHelloLen> hello{};
    TL_TRY(stream_read_exact(sockets[i].get(), hello).context("reading a hello"));
    if (i == 0) std::copy(hello.begin() + 8, hello.begin() + 24, client_nonce.begin());
    if (!std::equal(kStreamMagic.begin(), kStreamMagic.end(), hello.begin()) ||
        !std::equal(client_nonce.begin(), client_nonce.end(), hello.begin() + 8) ||
        load_be(std::span<const uint8_t>(hello.data() + 24, 2)) != i ||
        load_be(std::span<const uint8_t>(hello.data() + 26, 2)) != sockets.size()) {
      return Error::msg("bad hello on stream " + std::to_string(i));
    }
    TL_TRY(derive_hello_key(secret, client_nonce)
               .open(kStreamHelloPn + i, hello, kStreamHelloLen - kTagLen)
               .context("hello tag"));
  }
  std::array<uint8_t, kHandshakeNonceLen> server_nonce{};
  std::array<uint8_t, kHandshakeNonceLen> other_nonce{};
  random_bytes(server_nonce);
  random_bytes(other_nonce);
  const Prk master = derive_session_master(secret, client_nonce, server_nonce);
  PacketKey answer_key = derive_answer_key(master);
  std::vector<StreamPair> pairs;
  for (size_t i = 0; i < sockets.size(); ++i) {
    if (faults.hang_up == i) {
      ::shutdown(sockets[i].get(), SHUT_WR);
      continue;
    }
    auto answer = stream_answer_encode(answer_key, faults.other_nonce == i ? other_nonce : server_nonce,
                                       static_cast<uint16_t>(i));
    if (faults.bad_magic == i) answer[0] ^= 0x20;
    if (faults.bad_tag == i) answer[kStreamAnswerLen - 1] ^= 1;
    // The client may have given up already: its closed end is no failure of ours.
    (void)stream_write_all(sockets[i].get(), answer);
    pairs.push_back(stream_pair_over(::dup(sockets[i].get()), master, static_cast<uint16_t>(i),
                                     Direction::ServerToClient));
  }
  return pairs;
}

}  // namespace tarlume::test
