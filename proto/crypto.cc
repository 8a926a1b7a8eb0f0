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
#include "proto/protocol_constants.h"
#include "proto/wire.h"

namespace tarlume {

namespace {

// Forged packets may come in a flood: like the refusals of header_decode, this one is
// built once and handed out as copies, which allocate nothing.
Error tampered() {
  static const Error e = Error::msg("packet failed the tamper check");
  return e;
}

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
  EVP_KDF_free(kdf);
  if (!ctx) fatal("key derivation failed");

  char digest[] = "SHA256";
  OSSL_PARAM params[6];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  // OpenSSL only reads these buffers; its parameter type has no const.
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size());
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

// A context with the AES-256-GCM key schedule done; each packet then sets its nonce.
std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> prepare(std::span<const uint8_t, kKeyLen> key,
                                                       bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_get_key_length(ctx.get()) != static_cast<int>(kKeyLen) ||
      EVP_CIPHER_CTX_get_iv_length(ctx.get()) != static_cast<int>(kIvLen)) {
    fatal("bad key length");
  }
  return ctx;
}

// The tag through the provider's parameters directly: EVP_CIPHER_CTX_ctrl takes the same
// road with more steps, about 4% of the time of a 1424-byte packet.
bool tag_param(EVP_CIPHER_CTX* ctx, uint8_t* tag, bool set) {
  OSSL_PARAM params[2] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagLen),
      OSSL_PARAM_construct_end(),
  };
  const int rc = set ? EVP_CIPHER_CTX_set_params(ctx, params)
                     : EVP_CIPHER_CTX_get_params(ctx, params);
  return rc == 1;
}

void put_be64(uint64_t v, std::span<uint8_t, 8> out) {
  for (size_t i = 8; i-- > 0; v >>= 8) out[i] = static_cast<uint8_t>(v);
}

}  // namespace

std::string_view direction_label(Direction direction) {
  return direction == Direction::ClientToServer ? kClientToServerLabel
                                                : kServerToClientLabel;
}

void CipherCtxFree::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

// ---- PacketKey

PacketKey::PacketKey(std::span<const uint8_t, kKeyLen> key,
                     std::span<const uint8_t, kIvLen> iv)
    : seal_ctx_(prepare(key, true)), open_ctx_(prepare(key, false)) {
  std::memcpy(key_.data(), key.data(), kKeyLen);
  std::memcpy(iv_.data(), iv.data(), kIvLen);
}

PacketKey::PacketKey(const PacketKey& other) : PacketKey(other.key_, other.iv_) {}

PacketKey& PacketKey::operator=(const PacketKey& other) {
  if (this != &other) *this = PacketKey(other);
  return *this;
}

PacketKey::~PacketKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::array<uint8_t, kIvLen> PacketKey::nonce(uint64_t nonce_input) const {
  std::array<uint8_t, kIvLen> n = iv_;
  for (size_t i = 0; i < 8; ++i) {
    n[4 + i] ^= static_cast<uint8_t>(nonce_input >> (56 - 8 * i));
  }
  return n;
}

void PacketKey::seal(uint64_t nonce_input, std::span<uint8_t> packet, size_t aad_len) {
  if (aad_len > packet.size() || packet.size() - aad_len < kTagLen ||
      packet.size() > INT_MAX) {
    fatal("encryption failed");
  }
  const std::array<uint8_t, kIvLen> n = nonce(nonce_input);
  const int plain_len = static_cast<int>(packet.size() - aad_len - kTagLen);
  uint8_t* const payload = packet.data() + aad_len;
  uint8_t* const tag = payload + plain_len;
  EVP_CIPHER_CTX* const ctx = seal_ctx_.get();
  int out_len = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, n.data()) != 1 ||
      (aad_len > 0 && EVP_EncryptUpdate(ctx, nullptr, &out_len, packet.data(),
                                        static_cast<int>(aad_len)) != 1) ||
      (plain_len > 0 && EVP_EncryptUpdate(ctx, payload, &out_len, payload, plain_len) != 1) ||
      EVP_EncryptFinal_ex(ctx, tag, &out_len) != 1 || !tag_param(ctx, tag, false)) {
    fatal("encryption failed");
  }
}

