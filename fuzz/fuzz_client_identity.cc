// Feeds the identity reader any text. An identity it gives must keep the grammar's
// promises (a version of 1..64 allowed characters starting with a digit, system and
// processor parts of 1..32 allowed characters) and read back equal from the identity
// text built of its own parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "version/client_identity.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool part_ok(const std::optional<std::string>& p) {
  if (!p) return true;
  if (p->empty() || p->size() > 32) return false;
  for (char c : *p) {
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<tarlume::ClientIdentity> id = tarlume::read_client_identity(text);
  if (!id) return 0;
  check(!id->version.empty() && id->version.size() <= 64 && id->version[0] >= '0' && id->version[0] <= '9');
  for (char c : id->version) check(alnum(c) || c == '+' || c == '-' || c == '.');
  check(part_ok(id->os) && part_ok(id->arch));

  std::string again = id->product == tarlume::ClientProduct::Desktop ? "tarlume-desktop/" : "tarlume-cli/";
  again += id->version;
  if (id->os || id->arch) again += " (" + id->os.value_or("") + (id->arch ? "; " + *id->arch : "") + ")";
  check(tarlume::read_client_identity(again) == id);
  return 0;
}
