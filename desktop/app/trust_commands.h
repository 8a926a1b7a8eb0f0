// Adds the certificates of a file the user picks to trusted-certificates.pem, and
// removes one by its fingerprint: both read the file, change the list and save it under
// one lock of their own, so two changes never lose one, and neither writes over a file
// it could not read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "desktop/app/command_reply.h"
#include "desktop/jobs/app_state.h"
#include "tls/cert_files.h"

namespace tarlume {

inline constexpr size_t kMaxCertificatesPerFile = 50;
inline constexpr std::string_view kNotCertificate = "This is not a certificate. Use a .pem, .crt or .cer file.";
inline constexpr std::string_view kHoldsPrivateKey =
    "This holds a private key. Add only the certificate, never its key.";
inline constexpr std::string_view kDamagedPem =
    "The certificate text is damaged. Copy it again, from -----BEGIN CERTIFICATE----- to -----END CERTIFICATE-----.";
inline constexpr std::string_view kUnreadableCertificate =
    "This is not a certificate Tarlume can read. Ask your IT team for the CA certificate in PEM or DER form.";
inline constexpr std::string_view kCannotSaveTrusted = "Could not save the trusted certificates: ";

// The certificates a picked file's bytes hold, checked: a private key refuses; PEM text
// is read strictly; else a first byte 0x30 makes the whole file one DER certificate.
// Fails (the sentence): kHoldsPrivateKey, kDamagedPem, kNotCertificate, "This file
// holds more than 50 certificates.", kUnreadableCertificate, "The certificate for
// <subject> has expired. Ask your IT team for the current one." (against `now_unix`).
// Thread: any.
Result<std::vector<CertificateDer>> certificates_to_add(std::string_view bytes, int64_t now_unix);

// Adds the file's certificates that are not trusted yet and saves; answers how many.
// Only a regular file of at most kBundleMaxBytes is read.
// Fails (the sentence): "Could not read <path>: <reason>", kNotCertificate for a file
// that is no regular file or too large, those of certificates_to_add, and those of the
// save (trusted_change). Thread: any, without the AppState lock.
Result<uint64_t> add_trusted_file(AppState& state, const std::filesystem::path& path);

// Reads the trusted list, hands it to `change` and saves what it leaves, all under the
// trusted file's lock; a `change` answering false saves nothing. The summaries then
// replace `trusted` under the AppState lock, and the state is published.
// Fails (the sentence): "Tarlume Desktop has no settings folder to keep it in.",
// kCannotSaveTrusted + the reason (also when the file is there but unreadable or not
// PEM: it is then left as it was). Thread: any, without the AppState lock.
Status trusted_change(AppState& state, const std::function<bool(std::vector<CertificateDer>&)>& change);

// The bodies, each as the command table names it. Thread: add a task's, remove main.
CommandReply cmd_add_trusted_certificate(CommandContext& ctx, const Args& args);  // the count
CommandReply cmd_remove_trusted_certificate(CommandContext& ctx, const Args& args);

}  // namespace tarlume
