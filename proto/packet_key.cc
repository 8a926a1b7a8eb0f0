/*
 * Seals and opens packets in place, each laid out as authenticated header, payload and tag, with a
 * nonce made from the key's IV and a number from the caller. Both sealing calls share seal_packet
 * and differ only in how they fail: one returns an error, the other is fatal. `open` needs the
 * same nonce_input and aad_len as the sealing. A nonce_input must not be used twice for sealing
 * under one key, because GCM breaks down when a nonce repeats.
 */
#include "proto/packet_key.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/fatal.h"
#include "proto/crypto_faults.h"
#include "proto/wire.h"

namespace tarlume {

namespace {

static_assert(kKeyLen == gcm::kKeyLen && kIvLen == gcm::kNonceLen && kTagLen == gcm::kTagLen);

// Forged packets may come in a flood: like the refusals of header_decode, this one is
// built once and handed out as copies, which allocate nothing.
Error tampered() {
  static const Error e = Error::msg("packet failed the tamper check");
  return e;
}

}  // namespace

PacketKey::PacketKey(std::span<const uint8_t, kKeyLen> key,
                     std::span<const uint8_t, kIvLen> iv)
    : schedule_(gcm::prepare(key)) {
  std::memcpy(key_.data(), key.data(), kKeyLen);
  std::memcpy(iv_.data(), iv.data(), kIvLen);
}

PacketKey::PacketKey(const PacketKey& other) : PacketKey(other.key_, other.iv_) {}

PacketKey& PacketKey::operator=(const PacketKey& other) {
  // The temporary prepares its own schedule and is then moved in; the test spares a
  // self-assignment that work.
  if (this != &other) *this = PacketKey(other);
  return *this;
}

// A plain memset could be optimised away on a dying object. Moving copies the array, so a
// moved-from key is wiped here too.
PacketKey::~PacketKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::array<uint8_t, kIvLen> PacketKey::nonce(uint64_t nonce_input) const {
  std::array<uint8_t, kIvLen> n = iv_;
  for (size_t i = 0; i < 8; ++i) {
    // For 0x0102 only the last two bytes change: n[10] ^= 0x01 and n[11] ^= 0x02. The first four
    // bytes are always the IV's.
    n[4 + i] ^= static_cast<uint8_t>(nonce_input >> (56 - 8 * i));
  }
  return n;
}

bool PacketKey::seal_packet(uint64_t nonce_input, std::span<uint8_t> packet, size_t aad_len) {
  // aad_len is compared first, so the subtraction cannot wrap. Exactly 16 bytes after it is valid
  // and means an empty payload.
  if (aad_len > packet.size() || packet.size() - aad_len < kTagLen || crypto_faults().seal) {
    return false;
  }
  const std::array<uint8_t, kIvLen> n = nonce(nonce_input);
  const size_t plain_len = packet.size() - aad_len - kTagLen;
  return gcm::seal(*schedule_, n, packet.first(aad_len), packet.subspan(aad_len, plain_len),
                   packet.last<kTagLen>());
}

Status PacketKey::seal_checked(uint64_t nonce_input, std::span<uint8_t> packet,
                               size_t aad_len) {
  if (!seal_packet(nonce_input, packet, aad_len)) return Error::msg("encryption failed");
  return {};
}

void PacketKey::seal(uint64_t nonce_input, std::span<uint8_t> packet, size_t aad_len) {
  if (!seal_packet(nonce_input, packet, aad_len)) fatal("encryption failed");
}

Result<size_t> PacketKey::open(uint64_t nonce_input, std::span<uint8_t> packet,
                               size_t aad_len) {
  if (aad_len > packet.size() || packet.size() - aad_len < kTagLen) {
    return packet_too_short_error();
  }
  const size_t plain_len = packet.size() - aad_len - kTagLen;
  const std::span<uint8_t> payload = packet.subspan(aad_len, plain_len);
  const std::array<uint8_t, kIvLen> n = nonce(nonce_input);
  if (!gcm::open(*schedule_, n, packet.first(aad_len), payload, packet.last<kTagLen>())) {
    // The cipher has already decrypted in place: leave no unauthenticated plaintext.
    std::memset(payload.data(), 0, payload.size());
    return tampered();
  }
  return plain_len;
}

}  // namespace tarlume
