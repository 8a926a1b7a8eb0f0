// Feeds the client's hello answer check with arbitrary answers.
//
// Byte 0 chooses the case: bit 7 set, the rest is a raw datagram, which must never
// pass the check (nobody without the session secret can seal one); bit 7 clear, the
// rest is an answer body, sealed as a real answer, which must pass the check and then
// settle into a lane count and ids within the limits, or fail with one of the known
// texts. Bit 0 lets the server name the lanes, bits 1-3 are the requested lane count,
// bits 4-6 pick a byte to spoil (0: none), after which the answer must be refused.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/net/handshake.h"
#include "proto/crypto.h"
#include "proto/wire.h"

namespace {

constexpr uint32_t kConnId = 0x00c0ffee;
// The header id of answers that name the lanes; seeds list it first.
constexpr uint32_t kNamedId = 7;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Fixed {
  std::array<uint8_t, tarlume::kSecretLen> secret{};
  tarlume::Nonce client{};
  tarlume::Nonce server{};
  Fixed() {
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t i = 0; i < client.size(); ++i) client[i] = static_cast<uint8_t>(0x90 + i);
    for (size_t i = 0; i < server.size(); ++i) server[i] = static_cast<uint8_t>(0x30 + i);
  }
};

bool known_failure(const std::string& text) {
  return text == "the server named more lanes than the limit of 16" ||
         text == "the server named one lane twice" ||
         text == "the server did not name every lane of the session" ||
         text == "the server's answer names a different first lane";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixed fixed;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::span<const uint8_t> rest(data + 1, size - 1);
  const bool server_names = (mode & 1) != 0;
  const uint64_t requested = (mode >> 1) & 7;
  const std::optional<uint32_t> expect_id =
      server_names ? std::nullopt : std::optional<uint32_t>(kConnId);

  if ((mode & 0x80) != 0) {
    std::vector<uint8_t> datagram(rest.begin(), rest.end());
    check(!tarlume::hello_answer_open(datagram, fixed.secret, fixed.client, expect_id).has_value());
    return 0;
  }

  const std::string_view body(reinterpret_cast<const char*>(rest.data()),
                              std::min<size_t>(rest.size(), 8000));
  const uint32_t header_id = server_names ? kNamedId : kConnId;
  const tarlume::Prk master =
      tarlume::derive_session_master(fixed.secret, fixed.client, fixed.server);
  tarlume::PacketKey key = tarlume::derive_answer_key(master);
  std::vector<uint8_t> answer(
      std::max<size_t>(tarlume::kHelloMinAnswer, body.size() + tarlume::kHelloFrameLen));
  check(tarlume::hello_packet_write(key, tarlume::PacketType::HelloAnswer, 1, header_id, 9,
                                    fixed.server, body, answer)
            .ok());

  const unsigned spoil = (mode >> 4) & 7;
  if (spoil != 0) {
    std::vector<uint8_t> bad = answer;
    bad[(spoil * 977u) % bad.size()] ^= 0x01;
    check(!tarlume::hello_answer_open(bad, fixed.secret, fixed.client, expect_id).has_value());
  }

  const std::optional<tarlume::Prk> opened =
      tarlume::hello_answer_open(answer, fixed.secret, fixed.client, expect_id);
  check(opened.has_value() && *opened == master);
  const tarlume::Result<tarlume::SettledAnswer> settled =
      tarlume::hello_answer_settle(answer, requested, server_names, kConnId);
  if (!settled.ok()) {
    check(known_failure(settled.error().text()));
    return 0;
  }
  const tarlume::HandshakeAnswer& a = settled->answer;
  check(a.lanes >= 1 && a.lanes <= std::max<uint64_t>(requested, 1));
  check(a.ids.size() <= tarlume::kMaxLaneIds);
  for (size_t i = 0; i < a.ids.size(); ++i) {
    check(std::count(a.ids.begin(), a.ids.end(), a.ids[i]) == 1);
  }
  if (server_names) {
    check(settled->conn_id == header_id && a.ids.size() >= a.lanes && a.ids.front() == header_id);
  } else {
    check(settled->conn_id == kConnId);
  }
  // What settled came from the body exactly when the body reads.
  const std::optional<tarlume::HelloBody> read = tarlume::hello_body_read(body);
  if (!read) {
    check(a.lanes == 1 && a.ids.empty() && !a.error && !a.pull && !a.put &&
          settled->features.empty());
  }
  return 0;
}
