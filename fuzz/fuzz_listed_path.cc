// Feeds the listed-path mapping any paths: byte 0 chooses `hold` (bit 0), the rest is
// split at line feeds into listed paths. The base is /usr, so that with `hold` some
// targets exist and go to the held folder. Every target of a mapping that succeeds stays
// inside the base or the held folder; a refusal names the first entry with a piece that
// is not a plain name. Each path, after a chosen folder's name, also goes through the
// chosen-file mapping, whose result must stay inside that folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/listed_path_check.h"
#include "receive/files/ticket_listing.h"

using fuzzcheck::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool hold = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<tarlume::Listed> listed;
  while (listed.size() < 64) {
    const size_t lf = rest.find('\n');
    listed.push_back(tarlume::Listed{std::string(rest.substr(0, lf)), listed.size(), std::nullopt});
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }

  const std::filesystem::path base = "/usr";
  const std::filesystem::path held = base / ".tarlume-held";
  const tarlume::Result<std::vector<tarlume::DownloadItem>> items =
      tarlume::ticket_check_listed_path(listed, base, held, hold);
  if (items.ok()) {
    fuzzcheck::check_items(listed, *items, base, held);
    if (!hold) {
      for (const tarlume::DownloadItem& item : *items) check(item.target == base / fuzzcheck::local_path(item.path));
    }
  } else {
    // The first entry that is no plain name, or that gets the local name of an earlier
    // other path, is the one named.
    std::string expected;
    for (size_t i = 0; i < listed.size() && expected.empty(); ++i) {
      const std::string& path = listed[i].path;
      const std::string local = fuzzcheck::local_path(path);
      if (!fuzzcheck::plain_listed(path) || !fuzzcheck::plain_listed(local)) {
        expected = "the server listed a file as " + path + ": not a name inside the folder";
      }
      for (size_t j = 0; j < i && expected.empty(); ++j) {
        if (listed[j].path != path && fuzzcheck::local_path(listed[j].path) == local) {
          expected = "the server listed a file as " + path + ": another listed file gets the same name here";
        }
      }
    }
    check(!expected.empty() && items.error().text() == expected);
  }

  const std::filesystem::path chosen[] = {"/home/u/Photos", "/home/u/notes.txt"};
  for (const tarlume::Listed& entry : listed) {
    const std::optional<std::filesystem::path> local = tarlume::ticket_match_chosen(chosen, "Photos/" + entry.path);
    if (local) check(fuzzcheck::below(*local, chosen[0]));
  }
  return 0;
}
