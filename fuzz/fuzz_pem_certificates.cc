// Feeds arbitrary text to the PEM reader and arbitrary bytes to the certificate
// describer: every certificate read writes back as PEM that reads as exactly that one
// certificate, and a summary, when there is one, has a fingerprint of 95 characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "tls/cert_files.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const tarlume::CertificateDer& der : tarlume::pem_certificates(text)) {
    const std::vector<tarlume::CertificateDer> again = tarlume::pem_certificates(tarlume::write_pem_certificate(der));
    check(again.size() == 1 && again[0] == der);
  }
  if (const auto summary = tarlume::certificate_summary(std::span<const uint8_t>(data, size))) {
    check(summary->fingerprint.size() == 95);
  }
  return 0;
}
