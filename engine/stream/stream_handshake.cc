/*
 * Keys raw streams in two passes, first writing a hello on each and then reading an answer from
 * each, and turns them into StreamPairs. stream_handshake checks the count and owns the cleanup:
 * key_streams works on its vector by reference and can return at any step, leaving the streams
 * there to be closed. The first answer supplies the server nonce, from which the session master,
 * the answer key and the streams' own keys follow.
 */
#include "engine/stream/stream_handshake.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "engine/stream/stream_frame.h"
#include "proto/wire.h"

namespace tarlume {
namespace {

// The authenticated part is 44 - 16 = 28 bytes for a hello and 36 - 16 = 20 for an answer.
constexpr size_t kHelloAadLen = kStreamHelloLen - kTagLen;
constexpr size_t kAnswerAadLen = kStreamAnswerLen - kTagLen;

// Closes every stream of a failed handshake: their halves, then the sockets and the
// children as any transfer's streams are closed.
void close_raw_streams(std::vector<RawStream>& streams) {
  StreamSet set;
  // The writers close in a pass of their own, so children on pipes see their input end before the
  // first reader goes.
  for (RawStream& s : streams) s.writer.reset();
  for (RawStream& s : streams) {
    s.reader.reset();
    set.sockets.push_back(std::move(s.socket));
    set.children.push_back(std::move(s.child));
  }
  streams.clear();
  close_streams({}, std::move(set));
}

Result<std::vector<StreamPair>> key_streams(std::vector<RawStream>& streams,
                                            std::span<const uint8_t, kSecretLen> secret, uint32_t conn_id) {
  const size_t count = streams.size();
  std::array<uint8_t, kHandshakeNonceLen> client_nonce{};
  random_bytes(client_nonce);
  PacketKey hello_key = derive_hello_key(secret, client_nonce);
  for (size_t i = 0; i < count; ++i) {
    // The caller has limited count to 64, so neither cast loses bits.
    const auto hello = stream_hello_encode(hello_key, conn_id, client_nonce, static_cast<uint16_t>(i),
                                           static_cast<uint16_t>(count));
    TL_TRY(stream_write_all(streams[i].writer.get(), hello).context("cannot start a stream"));
  }

  std::array<uint8_t, kHandshakeNonceLen> server_nonce{};
  std::optional<Prk> master;
  std::optional<PacketKey> answer_key;
  for (size_t i = 0; i < count; ++i) {
    std::array<uint8_t, kStreamAnswerLen> answer{};
    TL_TRY(stream_read_exact(streams[i].reader.get(), answer)
               .context("the server closed a stream during the handshake"));
    if (!std::equal(kStreamMagic.begin(), kStreamMagic.end(), answer.begin())) {
      return Error::msg("unexpected answer on a stream");
    }
    const std::span<const uint8_t, kHandshakeNonceLen> nonce(answer.data() + 4, kHandshakeNonceLen);
    // Stream 0 comes first and fills master and answer_key. The dereferences further down rely on
    // this, and so on count being at least 1.
    if (i == 0) {
      std::copy(nonce.begin(), nonce.end(), server_nonce.begin());
      master = derive_session_master(secret, client_nonce, server_nonce);
      answer_key = derive_answer_key(*master);
    } else if (!std::equal(nonce.begin(), nonce.end(), server_nonce.begin())) {
      return Error::msg("streams answered by different sessions");
    }
    // The index is part of the packet number: stream 3's answer opens only under 2^40 + 3, so an
    // answer that arrives on another stream fails here.
    TL_TRY(answer_key->open(kStreamHelloPn + i, answer, kAnswerAadLen).context("stream handshake failed"));
  }
  // Taken over only once every answer holds, so a failure leaves all of them to close.
  std::vector<StreamPair> pairs;
  pairs.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const auto index = static_cast<uint16_t>(i);
    // Both frame counters start at 0, which is sound because each direction of each stream gets
    // its own key.
    pairs.push_back(StreamPair{
        StreamReader{derive_stream_key(*master, Direction::ServerToClient, index), std::move(streams[i].reader)},
        StreamWriter{derive_stream_key(*master, Direction::ClientToServer, index), std::move(streams[i].writer)},
        std::move(streams[i].socket),
        std::move(streams[i].child),
    });
  }
  streams.clear();
  return pairs;
}

}  // namespace

std::array<uint8_t, kStreamHelloLen> stream_hello_encode(PacketKey& hello_key, uint32_t conn_id,
                                                         std::span<const uint8_t, kHandshakeNonceLen> client_nonce,
                                                         uint16_t index, uint16_t count) {
  std::array<uint8_t, kStreamHelloLen> hello{};
  std::copy(kStreamMagic.begin(), kStreamMagic.end(), hello.begin());
  store_be32(hello.data() + 4, conn_id);
  std::copy(client_nonce.begin(), client_nonce.end(), hello.begin() + 8);
  store_be(index, std::span<uint8_t>(hello.data() + 24, 2));
  store_be(count, std::span<uint8_t>(hello.data() + 26, 2));
  // One key seals the hellos of the whole set, so the index must make each nonce differ; AES-GCM
  // loses its protection when a key meets a nonce twice. The tag fills bytes 28 to 43.
  hello_key.seal(kStreamHelloPn + index, hello, kHelloAadLen);
  return hello;
}

Result<std::vector<StreamPair>> stream_handshake(std::vector<RawStream> streams,
                                                 std::span<const uint8_t, kSecretLen> secret, uint32_t conn_id) {
  // A count of 65 asked of open_ssh_streams arrives here as an empty set and gets the same error
  // as 0.
  if (streams.empty() || streams.size() > kMaxStreams) {
    close_raw_streams(streams);
    return Error::msg("between 1 and " + std::to_string(kMaxStreams) + " streams");
  }
  Result<std::vector<StreamPair>> keyed = key_streams(streams, secret, conn_id);
  if (!keyed.ok()) close_raw_streams(streams);
  return keyed;
}

}  // namespace tarlume
