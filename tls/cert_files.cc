/*
 * Gathers trust anchors from disk and turns certificates between PEM text, DER bytes and parsed
 * X509 objects. Loading runs from load_system_roots through load_folder and load_bundle to the PEM
 * reader, then to parse_certificate, which decides what becomes an anchor. Both public PEM
 * readings share read_pem_blocks and differ only in how they treat damage. The summary functions
 * work on a parsed certificate and build display text, rendering names through strict UTF-8,
 * UTF-16 and UTF-32 conversion. No state is kept between calls; the loader does read two
 * environment variables.
 */
#include "tls/cert_files.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#include "base/file_io.h"

namespace tarlume {
namespace {

constexpr std::string_view kInvalidName = "<X509Error: Invalid X.509 name>";
// Only the writer uses these two markers; read_pem_blocks recognises boundary lines through
// boundary_label, because it must also follow blocks with other labels.
constexpr std::string_view kBeginCertificate = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndCertificate = "-----END CERTIFICATE-----";

std::string_view trim_ascii_space(std::string_view s) {
  // CR and LF are absent from this set because read_pem_blocks has already split the text at them.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The label of an encapsulation boundary line ("-----BEGIN X-----" gives X), if it is one.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view word) {
  const std::string_view dashes = "-----";
  if (!line.starts_with(dashes)) return std::nullopt;
  line.remove_prefix(dashes.size());
  if (!line.starts_with(word)) return std::nullopt;
  line.remove_prefix(word.size());
  // The size test keeps "-----BEGIN----" out: after the word only four dashes remain, too few for
  // the closing run.
  if (line.size() < dashes.size() || !line.ends_with(dashes)) return std::nullopt;
  line.remove_suffix(dashes.size());
  // A label must be set off by a space, so "-----BEGINX-----" is no boundary, while
  // "-----BEGIN-----" is one with an empty label.
  if (!line.empty() && line.front() != ' ') return std::nullopt;
  if (!line.empty()) line.remove_prefix(1);
  return line;
}

bool base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard base64 with "=" padding, nothing else (white space already removed).
std::optional<CertificateDer> base64_decode(std::string_view text) {
  // Padded base64 comes in groups of four characters; this also keeps the size computed for the
  // output exact.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // Every character before the padding is checked here because EVP_DecodeBlock tolerates some
  // surrounding white space. At most two "=" count as padding, so a third one, as in "A===", is
  // rejected by this loop.
  for (size_t i = 0; i + pad < text.size(); ++i) {
    if (!base64_char(text[i])) return std::nullopt;
  }
  CertificateDer out(text.size() / 4 * 3);
  if (text.empty()) return out;
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // EVP_DecodeBlock writes three bytes for each group and counts padding as zero bytes, so the
  // padding is cut off afterwards: "TWE=" decodes to 3 bytes, pad is 1, and 2 bytes remain.
  if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - pad);
  return out;
}

std::string upper_hex(std::span<const uint8_t> bytes, std::string_view between = "") {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * (2 + between.size()));
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The separator goes before every pair but the first, so none trails: bytes 0A FF with ":"
    // give "0A:FF".
    if (i > 0) out += between;
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

bool valid_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1fu;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0fu;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07u;
    } else {
      // Reached by a stray continuation byte (0x80 to 0xBF) or a lead byte of 0xF8 and above.
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end is refused
    // without reading past the span.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3fu);
    }
    // The smallest code point that needs this length. Overlong forms fall below it: C0 80 decodes
    // to 0, which is less than 0x80. The next line also refuses surrogates, such as ED A0 80
    // (0xD800).
    const uint32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// Does not check cp itself: both callers pass only code points up to 0x10FFFF that are not
// surrogates. For example, 0xE9 takes the two-byte branch and becomes C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::optional<std::string> utf16be_text(std::span<const uint8_t> s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    uint32_t unit = (uint32_t{s[i]} << 8) | s[i + 1];
    // A low surrogate is consumed together with its high one below, so meeting one here means it
    // has no partner.
    if (unit >= 0xdc00 && unit <= 0xdfff) return std::nullopt;
    if (unit >= 0xd800 && unit <= 0xdbff) {
      if (i + 3 >= s.size()) return std::nullopt;
      const uint32_t low = (uint32_t{s[i + 2]} << 8) | s[i + 3];
      if (low < 0xdc00 || low > 0xdfff) return std::nullopt;
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i then skips
      // the low unit, which would otherwise be refused as unpaired on the next round.
      unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
      i += 2;
    }
    append_utf8(out, unit);
  }
  return out;
}

