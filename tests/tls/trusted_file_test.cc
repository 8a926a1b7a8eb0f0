// The trusted-certificate file: saved whole through one rename and installed, read back
// with missing and empty told apart from unreadable and not PEM.
#include "tls/trusted_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/save_fault_loop.h"
#include "tests/support/scratch.h"
#include "tests/tls/fixed_pki.h"
#include "tls/trust_config.h"
#include "tls/verifier.h"

namespace tarlume {
namespace {

using test::pki;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SaveTrustedCertificates, WritesTheListWholeAndInstallsIt) {
  const test::ScratchDir dir;
  const fs::path folder = dir / "config" / "tarlume";  // made with its parent
  const std::vector<CertificateDer> list = {pki().root.der(), pki().self_signed.der()};
  ASSERT_TRUE(save_trusted_certificates(folder, list).ok());
  EXPECT_EQ(slurp(folder / kTrustedFileName), pki().root.pem() + pki().self_signed.pem());
  EXPECT_FALSE(fs::exists(folder / ".trusted-certificates.pem.tmp"));
  // The folder it made first is the user's alone: the stores beside the file hold paths.
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(tls_client_config()->verifier().pinned(), std::vector<CertificateDer>{pki().self_signed.der()});
  Result<std::vector<CertificateDer>> back = read_trusted_certificates(folder);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, list);

  ASSERT_TRUE(save_trusted_certificates(folder, {}).ok());
  EXPECT_EQ(slurp(folder / kTrustedFileName), "");
  EXPECT_TRUE(tls_client_config()->verifier().pinned().empty());
}

TEST(SaveTrustedCertificates, RefusesWithTheSentenceAndLeavesTheTrustAsItWas) {
  const test::ScratchDir dir;
  set_trusted_certificates({});
  const TlsClientConfigRef before = tls_client_config();
  const std::vector<CertificateDer> list = {pki().self_signed.der()};

  Status none = save_trusted_certificates({}, list);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "Tarlume Desktop has no settings folder to keep it in.");

  std::ofstream(dir / "plain") << "a file where the folder should be";
  Status blocked = save_trusted_certificates(dir / "plain" / "tarlume", list);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().text(), "Could not save the trusted certificates: Not a directory");
  EXPECT_EQ(tls_client_config(), before);

  // The rename fails: the temporary file written for it goes too.
  fs::create_directories(dir / "held" / std::string(kTrustedFileName) / "inside");
  Status held = save_trusted_certificates(dir / "held", list);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().text(), "Could not save the trusted certificates: Is a directory");
  EXPECT_FALSE(fs::exists(dir / "held" / ".trusted-certificates.pem.tmp"));
  EXPECT_EQ(tls_client_config(), before);

  // Another user's folder is refused before anything is written: the old file stays
  // whole, nothing is left beside it.
  ASSERT_TRUE(save_trusted_certificates(dir.path(), {pki().root.der()}).ok());
  ::chmod(dir.path().c_str(), 0755);
  const std::string report = test::run_as_nobody([&]() -> std::string {
    Status s = save_trusted_certificates(dir.path(), {pki().self_signed.der()});
    if (s.ok()) return "saved in a folder it may not write";
    if (s.error().text() != "Could not save the trusted certificates: folder owned by someone else") {
      return s.error().text();
    }
    return "";
  });
  EXPECT_EQ(report, "");
  EXPECT_EQ(slurp(dir / std::string(kTrustedFileName)), pki().root.pem());
  EXPECT_FALSE(fs::exists(dir / ".trusted-certificates.pem.tmp"));
  set_trusted_certificates({});
}

TEST(SaveTrustedCertificates, EachFailedStepKeepsTheOldFileAndTheTrust) {
  const test::ScratchDir dir;
  Status saved;
  TlsClientConfigRef before;
  const size_t runs = test::for_each_save_fault(
      [&] {
        ASSERT_TRUE(save_trusted_certificates(dir.path(), {pki().root.der()}).ok());
        before = tls_client_config();
      },
      [&] { saved = save_trusted_certificates(dir.path(), {pki().self_signed.der()}); },
      [&](const SaveFault& fault) {
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().text(), std::string("Could not save the trusted certificates: ") + std::strerror(fault.error));
        EXPECT_EQ(slurp(dir / std::string(kTrustedFileName)), pki().root.pem());
        EXPECT_TRUE(test::temporaries_in(dir.path()).empty());
        EXPECT_EQ(tls_client_config(), before);
      });
  EXPECT_EQ(runs, 4u);  // the temporary's open, the write, its flush, the rename
  set_trusted_certificates({});
}

