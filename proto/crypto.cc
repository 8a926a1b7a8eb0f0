/*
 * Turns a shared secret and handshake nonces into packet keys, then uses them to seal and open
 * packets. One HKDF helper runs either extract or expand: extraction condenses a secret into a
 * 32-byte PRK, and expansion under distinct labels and contexts yields each key and IV. EpochKeys
 * holds a master and derives a new key whenever the packet number, shifted right, reaches a new
 * epoch. Sealing caches a key at once, while opening parks it in a pending slot until a packet has
 * authenticated with it. The random functions are independent of the derivations.
 */
#include "proto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "base/fatal.h"
#include "proto/crypto_faults.h"
#include "proto/protocol_constants.h"
#include "proto/wire.h"

namespace tarlume {

namespace {

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// One HKDF step (extract-only or expand-only) into `out`.
void hkdf(int mode, std::span<const uint8_t> key, std::span<const uint8_t> salt,
          std::span<const uint8_t> info, std::span<uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) fatal("key derivation failed");
  const std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  // The context holds its own reference to the algorithm, so this one can go before the null check
  // and no exit leaks it.
  EVP_KDF_free(kdf);
  if (!ctx) fatal("key derivation failed");

  char digest[] = "SHA256";
  // Room for the fullest case: digest, mode, key, salt, info and the end marker make six.
  OSSL_PARAM params[6];
  size_t n = 0;
  // A length of 0 makes OpenSSL measure the string itself.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  // OpenSSL only reads these buffers; its parameter type has no const.
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size());
  // Salt and info are passed only when present: the extract calls here give no info and the expand
  // calls no salt.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    fatal("key derivation failed");
  }
}

void hkdf_expand(std::span<const uint8_t, 32> prk, std::span<const uint8_t> info,
                 std::span<uint8_t> out) {
  hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out);
}

}  // namespace

std::string_view direction_label(Direction direction) {
  return direction == Direction::ClientToServer ? kClientToServerLabel
                                                : kServerToClientLabel;
}

// ---- derivations

Prk hkdf_extract(std::string_view salt, std::span<const uint8_t> input) {
  // Extract-only output is one SHA-256 digest, exactly the 32 bytes of a Prk.
  Prk prk;
  hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, input, as_bytes(salt), {}, prk);
  return prk;
}

PacketKey derive_packet_key(std::span<const uint8_t, 32> prk, std::string_view label,
                            std::span<const uint8_t> context) {
  std::vector<uint8_t> info;
  info.reserve(label.size() + context.size() + kKeySuffix.size());
  // Rebuilds label, context and suffix in the one shared buffer. The returned span views that
  // buffer, so it must be used up before the next call overwrites it, as the two expansions below
  // do.
  const auto with_suffix = [&](std::string_view suffix) {
    info.clear();
    info.insert(info.end(), label.begin(), label.end());
    info.insert(info.end(), context.begin(), context.end());
    info.insert(info.end(), suffix.begin(), suffix.end());
    return std::span<const uint8_t>(info);
  };
  std::array<uint8_t, kKeyLen> key;
  std::array<uint8_t, kIvLen> iv;
  hkdf_expand(prk, with_suffix(kKeySuffix), key);
  hkdf_expand(prk, with_suffix(kIvSuffix), iv);
  PacketKey packet_key(key, iv);
  // The local copy of the key is wiped once the PacketKey has been built from it.
  OPENSSL_cleanse(key.data(), key.size());
  return packet_key;
}

// Needs only the secret and the client's nonce, so it can be derived before any server nonce is
// known.
PacketKey derive_hello_key(std::span<const uint8_t, kSecretLen> secret,
                           std::span<const uint8_t, kHandshakeNonceLen> client_nonce) {
  Prk prk = hkdf_extract(kHelloSalt, secret);
  PacketKey key = derive_packet_key(prk, kHelloLabel, client_nonce);
  OPENSSL_cleanse(prk.data(), prk.size());
  return key;
}

Prk derive_session_master(std::span<const uint8_t, kSecretLen> secret,
                          std::span<const uint8_t, kHandshakeNonceLen> client_nonce,
                          std::span<const uint8_t, kHandshakeNonceLen> server_nonce) {
  // 64 bytes: the secret at offset 0, the client nonce at 32, the server nonce at 48. Both ends
  // must keep this order to reach the same master.
  std::array<uint8_t, kSecretLen + 2 * kHandshakeNonceLen> input;
  std::memcpy(input.data(), secret.data(), kSecretLen);
  std::memcpy(input.data() + kSecretLen, client_nonce.data(), kHandshakeNonceLen);
  std::memcpy(input.data() + kSecretLen + kHandshakeNonceLen, server_nonce.data(),
              kHandshakeNonceLen);
  Prk prk = hkdf_extract(kSessionSalt, input);
  Prk master;
  hkdf_expand(prk, as_bytes(kMasterLabel), master);
  OPENSSL_cleanse(input.data(), input.size());
  OPENSSL_cleanse(prk.data(), prk.size());
  return master;
}

PacketKey derive_answer_key(std::span<const uint8_t, 32> master) {
  return derive_packet_key(master, kAnswerLabel, {});
}

PacketKey derive_stream_key(std::span<const uint8_t, 32> master, Direction direction,
                            uint16_t stream_index) {
  const std::string_view dir = direction_label(direction);
  std::array<uint8_t, 5> context;
  static_assert(kClientToServerLabel.size() == 3 && kServerToClientLabel.size() == 3);
  std::memcpy(context.data(), dir.data(), 3);
  // High byte first: stream 258 gives the bytes 1 and 2 after the three label bytes.
  context[3] = static_cast<uint8_t>(stream_index >> 8);
  context[4] = static_cast<uint8_t>(stream_index);
  return derive_packet_key(master, kStreamLabel, context);
}