std::optional<std::string> utf32be_text(std::span<const uint8_t> s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    const uint32_t cp = (uint32_t{s[i]} << 24) | (uint32_t{s[i + 1]} << 16) | (uint32_t{s[i + 2]} << 8) | s[i + 3];
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    append_utf8(out, cp);
  }
  return out;
}

std::span<const uint8_t> string_bytes(const ASN1_STRING* s) {
  return {ASN1_STRING_get0_data(s), static_cast<size_t>(ASN1_STRING_length(s))};
}

// The text of one attribute value; none when a string value is not valid text.
std::optional<std::string> value_text(const ASN1_STRING* value) {
  const std::span<const uint8_t> bytes = string_bytes(value);
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_BMPSTRING:
      return utf16be_text(bytes);
    case V_ASN1_UNIVERSALSTRING:
      return utf32be_text(bytes);
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_VIDEOTEXSTRING:
    case V_ASN1_GRAPHICSTRING:
    case V_ASN1_GENERALSTRING:
      // These types are all taken as UTF-8 whatever their declared character set, so a T61 value
      // with Latin-1 bytes above 0x7F usually fails here and makes the whole name unrenderable.
      if (!valid_utf8(bytes)) return std::nullopt;
      return std::string(bytes.begin(), bytes.end());
    default:
      return upper_hex(bytes);
  }
}

std::string attribute_type_text(const ASN1_OBJECT* type) {
  const int nid = OBJ_obj2nid(type);
  if (nid != NID_undef) {
    if (const char* sn = OBJ_nid2sn(nid); sn != nullptr) return sn;
  }
  char dotted[128];
  const int n = OBJ_obj2txt(dotted, sizeof dotted, type, 1);
  // OBJ_obj2txt returns the length the full text needs, even when it had to truncate. A result of
  // 128 or more therefore means dotted holds only part of the OID, and the number is left out.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof dotted) return "OID()";
  return std::string("OID(") + dotted + ")";
}

std::optional<std::string> full_name_text(const X509_NAME* name) {
  std::string out;
  const int count = X509_NAME_entry_count(name);
  int last_set = -1;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    // The set number is the index of the relative name the entry belongs to. Neighbours with the
    // same number are parts of one relative name, which gives for example "C=DE, O=x + OU=y".
    const int set = X509_NAME_ENTRY_set(entry);
    if (i > 0) out += set == last_set ? " + " : ", ";
    last_set = set;
    const std::optional<std::string> value = value_text(X509_NAME_ENTRY_get_data(entry));
    // One unreadable value voids the whole name, so a partial name is never shown as if complete.
    // A name with no entries is different: it gives an empty string.
    if (!value) return std::nullopt;
    out += attribute_type_text(X509_NAME_ENTRY_get_object(entry));
    out += '=';
    out += *value;
  }
  return out;
}

// The bundle rule: a file of at most kBundleMaxBytes, its certificates as anchors.
void load_bundle(const std::string& path, std::vector<TrustAnchor>& out) {
  struct stat st {};
  // The size is checked before the file is read, so an oversized file is never brought into
  // memory. A negative st_size would become a huge unsigned value and be refused too.
  if (::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kBundleMaxBytes) return;
  Result<std::string> text = read_whole_file(path.c_str());
  if (!text.ok()) return;
  for (const CertificateDer& der : pem_certificates(*text)) {
    if (X509Ptr x = parse_certificate(der)) out.push_back(std::move(x));
  }
}

bool counted_extension(const char* name) {
  const char* dot = std::strrchr(name, '.');
  // The second test excludes names whose only dot comes first, such as ".pem". The comparison
  // below is case-sensitive and looks at the last dot only: "a.b.crt" counts, "a.CRT" does not.
  if (dot == nullptr || dot == name) return false;
  const std::string_view ext(dot + 1);
  return ext == "pem" || ext == "crt" || ext == "cer";
}

