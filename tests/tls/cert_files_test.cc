// Certificate files: the name texts and fingerprints the user sees, PEM written and
// read back (damage included), and where the system's CA certificates are found.
#include "tls/cert_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>

#include "tests/support/scratch.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_pki.h"
#include "tests/tls/fixed_pki.h"

namespace tarlume {
namespace {

using test::NameAttr;
using test::TestPki;
namespace fs = std::filesystem;

using test::kNow;

using test::pki;

std::string bmp(std::u16string_view s) {
  std::string out;
  for (const char16_t c : s) {
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xff);
  }
  return out;
}

TEST(NameText, FollowsTheFirstCommonNameOrWritesEveryAttribute) {
  const NameAttr c_us{"C", V_ASN1_PRINTABLESTRING, "US"};
  const NameAttr o_example{"O", V_ASN1_UTF8STRING, "Example"};
  struct Row {
    const char* what;
    std::vector<NameAttr> name;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"printable CN alone", {c_us, o_example, {"CN", V_ASN1_PRINTABLESTRING, "host"}}, "host"},
      {"UTF-8 CN", {{"CN", V_ASN1_UTF8STRING, "h\xc3\xb6st"}}, "h\xc3\xb6st"},
      {"IA5 CN", {{"CN", V_ASN1_IA5STRING, "mail.test"}}, "mail.test"},
      {"no CN", {c_us, o_example}, "C=US, O=Example"},
      {"first CN is BMP", {{"CN", V_ASN1_BMPSTRING, bmp(u"h\u00e9")}, {"CN", V_ASN1_PRINTABLESTRING, "host"}},
       "CN=h\xc3\xa9, CN=host"},
      // DER sorts the set of one relative name: the shorter encoding comes first.
      {"multi-valued relative name",
       {c_us, o_example, {"OU", V_ASN1_UTF8STRING, "Unit", true}},
       "C=US, OU=Unit + O=Example"},
      {"attribute without a short name", {{"1.3.6.1.4.1.99999.1", V_ASN1_UTF8STRING, "x"}, o_example},
       "OID(1.3.6.1.4.1.99999.1)=x, O=Example"},
      {"teletex text", {{"O", V_ASN1_T61STRING, "Plain"}}, "O=Plain"},
      {"a value that is no string", {{"O", V_ASN1_BIT_STRING, "\x0a\xbc"}}, "O=0ABC"},
      {"teletex that is not UTF-8", {{"O", V_ASN1_T61STRING, "caf\xe9"}}, "<X509Error: Invalid X.509 name>"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    test::CertPlan plan;
    plan.subject = r.name;
    plan.not_before = kNow;
    plan.not_after = kNow + 1;
    test::TestCert cert;
    ASSERT_NO_THROW(cert = test::make_cert(plan));
    const std::optional<CertificateSummary> s = certificate_summary(cert.der());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->subject, r.text);
    EXPECT_EQ(s->issuer, r.text);  // self-signed
  }
}

TEST(CertificateSummary, DescribesACertificateOrNothing) {
  const TestPki& p = pki();
  const std::optional<CertificateSummary> leaf = certificate_summary(p.leaf.der());
  ASSERT_TRUE(leaf);
  EXPECT_EQ(*leaf, (CertificateSummary{"localhost", "Tarlume Test Intermediate", certificate_fingerprint(p.leaf.der()),
                                       kNow + TestPki::kDay, false}));
  EXPECT_TRUE(certificate_summary(p.root.der())->is_ca);
  EXPECT_FALSE(certificate_summary(p.two_basic.der())->is_ca);
  EXPECT_FALSE(certificate_summary(p.self_signed.der())->is_ca);

  CertificateDer trailing = p.leaf.der();
  trailing.push_back(0);
  CertificateDer cut = p.leaf.der();
  cut.pop_back();
  for (const CertificateDer& bad : {CertificateDer{}, CertificateDer{0x30, 0x00}, trailing, cut}) {
    EXPECT_FALSE(certificate_summary(bad));
  }
}