Result<size_t> PacketKey::open(uint64_t nonce_input, std::span<uint8_t> packet,
                               size_t aad_len) {
  if (aad_len > packet.size() || packet.size() - aad_len < kTagLen) {
    return packet_too_short_error();
  }
  const size_t plain_len = packet.size() - aad_len - kTagLen;
  uint8_t* const payload = packet.data() + aad_len;
  uint8_t* const tag = payload + plain_len;
  const std::array<uint8_t, kIvLen> n = nonce(nonce_input);
  EVP_CIPHER_CTX* const ctx = open_ctx_.get();
  int out_len = 0;
  const bool ok =
      packet.size() <= INT_MAX &&
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, n.data()) == 1 &&
      (aad_len == 0 || EVP_DecryptUpdate(ctx, nullptr, &out_len, packet.data(),
                                         static_cast<int>(aad_len)) == 1) &&
      (plain_len == 0 || EVP_DecryptUpdate(ctx, payload, &out_len, payload,
                                           static_cast<int>(plain_len)) == 1) &&
      tag_param(ctx, tag, true) &&
      EVP_DecryptFinal_ex(ctx, tag, &out_len) == 1;
  if (!ok) {
    // The cipher has already decrypted in place: leave no unauthenticated plaintext.
    std::memset(payload, 0, plain_len);
    return tampered();
  }
  return plain_len;
}

// ---- derivations

Prk hkdf_extract(std::string_view salt, std::span<const uint8_t> input) {
  Prk prk;
  hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, input, as_bytes(salt), {}, prk);
  return prk;
}

PacketKey derive_packet_key(std::span<const uint8_t, 32> prk, std::string_view label,
                            std::span<const uint8_t> context) {
  std::vector<uint8_t> info;
  info.reserve(label.size() + context.size() + kKeySuffix.size());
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
  OPENSSL_cleanse(key.data(), key.size());
  return packet_key;
}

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
  context[3] = static_cast<uint8_t>(stream_index >> 8);
  context[4] = static_cast<uint8_t>(stream_index);
  return derive_packet_key(master, kStreamLabel, context);
}

// ---- EpochKeys

EpochKeys::EpochKeys(std::span<const uint8_t, 32> master, Direction direction)
    : direction_(direction) {
  std::memcpy(master_.data(), master.data(), master_.size());
}

EpochKeys::~EpochKeys() { OPENSSL_cleanse(master_.data(), master_.size()); }

PacketKey* EpochKeys::find(uint64_t epoch) {
  for (std::optional<Slot>& slot : slots_) {
    if (slot && slot->epoch == epoch) return &slot->key;
  }
  return nullptr;
}

PacketKey EpochKeys::derive(uint64_t epoch) const {
  std::array<uint8_t, 8> context;
  put_be64(epoch, context);
  return derive_packet_key(master_, direction_label(direction_), context);
}

void EpochKeys::keep(uint64_t epoch, PacketKey key) {
  std::optional<Slot>* target = !slots_[0] ? &slots_[0] : !slots_[1] ? &slots_[1] : nullptr;
  if (target == nullptr) {
    target = slots_[0]->epoch < slots_[1]->epoch ? &slots_[0] : &slots_[1];
  }
  target->emplace(Slot{epoch, std::move(key)});
}

void EpochKeys::seal(uint64_t pn, std::span<uint8_t> packet) {
  const uint64_t epoch = pn >> kEpochShift;
  PacketKey* key = find(epoch);
  if (key == nullptr) {
    keep(epoch, derive(epoch));
    key = find(epoch);
  }
  key->seal(pn, packet, kHeaderLen);
}

Result<size_t> EpochKeys::open(uint64_t pn, std::span<uint8_t> packet) {
  const uint64_t epoch = pn >> kEpochShift;
  const auto opened = [&](size_t plain_len) {
    if (!highest_opened_ || *highest_opened_ < epoch) highest_opened_ = epoch;
    return plain_len;
  };
  if (PacketKey* key = find(epoch)) {
    TL_ASSIGN(const size_t plain_len, key->open(pn, packet, kHeaderLen));
    return opened(plain_len);
  }
  // Refuse before deriving anything, so stray packet numbers cost no key derivation.
  const bool in_window = highest_opened_
                             ? epoch + 1 >= *highest_opened_ && epoch <= *highest_opened_ + 1
                             : epoch <= 1;
  if (!in_window) return pn_out_of_range_error();
  PacketKey key = derive(epoch);
  TL_ASSIGN(const size_t plain_len, key.open(pn, packet, kHeaderLen));
  keep(epoch, std::move(key));
  return opened(plain_len);
}

std::vector<uint64_t> EpochKeys::cached_epochs() const {
  std::vector<uint64_t> epochs;
  for (const std::optional<Slot>& slot : slots_) {
    if (slot) epochs.push_back(slot->epoch);
  }
  if (epochs.size() == 2 && epochs[0] > epochs[1]) std::swap(epochs[0], epochs[1]);
  return epochs;
}

// ---- random

void random_bytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    const size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) fatal("system random source failed");
    out = out.subspan(n);
  }
}

}  // namespace tarlume