void load_folder(const std::string& folder, std::vector<TrustAnchor>& out) {
  // Empty items come from SSL_CERT_DIR values such as "/a::/b" and are skipped here.
  if (folder.empty()) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  size_t examined = 0;
  while (examined < kFolderMaxEntries) {
    const struct dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Counted before the extension test, so files of other kinds use up the limit as well. Entries
    // arrive in readdir order, which is not sorted, so in a larger folder that order decides which
    // files are seen.
    ++examined;
    if (counted_extension(entry->d_name)) load_bundle(folder + "/" + entry->d_name, out);
  }
}

}  // namespace

std::optional<int64_t> asn1_time_unix(const ASN1_TIME* t) {
  struct tm tm {};
  // The null test must come first: ASN1_TIME_to_tm fills in the current time for a null pointer
  // instead of failing.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // The broken-down time is in UTC, so timegm is needed; mktime would shift it by the local time
  // zone.
  return static_cast<int64_t>(timegm(&tm));
}

X509Ptr parse_certificate(std::span<const uint8_t> der) {
  if (der.empty() || der.size() > static_cast<size_t>(std::numeric_limits<long>::max())) return nullptr;
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it consumed. Requiring p to reach the end refuses trailing bytes,
  // so the fingerprint certificate_summary takes of the same input covers the certificate and
  // nothing else.
  if (!x || p != der.data() + der.size()) return nullptr;
  return x;
}

CertificateDer certificate_der(const X509* x) {
  unsigned char* buf = nullptr;
  // With a null buf, i2d_X509 allocates the buffer itself, so it is copied and then released with
  // OPENSSL_free. Verifier::verify_pinned treats the empty result of a failure as matching no pin.
  const int n = i2d_X509(x, &buf);
  if (n <= 0) return {};
  CertificateDer out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

std::vector<TrustAnchor> load_system_roots(const SystemRootPaths& paths) {
  std::vector<TrustAnchor> out;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr) load_bundle(file, out);
  for (const std::string& file : paths.files) load_bundle(file, out);
  std::vector<std::string> folders;
  if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs != nullptr) {
    std::string_view rest(dirs);
    for (;;) {
      const size_t colon = rest.find(':');
      // When no colon is left, substr takes the whole remainder, so the last item is stored before
      // the loop ends.
      folders.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Tested before any folder is loaded, so out reflects the files alone. Moving this below the
  // loop would let anchors from SSL_CERT_DIR suppress the fallback folders.
  if (out.empty()) folders.insert(folders.end(), paths.fallback_folders.begin(), paths.fallback_folders.end());
  for (const std::string& folder : folders) load_folder(folder, out);
  return out;
}

namespace {

// The one block reader of both PEM readings: the lenient one passes a damaged block over
// and goes on after the line where the damage showed; the strict one stops there and
// answers false.
bool read_pem_blocks(std::string_view text, bool strict, std::vector<CertificateDer>& out) {
  bool open = false;
  bool wanted = false;  // the open block is labelled CERTIFICATE
  std::string open_label;
  std::string body;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find_first_of("\r\n", pos);
    const std::string_view line =
        trim_ascii_space(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    // Only one character is skipped, so CRLF produces an extra empty line, which adds nothing to a
    // body and is harmless.
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (const auto begin = boundary_label(line, "BEGIN"); begin) {
      // A begin line inside an open block damages that block; this line is spent.
      if (open) {
        if (strict) return false;
        open = false;
        // The new block is lost along with the old one. For BEGIN, body, BEGIN, body, END, the
        // second BEGIN closes the block and what follows is skipped as outside text, so neither
        // certificate is returned.
        continue;
      }
      open = true;
      open_label = std::string(*begin);
      wanted = *begin == "CERTIFICATE";
      body.clear();
      continue;
    }
    // Outside a block everything but a begin line is ignored, including a stray end line, even in
    // the strict reading.
    if (!open) continue;
    if (const auto finish = boundary_label(line, "END"); finish) {
      open = false;
      if (*finish != open_label) {
        if (strict) return false;
        continue;
      }
      // Blocks with other labels must still be closed properly in the strict reading, but their
      // bodies are neither collected nor decoded.
      if (!wanted) continue;
      std::optional<CertificateDer> der = base64_decode(body);
      if (der) {
        out.push_back(std::move(*der));
      } else if (strict) {
        return false;
      }
      continue;
    }
    if (!wanted) continue;
    for (const char c : line) {
      // Blanks inside a line are dropped here because base64_decode accepts none; any other
      // foreign character stays in and makes the decoding fail.
      if (c != ' ' && c != '\t') body += c;
    }
  }
  // A block still open at the end of the text is damage that no later line could reveal, so the
  // strict reading checks for it here.
  return !(strict && open);
}

}  // namespace

std::vector<CertificateDer> pem_certificates(std::string_view text) {
  std::vector<CertificateDer> out;
  read_pem_blocks(text, false, out);
  return out;
}

std::optional<std::vector<CertificateDer>> strict_pem_certificates(std::string_view text) {
  std::vector<CertificateDer> out;
  // Certificates collected before the damage are dropped with out, so a caller never gets a
  // partial list.
  if (!read_pem_blocks(text, true, out)) return std::nullopt;
  return out;
}

std::vector<CertificateDer> read_pem_certificates(const std::string& path) {
  Result<std::string> text = read_whole_file(path.c_str());
  if (!text.ok()) return {};
  return pem_certificates(*text);
}

std::string write_pem_certificate(std::span<const uint8_t> der) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends; the resize removes it. 100 bytes need 4 * 34 + 1 = 137, leaving 136
  // characters in lines of 64, 64 and 8.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(), static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 64);
  out += kBeginCertificate;
  out += '\n';
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += kEndCertificate;
  out += '\n';
  return out;
}