TEST(CertificateFingerprint, IsTheSha256InColonedHex) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "E3:B0:C4:42:98:FC:1C:14:9A:FB:F4:C8:99:6F:B9:24:27:AE:41:E4:64:9B:93:4C:A4:95:99:1B:78:52:B8:55"},
      {"abc", "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD"},
  };
  for (const auto& [bytes, text] : rows) {
    EXPECT_EQ(certificate_fingerprint({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}), text);
  }
  const std::string fp = certificate_fingerprint(pki().leaf.der());
  EXPECT_EQ(fp.size(), 95u);
  EXPECT_TRUE(std::regex_match(fp, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}"))) << fp;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

TEST(WritePem, WritesLinesOf64BetweenTheBoundaries) {
  CertificateDer der(1000);
  for (size_t i = 0; i < der.size(); ++i) der[i] = static_cast<uint8_t>(i * 7);
  const std::string pem = write_pem_certificate(der);
  EXPECT_EQ(pem.find('\r'), std::string::npos);
  ASSERT_EQ(pem.back(), '\n');
  const std::vector<std::string> lines = lines_of(pem);
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(lines.back(), "-----END CERTIFICATE-----");
  for (size_t i = 1; i <= 20; ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
  EXPECT_EQ(lines[21].size(), 56u);
  EXPECT_EQ(lines[21].substr(54), "==") << "1000 bytes leave one byte over";
  EXPECT_EQ(pem_certificates(pem), std::vector<CertificateDer>{der});

  EXPECT_EQ(write_pem_certificate({}), "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
}

TEST(ReadPem, TakesTheGoodCertificateBlocksAndPassesOverTheRestOrStrictlyStops) {
  const CertificateDer a = {0x30, 0x01, 0xaa}, b = {0x30, 0x02, 0xbb, 0xbb}, c(300, 0xcc);
  const std::string pa = write_pem_certificate(a), pb = write_pem_certificate(b), pc = write_pem_certificate(c);
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n";
  const std::string corrupt_b = "-----BEGIN CERTIFICATE-----\nMAK7u!==\n-----END CERTIFICATE-----\n";
  const auto replace_all = [](std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, 1, to);
    return s;
  };
  using Ders = std::vector<CertificateDer>;
  const std::string open_only = pa.substr(0, pa.rfind("-----END"));
  struct Row {
    const char* what;
    std::string text;
    std::vector<CertificateDer> want;
    std::optional<std::vector<CertificateDer>> strict;  // none: the strict reading refuses
  };
  const std::vector<Row> rows = {
      {"private key, then a certificate", key + pa, {a}, Ders{a}},
      {"second of three corrupt", pa + corrupt_b + pc, {a, c}, std::nullopt},
      {"lines ended by CR alone", replace_all(pa + pb, "\n", "\r"), {a, b}, Ders{a, b}},
      {"lines ended by CR LF", replace_all(pa + pb, "\n", "\r\n"), {a, b}, Ders{a, b}},
      {"text around the blocks", "subject=CN x\n" + pa + "trailing words\n", {a}, Ders{a}},
      {"a request beside a certificate",
       "-----BEGIN CERTIFICATE REQUEST-----\nMAA=\n-----END CERTIFICATE REQUEST-----\n" + pb, {b}, Ders{b}},
      {"a trusted-certificate variant",
       "-----BEGIN TRUSTED CERTIFICATE-----\nMAA=\n-----END TRUSTED CERTIFICATE-----\n" + pb, {b}, Ders{b}},
      {"a begin inside an open block spoils both", open_only + pb + pc, {c}, std::nullopt},
      {"no end line", pa + open_only, {a}, std::nullopt},
      {"an end of another label", open_only + "-----END X509 CRL-----\n" + pc, {c}, std::nullopt},
      {"padding in the middle", "-----BEGIN CERTIFICATE-----\nMA==MA==\n-----END CERTIFICATE-----\n" + pb, {b}, std::nullopt},
      {"a body cut short", "-----BEGIN CERTIFICATE-----\nMAK7u\n-----END CERTIFICATE-----\n", {}, std::nullopt},
      {"nothing", "", {}, Ders{}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(pem_certificates(r.text), r.want) << r.what;
    EXPECT_EQ(strict_pem_certificates(r.text), r.strict) << r.what;
  }
}

TEST(ReadPem, AMissingFileGivesNone) {
  const test::ScratchDir dir;
  EXPECT_TRUE(read_pem_certificates((dir / "absent.pem").string()).empty());
  std::ofstream(dir / "one.pem") << pki().root.pem();
  EXPECT_EQ(read_pem_certificates((dir / "one.pem").string()), std::vector<CertificateDer>{pki().root.der()});
}

std::vector<CertificateDer> anchor_ders(const std::vector<TrustAnchor>& anchors) {
  std::vector<CertificateDer> out;
  for (const TrustAnchor& a : anchors) out.push_back(certificate_der(a.get()));
  return out;
}

TEST(SystemRoots, ReadsTheFilesThenTheFoldersInOrder) {
  const TestPki& p = pki();
  const test::ScratchDir dir;
  const auto put = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  const CertificateDer env = p.root.der(), file1 = p.intermediate.der(), file2 = p.constrained.der();
  const CertificateDer a = p.leaf.der(), b = p.self_signed.der(), fb1 = p.inside.der(), fb2 = p.outside.der();
  const std::string env_file = put("env.pem", p.root.pem());
  // An undecodable block and an unparseable certificate contribute nothing.
  const std::string f1 = put("f1.crt", p.intermediate.pem() + write_pem_certificate(CertificateDer{0x30, 0x00}) +
                                           "-----BEGIN CERTIFICATE-----\n@@\n-----END CERTIFICATE-----\n");
  const std::string f2 = put("f2.pem", p.constrained.pem());
  for (const char* folder : {"a", "b", "fb1", "fb2"}) fs::create_directory(dir / folder);
  put("a/one.pem", p.leaf.pem());
  put("b/two.cer", p.self_signed.pem());
  put("fb1/three.crt", p.inside.pem());
  put("fb2/four.pem", p.outside.pem());
  // None of these counts: upper case, other extensions, a name that is all extension.
  for (const char* ignored : {"a/ca.PEM", "a/x.txt", "a/.pem", "a/5ed36f99.0", "a/noext"}) put(ignored, p.root.pem());
  fs::create_directory(dir / "a" / "folder.pem");

  const SystemRootPaths with_files{{f1, (dir / "missing.pem").string(), f2},
                                   {(dir / "fb1").string(), (dir / "fb2").string()}};
  const SystemRootPaths without_files{{(dir / "missing.pem").string()},
                                      {(dir / "fb1").string(), (dir / "fb2").string()}};
  const SystemRootPaths nowhere{{}, {(dir / "nowhere").string()}};
  const std::string ab = (dir / "a").string() + ":" + (dir / "b").string();
  struct Row {
    const char* what;
    std::optional<std::string> cert_file, cert_dir;
    const SystemRootPaths& paths;
    std::vector<CertificateDer> want;
  };
  const std::vector<Row> rows = {
      {"bundle files only", std::nullopt, std::nullopt, with_files, {file1, file2}},
      {"SSL_CERT_FILE first", env_file, std::nullopt, with_files, {env, file1, file2}},
      {"SSL_CERT_FILE set empty", "", std::nullopt, with_files, {file1, file2}},
      {"no files: the fallback folders", std::nullopt, std::nullopt, without_files, {fb1, fb2}},
      {"SSL_CERT_DIR beside files", std::nullopt, ab, with_files, {file1, file2, a, b}},
      {"SSL_CERT_DIR and no files", std::nullopt, ab, without_files, {a, b, fb1, fb2}},
      {"SSL_CERT_DIR with empty pieces", std::nullopt, ":" + ab + ":", without_files, {a, b, fb1, fb2}},
      {"nothing anywhere", std::nullopt, std::nullopt, nowhere, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const test::ScopedEnv file_env("SSL_CERT_FILE", r.cert_file);
    const test::ScopedEnv dir_env("SSL_CERT_DIR", r.cert_dir);
    EXPECT_EQ(anchor_ders(load_system_roots(r.paths)), r.want);
  }
}

TEST(SystemRoots, ReadsABundleOfEightMebibytesAndSkipsALargerOne) {
  const test::ScratchDir dir;
  const std::string cert = pki().root.pem();
  const auto padded = [&](const std::string& name, uint64_t size) {
    std::string text = cert;
    const std::string comment = "# padding, as a bundle may carry comments between its blocks\n";
    while (text.size() + comment.size() <= size) text += comment;
    text += std::string(size - text.size() - 1, '#') + "\n";
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  const std::string exact = padded("exact.pem", kBundleMaxBytes);
  const std::string over = padded("over.pem", kBundleMaxBytes + 1);
  const std::string nine = padded("nine.pem", 9u << 20);
  ASSERT_EQ(fs::file_size(exact), kBundleMaxBytes);
  const test::ScopedEnv file_env("SSL_CERT_FILE", std::nullopt);
  const test::ScopedEnv dir_env("SSL_CERT_DIR", std::nullopt);
  EXPECT_EQ(load_system_roots({{exact}, {}}).size(), 1u);
  EXPECT_EQ(load_system_roots({{over, nine}, {}}).size(), 0u);
  // A link counts at the size of what it names.
  fs::create_symlink(nine, dir / "link.pem");
  EXPECT_EQ(load_system_roots({{(dir / "link.pem").string(), exact}, {}}).size(), 1u);
}

TEST(SystemRoots, ExaminesAtMost5000EntriesOfAFolder) {
  const test::ScratchDir dir;
  const std::string cert = pki().root.pem();
  // Every entry counts, so whatever order the listing yields, 5000 are read.
  for (size_t i = 0; i <= kFolderMaxEntries; ++i) std::ofstream(dir / ("root-" + std::to_string(i) + ".pem")) << cert;
  const test::ScopedEnv file_env("SSL_CERT_FILE", std::nullopt);
  const test::ScopedEnv dir_env("SSL_CERT_DIR", dir.path().string());
  EXPECT_EQ(load_system_roots({{}, {}}).size(), kFolderMaxEntries);
}

TEST(SystemRoots, FindsTheDistributionBundleByDefault) {
  const test::ScopedEnv file_env("SSL_CERT_FILE", std::nullopt);
  const test::ScopedEnv dir_env("SSL_CERT_DIR", std::nullopt);
  if (!fs::exists("/etc/ssl/certs/ca-certificates.crt")) GTEST_SKIP() << "no CA bundle on this system";
  EXPECT_GT(load_system_roots().size(), 50u);
}

}  // namespace
}  // namespace tarlume
