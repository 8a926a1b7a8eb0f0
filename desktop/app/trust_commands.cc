#include "desktop/app/trust_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "desktop/jobs/job_scheduler.h"
#include "tls/trusted_file.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoSettingsFolder = "Tarlume Desktop has no settings folder to keep it in.";

// One change of the trusted file at a time: read, change and write belong together, or
// two additions at once would each write the list without the other's.
std::mutex& trusted_file_lock() {
  static std::mutex lock;
  return lock;
}

// The picked file's bytes: a regular file of at most kBundleMaxBytes. A FIFO or device
// is never waited on (opened without blocking) and never read.
Result<std::string> read_picked_file(const fs::path& path) {
  const auto cannot_read = [&path](int code) {
    return Error::msg("Could not read " + path.string() + ": " + Error::os(code).text());
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return cannot_read(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return cannot_read(errno);
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kBundleMaxBytes) {
    return Error::msg(std::string(kNotCertificate));
  }
  std::string bytes;
  // One byte beyond the limit shows a file that grew since fstat.
  bytes.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cannot_read(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kBundleMaxBytes) return Error::msg(std::string(kNotCertificate));
  bytes.resize(got);
  return bytes;
}

}  // namespace

Result<std::vector<CertificateDer>> certificates_to_add(std::string_view bytes, int64_t now_unix) {
  // Searched in the bytes themselves: the label is ASCII, which no replaced byte makes.
  if (bytes.find("PRIVATE KEY") != std::string_view::npos) return Error::msg(std::string(kHoldsPrivateKey));
  std::vector<CertificateDer> found;
  if (bytes.find("-----BEGIN") != std::string_view::npos) {
    std::optional<std::vector<CertificateDer>> pem = strict_pem_certificates(bytes);
    if (!pem) return Error::msg(std::string(kDamagedPem));
    found = std::move(*pem);
  } else if (!bytes.empty() && static_cast<uint8_t>(bytes.front()) == 0x30) {
    found.emplace_back(bytes.begin(), bytes.end());
  }
  if (found.empty()) return Error::msg(std::string(kNotCertificate));
  if (found.size() > kMaxCertificatesPerFile) {
    return Error::msg("This file holds more than " + std::to_string(kMaxCertificatesPerFile) + " certificates.");
  }
  for (const CertificateDer& der : found) {
    const std::optional<CertificateSummary> summary = certificate_summary(der);
    if (!summary) return Error::msg(std::string(kUnreadableCertificate));
    if (summary->not_after < now_unix) {
      return Error::msg("The certificate for " + summary->subject +
                        " has expired. Ask your IT team for the current one.");
    }
  }
  return found;
}

Status trusted_change(AppState& state, const std::function<bool(std::vector<CertificateDer>&)>& change) {
  if (!state.config_dir) return Error::msg(std::string(kNoSettingsFolder));
  const fs::path& folder = *state.config_dir;
  {
    const std::lock_guard file_lock(trusted_file_lock());
    // Only a missing or empty file is an empty list: saving over one that could not be
    // read would erase every root and pin it holds.
    Result<std::vector<CertificateDer>> list = read_trusted_certificates(folder);
    if (!list.ok()) return Error::msg(std::string(kCannotSaveTrusted) + list.error().text());
    if (!change(*list)) return {};
    std::vector<CertificateSummary> summaries = trusted_certificate_summaries(*list);
    const Status saved = save_trusted_certificates(folder, std::move(*list));
    if (!saved.ok()) return Error::msg(saved.error().text());
    // Under the file's lock still, so the summaries of the later save are the ones kept.
    const std::lock_guard lock(state.lock);
    state.trusted = std::move(summaries);
  }
  publish_jobs(state);
  return {};
}

Result<uint64_t> add_trusted_file(AppState& state, const fs::path& path) {
  TL_ASSIGN(const std::string bytes, read_picked_file(path));
  TL_ASSIGN(std::vector<CertificateDer> found, certificates_to_add(bytes, static_cast<int64_t>(state.clock.unix_secs())));
  uint64_t added = 0;
  TL_TRY(trusted_change(state, [&](std::vector<CertificateDer>& list) {
    added = 0;
    for (CertificateDer& der : found) {
      if (std::find(list.begin(), list.end(), der) != list.end()) continue;
      list.push_back(der);
      ++added;
    }
    return added > 0;
  }));
  return added;
}

CommandReply cmd_add_trusted_certificate(CommandContext& ctx, const Args&) {
  const std::optional<fs::path> picked = ctx.shell.pick_file(PickerFilter{"Certificate", {"pem", "crt", "cer", "der"}});
  if (!picked) return reply_number(0);
  Result<uint64_t> added = add_trusted_file(*ctx.state, *picked);
  if (!added.ok()) return reply_error(added.error().text());
  return reply_number(*added);
}

CommandReply cmd_remove_trusted_certificate(CommandContext& ctx, const Args& args) {
  const std::string& fingerprint = args.text(0);
  const Status saved = trusted_change(*ctx.state, [&fingerprint](std::vector<CertificateDer>& list) {
    std::erase_if(list,
                  [&fingerprint](const CertificateDer& der) { return certificate_fingerprint(der) == fingerprint; });
    // Saved even when nothing matched: the file is rewritten and the trust reloaded.
    return true;
  });
  if (!saved.ok()) return reply_error(saved.error().text());
  return reply_null();
}

}  // namespace tarlume
