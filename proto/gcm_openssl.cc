// AES-256-GCM through OpenSSL's EVP interface: the fallback where the packet library is
// missing or the processor is not x86-64.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
#include <memory>

#include "base/fatal.h"
#include "proto/gcm.h"

namespace tarlume::gcm {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// A context with the key schedule done; each message then sets its nonce.
CipherCtx prepare_ctx(std::span<const uint8_t, kKeyLen> key, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_get_key_length(ctx.get()) != static_cast<int>(kKeyLen) ||
      EVP_CIPHER_CTX_get_iv_length(ctx.get()) != static_cast<int>(kNonceLen)) {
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

bool fits_int(std::span<const uint8_t> aad, std::span<const uint8_t> payload) {
  return aad.size() <= INT_MAX && payload.size() <= kMaxPayload;
}

}  // namespace

// One context per way: switching a context between sealing and opening would redo the
// key schedule on every packet.
struct Schedule {
  CipherCtx seal;
  CipherCtx open;
};

void ScheduleFree::operator()(Schedule* schedule) const { delete schedule; }

SchedulePtr prepare(std::span<const uint8_t, kKeyLen> key) {
  return SchedulePtr(new Schedule{prepare_ctx(key, true), prepare_ctx(key, false)});
}

bool seal(Schedule& schedule, std::span<const uint8_t, kNonceLen> nonce,
          std::span<const uint8_t> aad, std::span<uint8_t> payload,
          std::span<uint8_t, kTagLen> tag) {
  if (!fits_int(aad, payload)) return false;
  EVP_CIPHER_CTX* const ctx = schedule.seal.get();
  int out_len = 0;
  return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &out_len, aad.data(),
                                           static_cast<int>(aad.size())) == 1) &&
         (payload.empty() || EVP_EncryptUpdate(ctx, payload.data(), &out_len, payload.data(),
                                               static_cast<int>(payload.size())) == 1) &&
         EVP_EncryptFinal_ex(ctx, tag.data(), &out_len) == 1 &&
         tag_param(ctx, tag.data(), false);
}

bool open(Schedule& schedule, std::span<const uint8_t, kNonceLen> nonce,
          std::span<const uint8_t> aad, std::span<uint8_t> payload,
          std::span<const uint8_t, kTagLen> tag) {
  if (!fits_int(aad, payload)) return false;
  EVP_CIPHER_CTX* const ctx = schedule.open.get();
  int out_len = 0;
  // OpenSSL only reads the expected tag; its parameter type has no const.
  uint8_t* const expected = const_cast<uint8_t*>(tag.data());
  return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &out_len, aad.data(),
                                           static_cast<int>(aad.size())) == 1) &&
         (payload.empty() || EVP_DecryptUpdate(ctx, payload.data(), &out_len, payload.data(),
                                               static_cast<int>(payload.size())) == 1) &&
         tag_param(ctx, expected, true) && EVP_DecryptFinal_ex(ctx, expected, &out_len) == 1;
}

std::string_view backend_name() { return OpenSSL_version(OPENSSL_VERSION); }

}  // namespace tarlume::gcm
