/*
 * Builds the text this program sends to name itself and takes such texts apart again. Reading is
 * one pass from left to right: trim, cut the product/version token at the first white space, then
 * look inside a bracketed comment after it. A bad token makes the whole read give none, while a
 * bad system or processor part is merely left out. The helpers work on views of the caller's text;
 * the result owns its copies.
 */
#include "version/client_identity.h"

#include "base/unicode_space.h"
#include "version/version.h"

namespace tarlume {
namespace {

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Offset of the first white-space character, or the size when there is none. A
// continuation byte never starts a match, so stepping bytewise is safe.
size_t first_unicode_space(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (leading_unicode_space(text.substr(i)) > 0) return i;
  }
  return text.size();
}

std::string_view skip_leading_space(std::string_view text) {
  while (size_t n = leading_unicode_space(text)) text.remove_prefix(n);
  return text;
}

bool version_token(std::string_view v) {
  // The digit check reads v[0], so the empty test has to come first.
  if (v.empty() || v.size() > 64 || v[0] < '0' || v[0] > '9') return false;
  for (char c : v) {
    if (!ascii_alnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::optional<std::string> comment_part(std::string_view piece) {
  // Trimming comes before the length check, so the blank in " x86_64" neither counts nor fails the
  // character test.
  piece = trim_unicode_space(piece);
  if (piece.empty() || piece.size() > 32) return std::nullopt;
  for (char c : piece) {
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return std::nullopt;
  }
  return std::string(piece);
}

}  // namespace

const std::string& user_agent_text() {
  static const std::string text = "tarlume-desktop/" + std::string(kRelease) + std::string(kBuildSuffix) +
                                  " (linux; x86_64)";
  return text;
}

std::optional<ClientIdentity> read_client_identity(std::string_view text) {
  text = trim_unicode_space(text);
  const size_t token_end = first_unicode_space(text);
  const std::string_view token = text.substr(0, token_end);
  const std::string_view comment = skip_leading_space(text.substr(token_end));

  const size_t slash = token.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view product = token.substr(0, slash);
  const std::string_view version = token.substr(slash + 1);

  ClientIdentity id;
  if (equals_ascii_folded(product, "tarlume") || equals_ascii_folded(product, "tarlume-cli")) {
    id.product = ClientProduct::CommandLine;
  } else if (equals_ascii_folded(product, "tarlume-desktop")) {
    id.product = ClientProduct::Desktop;
  } else {
    return std::nullopt;
  }
  if (!version_token(version)) return std::nullopt;
  id.version = std::string(version);

  if (!comment.empty() && comment[0] == '(') {
    // With "(linux; x86_64)" close is 14, inside is "linux; x86_64" and first is 5, giving "linux"
    // and "x86_64". Without a ")" both parts stay absent; without a ";" the whole inside is taken
    // as the system, and text past a second ";" is ignored.
    const size_t close = comment.find(')');
    if (close != std::string_view::npos) {
      const std::string_view inside = comment.substr(1, close - 1);
      const size_t first = inside.find(';');
      id.os = comment_part(inside.substr(0, first));
      if (first != std::string_view::npos) {
        const std::string_view rest = inside.substr(first + 1);
        id.arch = comment_part(rest.substr(0, rest.find(';')));
      }
    }
  }
  return id;
}

}  // namespace tarlume