TEST(ReadTrustedCertificates, TellsMissingAndEmptyFromUnreadableAndNotPem) {
  using Kind = TrustedFileFault::Kind;
  const test::ScratchDir dir;
  const auto folder_with = [&](const std::string& name, const std::optional<std::string>& text) {
    const fs::path folder = dir / name;
    fs::create_directory(folder);
    if (text) std::ofstream(folder / std::string(kTrustedFileName)) << *text;
    return folder;
  };
  const fs::path missing = folder_with("missing", std::nullopt);
  const fs::path empty = folder_with("empty", "");
  const fs::path blank = folder_with("blank", "\n\n");
  const fs::path two = folder_with("two", pki().root.pem() + pki().leaf.pem());
  const fs::path not_pem = folder_with("not-pem", "hello, this is no certificate\n");
  const fs::path key_only = folder_with("key-only", "-----BEGIN PRIVATE KEY-----\nMAA=\n-----END PRIVATE KEY-----\n");
  const fs::path a_folder = folder_with("a-folder", std::nullopt);
  fs::create_directory(a_folder / std::string(kTrustedFileName));
  struct Row {
    const char* what;
    fs::path folder;
    std::optional<std::vector<CertificateDer>> list;  // none: a failure of `kind`
    Kind kind = Kind::Unreadable;
  };
  const std::vector<Row> rows = {
      {"missing", missing, std::vector<CertificateDer>{}},
      {"no folder", dir / "nowhere", std::vector<CertificateDer>{}},
      {"empty", empty, std::vector<CertificateDer>{}},
      {"blank lines", blank, std::vector<CertificateDer>{}},
      {"two certificates", two, std::vector<CertificateDer>{pki().root.der(), pki().leaf.der()}},
      {"not PEM", not_pem, std::nullopt, Kind::NotPem},
      {"a key and no certificate", key_only, std::nullopt, Kind::NotPem},
      {"a folder in its place", a_folder, std::nullopt, Kind::Unreadable},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Result<std::vector<CertificateDer>> got = read_trusted_certificates(r.folder);
    if (r.list) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, *r.list);
    } else {
      ASSERT_FALSE(got.ok());
      ASSERT_TRUE(got.error().holds<TrustedFileFault>()) << got.error().text();
      EXPECT_EQ(got.error().find<TrustedFileFault>()->kind(), r.kind) << got.error().text();
    }
  }

  // Only the file is closed to the other user: the folders on the way are open.
  const fs::path locked = folder_with("locked", pki().root.pem());
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(locked.c_str(), 0755);
  ::chmod((locked / std::string(kTrustedFileName)).c_str(), 0600);
  const std::string report = test::run_as_nobody([&]() -> std::string {
    Result<std::vector<CertificateDer>> got = read_trusted_certificates(locked);
    if (got.ok()) return "read a file it may not read";
    const TrustedFileFault* f = got.error().find<TrustedFileFault>();
    if (f == nullptr || f->kind() != Kind::Unreadable) return "not unreadable: " + got.error().text();
    if (got.error().text().find("Permission denied") == std::string::npos) return got.error().text();
    return "";
  });
  EXPECT_EQ(report, "");
}

TEST(TrustedCertificateSummaries, DescribesWhatItCanInOrder) {
  const std::vector<CertificateDer> list = {pki().leaf.der(), CertificateDer{1, 2, 3}, pki().root.der()};
  const std::vector<CertificateSummary> got = trusted_certificate_summaries(list);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].subject, "localhost");
  EXPECT_EQ(got[1].subject, "Tarlume Test Root");
  EXPECT_TRUE(got[1].is_ca);
}

}  // namespace
}  // namespace tarlume
