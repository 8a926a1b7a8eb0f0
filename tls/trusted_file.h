// Keeps the user's trusted certificates in "trusted-certificates.pem" of the
// configuration folder: reads the file, rewrites it whole on a change and installs the
// new list in the process's trust, and describes the list for the settings view.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tls/cert_files.h"

namespace tarlume {

inline constexpr std::string_view kTrustedFileName = "trusted-certificates.pem";

// The summaries of the certificates certificate_summary can describe, in list order;
// the others are left out.
// Fails: never. Thread: any.
std::vector<CertificateSummary> trusted_certificate_summaries(std::span<const CertificateDer> list);

// Writes `list` as "trusted-certificates.pem" in `folder` (made with its parents when
// missing), each certificate as write_pem_certificate gives it and nothing else: through
// ".trusted-certificates.pem.tmp", flushed, then one rename, so the file is the old list
// or the new one. Then makes `list` the process's trusted list (set_trusted_certificates).
// An empty `folder` means the program has none.
// Fails: "Tarlume Desktop has no settings folder to keep it in." for an empty folder;
// "Could not save the trusted certificates: <system's reason>" (an OS error) when the
// folder or the file cannot be written; the trust is then unchanged. Thread: any (saves
// are taken one at a time).
Status save_trusted_certificates(const std::filesystem::path& folder, std::vector<CertificateDer> list);

// Why the trusted file could not be read.
class TrustedFileFault final : public Fault {
 public:
  enum class Kind {
    Unreadable,  // it exists but cannot be read (permissions, a folder in its place)
    NotPem,      // it holds bytes but no certificate
    Unsafe,      // not the user's own file, or group or others may write it
  };
  TrustedFileFault(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  std::string text() const override { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

// The trusted list stored in `folder`, in file order: none when the file is missing or
// empty (white space only). A file another user could have planted or changed trusts
// nothing.
// Fails: a TrustedFileFault, Unreadable ("cannot read <path>: <reason>"), Unsafe
// ("<path> is not your own file, or others may change it") or NotPem ("<path> holds no
// certificate"). Thread: any.
Result<std::vector<CertificateDer>> read_trusted_certificates(const std::filesystem::path& folder);

}  // namespace tarlume