std::string certificate_fingerprint(std::span<const uint8_t> der) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  return upper_hex(digest, ":");
}

std::string name_text(const X509_NAME* name) {
  const int cn = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (cn >= 0) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, cn));
    const int type = ASN1_STRING_type(value);
    // A commonName of another type, such as BMP, or one with invalid UTF-8 does not end in an
    // error; control falls through to the full rendering below.
    if ((type == V_ASN1_UTF8STRING || type == V_ASN1_PRINTABLESTRING || type == V_ASN1_NUMERICSTRING ||
         type == V_ASN1_IA5STRING) &&
        valid_utf8(string_bytes(value))) {
      const std::span<const uint8_t> bytes = string_bytes(value);
      return std::string(bytes.begin(), bytes.end());
    }
  }
  std::optional<std::string> full = full_name_text(name);
  return full ? std::move(*full) : std::string(kInvalidName);
}

bool certificate_is_ca(const X509* x) {
  const int first = X509_get_ext_by_NID(x, NID_basic_constraints, -1);
  // The second search resumes after the first hit, so a repeated extension counts as no authority.
  // make_verifier relies on this answer: a user certificate that gets false is pinned instead of
  // becoming an anchor.
  if (first < 0 || X509_get_ext_by_NID(x, NID_basic_constraints, first) >= 0) return false;
  using BcPtr = std::unique_ptr<BASIC_CONSTRAINTS, decltype(&BASIC_CONSTRAINTS_free)>;
  const BcPtr bc(static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(X509_get_ext(x, first))), BASIC_CONSTRAINTS_free);
  // bc is null when the extension's content does not decode, which also means no authority.
  return bc && bc->ca != 0;
}

std::optional<CertificateSummary> certificate_summary(std::span<const uint8_t> der) {
  const X509Ptr x = parse_certificate(der);
  if (!x) return std::nullopt;
  // An unreadable expiry is the only thing that voids the summary of a parsed certificate; names
  // that cannot be rendered get placeholder text instead.
  const std::optional<int64_t> not_after = asn1_time_unix(X509_get0_notAfter(x.get()));
  if (!not_after) return std::nullopt;
  CertificateSummary s;
  // The name pointers belong to x, which stays alive until the strings have been built.
  s.subject = name_text(X509_get_subject_name(x.get()));
  s.issuer = name_text(X509_get_issuer_name(x.get()));
  s.fingerprint = certificate_fingerprint(der);
  s.not_after = *not_after;
  s.is_ca = certificate_is_ca(x.get());
  return s;
}

}  // namespace tarlume
