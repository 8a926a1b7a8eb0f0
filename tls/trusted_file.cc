#include "tls/trusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/path_text.h"
#include "base/private_folder.h"
#include "base/unique_fd.h"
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
  Status folder_made = make_config_folder(folder);
  if (!folder_made.ok()) {
    const Error& e = folder_made.error();
    return save_failure(e.os_code(), e.root_text());
  }
  const std::filesystem::path file = folder / kTrustedFileName;
  // No flush of the folder: one that failed after the rename would leave the new list
  // on disk and the old one in force. Never writable by group or others, whatever the
  // umask: such a file is not trusted.
  std::string tmp_name = ".";
  tmp_name += kTrustedFileName;
  tmp_name += ".tmp";
  Status written = save_file(file, text, {.mode = 0600, .tmp_name = std::move(tmp_name), .flush_folder = false});
  if (!written.ok()) {
    const Error& e = written.error();
    return save_failure(e.os_code(), e.root_text());
  }
  set_trusted_certificates(std::move(list));
  return {};
}

Result<std::vector<CertificateDer>> read_trusted_certificates(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kTrustedFileName;
  const auto unreadable = [&](const Error& e) {
    return Error::make<TrustedFileFault>(TrustedFileFault::Kind::Unreadable,
                                         "cannot read " + path_text(file) + ": " + e.root_text());
  };
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::vector<CertificateDer>{};
    return unreadable(Error::last_os());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable(Error::last_os());
  // What the next start trusts must be the user's own choice: a file of another user's,
  // or one others may write, could have been planted there.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error::make<TrustedFileFault>(TrustedFileFault::Kind::Unsafe,
                                         path_text(file) + " is not your own file, or others may change it");
  }
  Result<std::string> text = read_to_end(fd.get());
  if (!text.ok()) return unreadable(text.error());
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return std::vector<CertificateDer>{};
  std::vector<CertificateDer> list = pem_certificates(*text);
  if (list.empty()) {
    return Error::make<TrustedFileFault>(TrustedFileFault::Kind::NotPem, path_text(file) + " holds no certificate");
  }
  return list;
}

}  // namespace tarlume
