// Lists everything below a synced folder's root on this computer as a flat list, the
// local third of a folder pass's comparison, through folder handles that never follow
// a link.
//
// Order: pre-order (a folder's entry, then at once everything inside it), each folder's
// entries in the order the system lists them; nothing is sorted. The walk keeps its own
// stack of open folders, so a deep tree costs heap, not thread stack: one open
// descriptor per level.
//
// A tree that changes while it is walked: an entry gone before its status is read, or a
// listed folder gone, or no longer a folder (a link put in its place), when it is
// opened, is left out, as if the listing had come a moment later. Nothing behind a link
// is ever listed (sync/scan/tree_walk).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sync/scan/cancel_flag.h"

namespace tarlume {

// One item found below the root.
struct LocalEntry {
  // Components joined by "/", relative to the root, never cut from a full path. A name
  // that is not UTF-8 stands here with U+FFFD in place of its bad bytes (and then is not
  // the item's name: see name_not_utf8); a backslash stays a backslash.
  std::string rel_path;
  // Lower-case hexadecimal BLAKE3 of the contents; none after the scan (a later step
  // fills it for the files it compares).
  std::optional<std::string> blake3;
  uint64_t size = 0;   // bytes of a regular file; 0 for a folder and a link
  int64_t mtime = 0;   // whole Unix seconds; 0 before 1970 and for a link
  bool is_dir = false;
  bool is_symlink = false;  // never followed
  // The entry's name, or the name of a folder above it, is not UTF-8, so rel_path does
  // not name it on disk: nothing may be planned for it.
  bool name_not_utf8 = false;

  bool operator==(const LocalEntry&) const = default;
};

// Hooks of the walk for the tests; the defaults do nothing. Each is called with the
// item's path below the folder walked, as bytes.
struct LocalScanSeams {
  // After the folder was listed and before the item's status is read.
  std::function<void(std::string_view path)> before_status;
  // After a folder's status was read and before it is opened.
  std::function<void(std::string_view path)> before_open;
};

// Appends to `out` every item below `folder` (the root itself at the top, or a folder
// below it), with paths relative to `root` (a folder not below the root gives paths
// that start with its own path). Symbolic links are listed as links and not followed;
// pipes, sockets and devices are left out. `out` keeps what was appended when it fails.
// Fails:
//   "read <folder>: <system's text>" when a folder cannot be opened for listing (the
//   root, or one found on the way, for a reason other than having gone);
//   "cancelled" when `cancel` is found set before an entry (never for an empty folder);
//   the system's error alone when a listing or an entry's status cannot be read.
// Thread: the caller's; `cancel` may be set from any.
Status walk_local_dir(const std::filesystem::path& root, const std::filesystem::path& folder,
                      const CancelFlag& cancel, std::vector<LocalEntry>& out, const LocalScanSeams& seams = {});

// The items below the synced folder `local_path`, as walk_local_dir lists them from the
// root. Fails as walk_local_dir, with nothing of the partial list.
// Thread: the caller's; `cancel` may be set from any.
Result<std::vector<LocalEntry>> scan_local_folder(const std::filesystem::path& local_path, const CancelFlag& cancel,
                                                  const LocalScanSeams& seams = {});

}  // namespace tarlume
