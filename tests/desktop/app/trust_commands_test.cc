// Adding and removing trusted certificates: each refusal of a picked file, a DER file
// added once, the limit of 50, files that are no regular file or too large, two adds at
// once, and a trusted file that cannot be read, which is never written over.
#include "desktop/app/trust_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/thread.h"
#include "base/unicode_case.h"
#include "tests/desktop/app/command_fixture.h"
#include "tests/support/files.h"
#include "tests/support/test_pki.h"
#include "tls/trusted_file.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::CommandTest;

// The set is made once, at the first call, and the static keeps it for the whole test program.
// Calls in different places therefore compare equal, byte for byte: a test can trust
// pki().root.der() and later expect the same bytes back from the file.
const test::TestPki& pki() {
  static const test::TestPki made = test::TestPki::make(static_cast<int64_t>(unix_now_secs()));
  return made;
}

// A self-signed certificate of its own serial and name, valid around now.
test::TestCert numbered_cert(uint64_t n) {
  // Only the name and the serial depend on n: 0 gives "Numbered 0" with serial 100, 50 gives
  // "Numbered 50" with serial 150. Different n thus give different certificates, which the limit
  // and the adds at once both count on.
  test::CertPlan plan;
  plan.common_name = "Numbered " + std::to_string(n);
  plan.serial = n + 100;
  const int64_t now = static_cast<int64_t>(unix_now_secs());
  // One day of margin on either side of now, so that the validity check of an add has no ground to
  // refuse the certificate while the test runs.
  plan.not_before = now - test::TestPki::kDay;
  plan.not_after = now + test::TestPki::kDay;
  return test::make_cert(plan);
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// line can read the whole file. An existing file is emptied first; a missing parent folder is not
// made.
void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string as_bytes(const CertificateDer& der) { return std::string(der.begin(), der.end()); }

// Compares the three places an add or a remove shows in: the trusted file on disk, the list in
// state_ and the number of published snapshots. A test that checks only one of them would miss a
// command that leaves them out of step.
class TrustTest : public CommandTest {
 protected:
  // Needs a settings folder: config_dir is an optional and is dereferenced here without a check,
  // so a test that resets it must not call this or the helpers built on it.
  fs::path trusted_file() const { return *state_->config_dir / std::string(kTrustedFileName); }
  // An absent or unreadable file reads as "(none)", which no expected PEM text equals, so a
  // comparison fails with a readable value.
  std::string trusted_text() { return test::read_text(trusted_file()).value_or("(none)"); }
  std::vector<CertificateDer> trusted_list() {
    Result<std::vector<CertificateDer>> list = read_trusted_certificates(*state_->config_dir);
    // A failed read marks the test as failed but goes on with an empty list, since a helper that
    // returns a value cannot use ASSERT.
    EXPECT_TRUE(list.ok()) << list.error().text();
    return list.ok() ? *list : std::vector<CertificateDer>{};
  }
  // Writes the file directly, past the dispatch, so nothing is published and state_->trusted is
  // not set here. A failed ASSERT leaves only this helper, not the test that called it.
  void trust(const std::vector<CertificateDer>& list) {
    ASSERT_TRUE(save_trusted_certificates(*state_->config_dir, list).ok());
  }
  // Picks `bytes` written to a file of that name and adds it through the dispatch.
  CommandReply add_file(const std::string& name, std::string_view bytes) {
    // The file must be in place and the picker's answer queued before the command runs, as the
    // command asks the picker and then reads the file it was given.
    write_bytes(at(name), bytes);
    shell_.answer_file(fs::path(at(name)));
    return reply("add_trusted_certificate");
  }
};

TEST_F(TrustTest, EachRefusalOfAPickedFile) {
  const std::string root = pki().root.pem();
  std::string fifty, fifty_one;
  // One pass builds both files: numbers 0 to 49 go into each, number 50 only into the larger, so
  // the two differ by the one certificate that crosses the limit.
  for (uint64_t i = 0; i < 51; ++i) {
    const std::string pem = numbered_cert(i).pem();
    if (i < 50) fifty += pem;
    fifty_one += pem;
  }
  // The first half keeps the BEGIN line and loses the END line, so the block is recognised as PEM
  // but never closes.
  const std::string damaged = root.substr(0, root.size() / 2);
  // In the rows that start with the good root, what follows it decides: one bad part refuses the
  // whole file, and the good certificate is not added on its own.
  const struct {
    const char* what;
    std::string bytes;
    std::string sentence;
  } rows[] = {
      {"a certificate and its key", root + pki().root.key_pem(), std::string(kHoldsPrivateKey)},
      {"a block cut short", damaged, std::string(kDamagedPem)},
      {"a good block then a damaged one", root + damaged, std::string(kDamagedPem)},
      {"plain text", "hello, this is not one\n", std::string(kNotCertificate)},
      {"an empty file", "", std::string(kNotCertificate)},
      {"only a request", "-----BEGIN CERTIFICATE REQUEST-----\nMAA=\n-----END CERTIFICATE REQUEST-----\n",
       std::string(kNotCertificate)},
      {"51 certificates", fifty_one, "This file holds more than 50 certificates."},
      {"DER that does not parse", std::string("\x30\x03\x01\x02\x03", 5), std::string(kUnreadableCertificate)},
      {"an expired second certificate", root + pki().expired.pem(),
       "The certificate for " + certificate_summary(pki().expired.der()).value_or(CertificateSummary{}).subject +
           " has expired. Ask your IT team for the current one."},
  };
  // Each row writes over the same picked.pem and runs the full command, with the trusted list
  // still empty, so a refusal comes from the row's bytes and not from what an earlier row left.
  for (const auto& r : rows) {
    EXPECT_EQ(add_file("picked.pem", r.bytes), reply_error(r.sentence)) << r.what;
  }
  // After nine refusals there is no trusted file and nothing was published. That has to be checked
  // before the next add, which makes both.
  EXPECT_FALSE(fs::exists(trusted_file()));
  EXPECT_EQ(published(), 0);
  // Exactly 50 is still accepted, and the reply is the number of certificates added.
  EXPECT_EQ(add_file("fifty.pem", fifty), reply_number(50));
  EXPECT_EQ(trusted_list().size(), 50u);
}

TEST_F(TrustTest, ADerFileIsAddedOnceAndAfterTheOldOnes) {
  trust({pki().root.der()});
  EXPECT_EQ(add_file("server.der", as_bytes(pki().self_signed.der())), reply_number(1));
  EXPECT_EQ(trusted_list(), (std::vector<CertificateDer>{pki().root.der(), pki().self_signed.der()}));
  // The file is nothing but the PEM blocks in list order, the old one first, with no text between
  // them.
  EXPECT_EQ(trusted_text(), write_pem_certificate(pki().root.der()) + write_pem_certificate(pki().self_signed.der()));
  {
    // The inner block ends the guard before the next command runs on this thread, which must not
    // find the state's lock still held by its own caller.
    const std::lock_guard lock(state_->lock);
    ASSERT_EQ(state_->trusted.size(), 2u);
    EXPECT_EQ(state_->trusted[1].fingerprint, certificate_fingerprint(pki().self_signed.der()));
  }
  EXPECT_EQ(published(), 1);

  // The inode shows whether the file was replaced: a save that puts a new file in its place
  // changes the number. Adding the same certificate again must reply 0, keep the inode and publish
  // nothing more.
  struct stat first {};
  ASSERT_EQ(::stat(trusted_file().c_str(), &first), 0);
  EXPECT_EQ(add_file("server.der", as_bytes(pki().self_signed.der())), reply_number(0));
  struct stat second {};
  ASSERT_EQ(::stat(trusted_file().c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino) << "rewritten for nothing";
  EXPECT_EQ(published(), 1);
  // A request beside a certificate adds the certificate alone; a cancel adds nothing.
  EXPECT_EQ(add_file("mixed.pem", "-----BEGIN CERTIFICATE REQUEST-----\nMAA=\n-----END CERTIFICATE REQUEST-----\n" +
                                      pki().intermediate.pem()),
            reply_number(1));
  // No file was queued for this call, so the picker answers as if cancelled: the reply is 0, not
  // an error. It still records the filter it was opened with, which the next lines read.
  EXPECT_EQ(reply("add_trusted_certificate"), reply_number(0));
  const std::optional<PickerFilter> filter = shell_.last_filter();
  ASSERT_TRUE(filter.has_value());
  EXPECT_EQ(filter->name, "Certificate");
  EXPECT_EQ(filter->extensions, (std::vector<std::string>{"pem", "crt", "cer", "der"}));
}

TEST_F(TrustTest, OnlyARegularFileOfBoundedSizeIsRead) {
  // Opening a pipe that has no writer normally blocks the reader, so this would hang, not just
  // fail, if the file's type were not looked at first.
  ASSERT_EQ(::mkfifo(at("pipe.pem").c_str(), 0600), 0);
  EXPECT_EQ(add_trusted_file(*state_, at("pipe.pem")).error().text(), kNotCertificate);
  fs::create_directories(at("folder.pem"));
  EXPECT_EQ(add_trusted_file(*state_, at("folder.pem")).error().text(), kNotCertificate);
  std::string big = pki().root.pem();
  // The good certificate is padded with line breaks to 9 MiB (9437184 bytes). Its content alone
  // would be accepted, so only the size can be the reason for the refusal.
  big.resize(9u << 20, '\n');
  write_bytes(at("big.pem"), big);
  EXPECT_EQ(add_trusted_file(*state_, at("big.pem")).error().text(), kNotCertificate);
  const Result<uint64_t> missing = add_trusted_file(*state_, at("missing.pem"));
  ASSERT_FALSE(missing.ok());
  // Only the start is compared, since the text after the path tells why the read failed and is the
  // system's to word.
  EXPECT_TRUE(missing.error().text().starts_with("Could not read " + at("missing.pem") + ": "))
      << missing.error().text();
  EXPECT_FALSE(fs::exists(trusted_file()));
}

// An add reads the list, appends and saves it again. If two of the six overlapped without a lock
// around all of that, the later save would drop the other's certificate, and the list would end
// with fewer than six.
TEST_F(TrustTest, AddsAtOnceAreAllKept) {
  constexpr uint64_t kAdders = 6;
  std::vector<fs::path> files;
  std::vector<CertificateDer> ders;
  for (uint64_t i = 0; i < kAdders; ++i) {
    const test::TestCert cert = numbered_cert(i);
    ders.push_back(cert.der());
    files.emplace_back(at("c" + std::to_string(i) + ".pem"));
    write_bytes(files.back(), cert.pem());
  }
  ThreadGroup<uint64_t> adders;
  for (uint64_t i = 0; i < kAdders; ++i) {
    // The path is copied into the closure: the loop's i changes and ends while the threads still
    // run.
    ASSERT_TRUE(adders.spawn("adder", [this, path = files[i]] { return add_trusted_file(*state_, path); }).ok());
  }
  for (Result<uint64_t>& r : adders.join_each()) {
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, 1u);
  }
  std::vector<CertificateDer> list = trusted_list();
  // The order in which the threads get their turn is not fixed, so both lists are sorted before
  // they are compared.
  std::sort(list.begin(), list.end());
  std::sort(ders.begin(), ders.end());
  EXPECT_EQ(list, ders);
  const std::lock_guard lock(state_->lock);
  EXPECT_EQ(state_->trusted.size(), kAdders);
}

TEST_F(TrustTest, RemoveMatchesTheExactFingerprintAndRewritesAlways) {
  trust({pki().root.der(), pki().self_signed.der()});
  const std::string before = trusted_text();
  const std::string fingerprint = certificate_fingerprint(pki().root.der());
  const std::string lower = ascii_lower(fingerprint);
  // The fingerprint goes into the JSON text unescaped, which holds for the hex digits and colons
  // used here.
  const auto remove = [this](const std::string& fp) {
    return reply("remove_trusted_certificate", "{\"fingerprint\":\"" + fp + "\"}");
  };

  struct stat saved {};
  ASSERT_EQ(::stat(trusted_file().c_str(), &saved), 0);
  // A fingerprint that matches nothing is no error: the reply is null, and the file is still
  // written anew, unlike an add of a known certificate.
  EXPECT_EQ(remove("AB:CD"), reply_null());
  // The new file is made while the old one is there, so it cannot take its inode.
  struct stat rewritten {};
  ASSERT_EQ(::stat(trusted_file().c_str(), &rewritten), 0);
  EXPECT_NE(saved.st_ino, rewritten.st_ino) << "not rewritten";
  // The same fingerprint in lower case matches nothing either, so the text stays as it was, while
  // both removes so far have published: two in all.
  EXPECT_EQ(remove(lower), reply_null());
  EXPECT_EQ(trusted_text(), before);
  EXPECT_EQ(published(), 2);
  EXPECT_EQ(remove(fingerprint), reply_null());
  EXPECT_EQ(trusted_list(), (std::vector<CertificateDer>{pki().self_signed.der()}));
  const std::lock_guard lock(state_->lock);
  ASSERT_EQ(state_->trusted.size(), 1u);
  EXPECT_EQ(state_->trusted[0].fingerprint, certificate_fingerprint(pki().self_signed.der()));
}

TEST_F(TrustTest, AnUnreadableTrustedFileIsNeverWrittenOver) {
  // write_bytes makes no folders, so the settings folder must exist before the file can be put in
  // it.
  fs::create_directories(*state_->config_dir);
  write_bytes(trusted_file(), "notes, not certificates\n");
  const std::string fingerprint = certificate_fingerprint(pki().root.der());
  const CommandReply removed = reply("remove_trusted_certificate", "{\"fingerprint\":\"" + fingerprint + "\"}");
  EXPECT_FALSE(removed.ok);
  EXPECT_TRUE(removed.text.starts_with(kCannotSaveTrusted)) << removed.text;
  EXPECT_EQ(trusted_text(), "notes, not certificates\n");
  const CommandReply added = add_file("root.pem", pki().root.pem());
  EXPECT_FALSE(added.ok);
  EXPECT_TRUE(added.text.starts_with(kCannotSaveTrusted)) << added.text;
  EXPECT_EQ(trusted_text(), "notes, not certificates\n");

  // The second way to be unreadable: a folder stands where the file should be. The remove must
  // fail and leave the folder there.
  fs::remove(trusted_file());
  fs::create_directories(trusted_file());
  EXPECT_TRUE(reply("remove_trusted_certificate", R"({"fingerprint":"AB"})").text.starts_with(kCannotSaveTrusted));
  EXPECT_TRUE(fs::is_directory(trusted_file()));
  EXPECT_EQ(published(), 0);
}

TEST_F(TrustTest, WithoutASettingsFolderNothingIsSaved) {
  // With the optional empty there is no path to build, so the command has to answer before it
  // looks for a trusted file.
  state_->config_dir.reset();
  EXPECT_EQ(reply("remove_trusted_certificate", R"({"fingerprint":"AB"})"),
            reply_error("Tarlume Desktop has no settings folder to keep it in."));
}

}  // namespace
}  // namespace tarlume