// ---- EpochKeys

EpochKeys::EpochKeys(std::span<const uint8_t, 32> master, Direction direction)
    : direction_(direction) {
  std::memcpy(master_.data(), master.data(), master_.size());
}

// Moving an EpochKeys copies the master's bytes, since it is a plain array, so a moved-from object
// still has a copy to wipe here.
EpochKeys::~EpochKeys() { OPENSSL_cleanse(master_.data(), master_.size()); }

PacketKey* EpochKeys::find(uint64_t epoch) {
  for (std::optional<Slot>& slot : slots_) {
    if (slot && slot->epoch == epoch) return &slot->key;
  }
  return nullptr;
}

PacketKey EpochKeys::derive(uint64_t epoch) {
  ++derivations_;
  std::array<uint8_t, 8> context;
  store_be(epoch, context);
  // The direction label in front of the epoch gives the two directions different keys under one
  // master.
  return derive_packet_key(master_, direction_label(direction_), context);
}

// The caller must have found the epoch uncached, as duplicates are not looked for. With 4 and 5
// cached, keeping 6 drops 4.
void EpochKeys::keep(uint64_t epoch, PacketKey key) {
  std::optional<Slot>* target = !slots_[0] ? &slots_[0] : !slots_[1] ? &slots_[1] : nullptr;
  if (target == nullptr) {
    target = slots_[0]->epoch < slots_[1]->epoch ? &slots_[0] : &slots_[1];
  }
  target->emplace(Slot{epoch, std::move(key)});
}

bool EpochKeys::in_window(uint64_t epoch) const {
  // Adding 1 to the epoch, rather than subtracting from the highest, avoids wrapping below zero
  // when the highest is 0. Epochs are packet numbers shifted right by 22, so the addition cannot
  // overflow. With 5 as the highest, 4, 5 and 6 pass.
  return highest_opened_ ? epoch + 1 >= *highest_opened_ && epoch <= *highest_opened_ + 1
                         : epoch <= 1;
}

std::optional<EpochKeys::Slot>& EpochKeys::pending(uint64_t epoch) {
  for (std::optional<Slot>& slot : pending_) {
    if (slot && slot->epoch == epoch) return slot;
  }
  // A free slot, else one whose epoch has left the window, else the lower epoch.
  const auto rank = [&](const std::optional<Slot>& slot) {
    return !slot ? 0 : !in_window(slot->epoch) ? 1 : 2;
  };
  std::optional<Slot>* target = &pending_[0];
  std::optional<Slot>& other = pending_[1];
  // The lower rank is replaced; on a tie the first slot goes unless the second holds a lower
  // epoch. With 7 as the highest and 5 and 8 pending, a packet of epoch 6 takes the slot of 5,
  // which is outside the window 6 to 8.
  if (rank(other) < rank(*target) ||
      (rank(other) == rank(*target) && other && other->epoch < (*target)->epoch)) {
    target = &other;
  }
  target->emplace(Slot{epoch, derive(epoch)});
  return *target;
}

void EpochKeys::seal(uint64_t pn, std::span<uint8_t> packet) {
  const uint64_t epoch = pn >> kEpochShift;
  PacketKey* key = find(epoch);
  if (key == nullptr) {
    keep(epoch, derive(epoch));
    // Looked up again because keep moved the key into a slot; the pointer must refer to that
    // cached copy. Sealing neither checks the window nor moves highest_opened_.
    key = find(epoch);
  }
  key->seal(pn, packet, kHeaderLen);
}

Result<size_t> EpochKeys::open(uint64_t pn, std::span<uint8_t> packet) {
  const uint64_t epoch = pn >> kEpochShift;
  // Runs only after a packet has authenticated. A late packet from the previous epoch leaves the
  // highest as it is, so the window never moves back.
  const auto opened = [&](size_t plain_len) {
    if (!highest_opened_ || *highest_opened_ < epoch) highest_opened_ = epoch;
    return plain_len;
  };
  if (PacketKey* key = find(epoch)) {
    TL_ASSIGN(const size_t plain_len, key->open(pn, packet, kHeaderLen));
    return opened(plain_len);
  }
  // Refuse before deriving anything, so stray packet numbers cost no key derivation.
  if (!in_window(epoch)) return pn_out_of_range_error();
  std::optional<Slot>& slot = pending(epoch);
  TL_ASSIGN(const size_t plain_len, slot->key.open(pn, packet, kHeaderLen));
  // The key has now proved itself and moves to the cache. This reference stays valid meanwhile,
  // because keep touches only slots_, and the reset then frees the pending slot for another epoch.
  keep(epoch, std::move(slot->key));
  slot.reset();
  return opened(plain_len);
}

std::vector<uint64_t> EpochKeys::cached_epochs() const {
  std::vector<uint64_t> epochs;
  for (const std::optional<Slot>& slot : slots_) {
    if (slot) epochs.push_back(slot->epoch);
  }
  // There are at most two entries, so one swap is a full sort.
  if (epochs.size() == 2 && epochs[0] > epochs[1]) std::swap(epochs[0], epochs[1]);
  return epochs;
}

// ---- random

Status random_fill(std::span<uint8_t> out) {
  if (crypto_faults().random) return Error::msg("system random source failed");
  while (!out.empty()) {
    // RAND_bytes takes an int length, so larger buffers are filled in chunks. A failure in a later
    // chunk leaves the earlier ones written, so the buffer must not be used after an error. An
    // empty buffer succeeds without a call.
    const size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      return Error::msg("system random source failed");
    }
    out = out.subspan(n);
  }
  return {};
}

void random_bytes(std::span<uint8_t> out) {
  if (Status st = random_fill(out); !st.ok()) fatal(st.error().text());
}

}  // namespace tarlume
