#include "tls/trusted_file.h"

#include <cerrno>
#include <mutex>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/path_text.h"
#include "base/private_folder.h"
#include "tls/trust_config.h"

namespace tarlume {
namespace {

Error save_failure(int code, const std::string& reason) {
  return Error::os(code, "Could not save the trusted certificates: " + reason);
}

}  // namespace

std::vector<CertificateSummary> trusted_certificate_summaries(std::span<const CertificateDer> list) {
  std::vector<CertificateSummary> out;
  for (const CertificateDer& der : list) {
    if (std::optional<CertificateSummary> s = certificate_summary(der)) out.push_back(std::move(*s));
  }
  return out;
}

Status save_trusted_certificates(const std::filesystem::path& folder, std::vector<CertificateDer> list) {
  if (folder.empty()) return Error::msg("Tarlume Desktop has no settings folder to keep it in.");
  std::string text;
  for (const CertificateDer& der : list) text += write_pem_certificate(der);
  // The temporary file has one fixed name, so two saves of this process must not
  // write it at once.
  static std::mutex one_save;
  const std::lock_guard lock(one_save);
  // The configuration folder holds the stores of local paths and hosts too: whichever
  // save makes it, it is the user's alone.
  Status folder_made = make_private_folder(folder);
  if (!folder_made.ok()) {
    const Error& e = folder_made.error();
    return save_failure(e.os_code(), e.root_text());
  }
  const std::filesystem::path file = folder / kTrustedFileName;
  // No flush of the folder: one that failed after the rename would leave the new list
  // on disk and the old one in force.
  Status written = save_file(file, text,
                             {.mode = 0666, .tmp_name = "." + std::string(kTrustedFileName) + ".tmp", .flush_folder = false});
  if (!written.ok()) {
    const Error& e = written.error();
    return save_failure(e.os_code(), e.root_text());
  }
  set_trusted_certificates(std::move(list));
  return {};
}

Result<std::vector<CertificateDer>> read_trusted_certificates(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kTrustedFileName;
  Result<std::string> text = read_whole_file(file.c_str());
  if (!text.ok()) {
    if (text.error().os_code() == ENOENT) return std::vector<CertificateDer>{};
    return Error::make<TrustedFileFault>(TrustedFileFault::Kind::Unreadable,
                                         "cannot read " + path_text(file) + ": " + text.error().root_text());
  }
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return std::vector<CertificateDer>{};
  std::vector<CertificateDer> list = pem_certificates(*text);
  if (list.empty()) {
    return Error::make<TrustedFileFault>(TrustedFileFault::Kind::NotPem, path_text(file) + " holds no certificate");
  }
  return list;
}

}  // namespace tarlume
