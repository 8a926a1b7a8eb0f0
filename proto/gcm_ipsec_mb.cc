// AES-256-GCM through the direct interface of the ipsec-mb packet library: one call per
// message, no parameter handling, and the widest code path the processor has (VAES with
// AVX-512 where present). OpenSSL's per-call machinery cost a third of a small packet.
#include <intel-ipsec-mb.h>
#include <openssl/crypto.h>

#include <string>

#include "base/fatal.h"
#include "proto/gcm.h"

namespace tarlume::gcm {

namespace {

static_assert(kKeyLen == IMB_GCM_256_KEY_LEN && kNonceLen == IMB_GCM_IV_DATA_LEN &&
              kTagLen == IMB_MAX_TAG_LEN);

// The library's entry points for this processor. Taken once from a manager that is then
// freed: the direct GCM functions read only the schedule and the context passed in.
struct Library {
  aes_gcm_pre_t pre = nullptr;
  aes_gcm_enc_dec_t enc = nullptr;
  aes_gcm_enc_dec_t dec = nullptr;
  std::string name;
};

std::string_view arch_name(uint32_t arch) {
  switch (arch) {
    case IMB_ARCH_NOAESNI: return "no-aesni";
    case IMB_ARCH_SSE: return "sse";
    case IMB_ARCH_AVX: return "avx";
    case IMB_ARCH_AVX2: return "avx2";
    case IMB_ARCH_AVX512: return "avx512";
    default: return "unknown";
  }
}

const Library& library() {
  static const Library lib = [] {
    IMB_MGR* const mgr = alloc_mb_mgr(0);
    if (mgr == nullptr) fatal("bad key length");
    IMB_ARCH arch = IMB_ARCH_NONE;
    init_mb_mgr_auto(mgr, &arch);
    Library l;
    l.pre = mgr->gcm256_pre;
    l.enc = mgr->gcm256_enc;
    l.dec = mgr->gcm256_dec;
    l.name = std::string("ipsec-mb ") + IMB_VERSION_STR + " " + std::string(arch_name(arch));
    if ((mgr->features & IMB_FEATURE_VAES) != 0) l.name += " vaes";
    const bool ok = imb_get_errno(mgr) == 0 && l.pre && l.enc && l.dec;
    free_mb_mgr(mgr);
    if (!ok) fatal("bad key length");
    return l;
  }();
  return lib;
}

}  // namespace

struct Schedule {
  gcm_key_data key;
};

void ScheduleFree::operator()(Schedule* schedule) const {
  OPENSSL_cleanse(schedule, sizeof *schedule);
  delete schedule;
}

SchedulePtr prepare(std::span<const uint8_t, kKeyLen> key) {
  SchedulePtr schedule(new Schedule);
  library().pre(key.data(), &schedule->key);
  return schedule;
}

// The library checks its arguments itself but reports a refusal only through a global
// shared by all threads, so every argument it could refuse is checked here first.
bool seal(Schedule& schedule, std::span<const uint8_t, kNonceLen> nonce,
          std::span<const uint8_t> aad, std::span<uint8_t> payload,
          std::span<uint8_t, kTagLen> tag) {
  if (payload.size() > kMaxPayload || (aad.data() == nullptr && !aad.empty())) return false;
  gcm_context_data ctx;
  library().enc(&schedule.key, &ctx, payload.data(), payload.data(), payload.size(),
                nonce.data(), aad.data(), aad.size(), tag.data(), kTagLen);
  return true;
}

bool open(Schedule& schedule, std::span<const uint8_t, kNonceLen> nonce,
          std::span<const uint8_t> aad, std::span<uint8_t> payload,
          std::span<const uint8_t, kTagLen> tag) {
  if (payload.size() > kMaxPayload || (aad.data() == nullptr && !aad.empty())) return false;
  gcm_context_data ctx;
  uint8_t computed[kTagLen];
  library().dec(&schedule.key, &ctx, payload.data(), payload.data(), payload.size(),
                nonce.data(), aad.data(), aad.size(), computed, kTagLen);
  return CRYPTO_memcmp(computed, tag.data(), kTagLen) == 0;
}

std::string_view backend_name() { return library().name; }

}  // namespace tarlume::gcm
