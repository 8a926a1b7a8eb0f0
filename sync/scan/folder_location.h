// Answers whether a place on this computer suits a synced folder: refuses one that is,
// lies inside or holds another synced folder, warns about another sync program's
// folder, a network or removable mount and files already there, and tells the entries
// and free space found. Also the canonical form of a place that a move compares.
//
// Places are compared by whole components after resolving links, "." and ".." (the
// nearest existing ancestor for a place not made yet), so "/home/u/Sync2" is no part of
// "/home/u/Sync", and a new folder reached through a link into a synced folder is seen
// as inside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_write.h"
#include "engine/sys/osutil.h"
#include "sync/store/folder_rows.h"

namespace tarlume {

enum class LocationWarningKind : uint8_t { CloudDrive, NetworkOrRemovable, ExistingFiles };

// "cloud_drive", "network_or_removable", "existing_files".
std::span<const std::string_view> json_enum_names(LocationWarningKind);

// A warning: its kind and the sentence shown. Written as a two-element JSON array.
struct LocationWarning {
  LocationWarningKind kind = LocationWarningKind::CloudDrive;
  std::string sentence;
  bool operator==(const LocationWarning&) const = default;
};

// The answer about a place.
struct LocationCheck {
  bool allowed = false;
  std::optional<std::string> refusal_reason;  // none when allowed
  // In the order cloud drive, network or removable, existing files; empty when refused.
  std::vector<LocationWarning> warnings;
  uint64_t existing_file_count = 0;   // entries directly in the place; 0 when refused or unreadable
  std::optional<uint64_t> free_bytes;  // none when refused or unknown
  bool operator==(const LocationCheck&) const = default;
};

// The JSON of the page: ["<kind>","<sentence>"], and {"allowed", "refusalReason",
// "warnings", "existingFileCount", "freeBytes"} in that order, an absent value as null.
// Fails: never. Thread: any.
void json_write(json::Writer& w, const LocationWarning& warning);
void json_write(json::Writer& w, const LocationCheck& check);

// `path` with every link, "." and ".." resolved; for a path that does not exist yet,
// its nearest existing ancestor resolved and the rest appended as written; `path`
// unchanged when nothing can be resolved (a status that cannot be read, for one).
// Fails: never. Thread: any.
std::filesystem::path canonical_path_or_same(const std::filesystem::path& path);

// Hooks for the tests; the defaults are the product's behaviour.
struct LocationSeams {
  // The space of the file system of a place or of its nearest existing ancestor.
  std::function<std::optional<SpaceInfo>(const std::filesystem::path&)> free_space = free_space_at;
};

// Whether `place` may become a synced folder beside `folders` (every synced folder of
// every server, in list order; the first that clashes gives the refusal), leaving out
// the folder whose id is `leave_out`. Refusals, with the other folder's label:
//   "This folder is already synced with '<label>'. Pick a different folder."
//   "Cannot put a sync folder inside '<label>' (nested sync folders are not allowed)."
//   "This folder contains already-synced folder '<label>'. Pick a sibling folder instead."
// The entries are counted and the free space asked at `place` as given.
// Fails: never; what cannot be read makes the answer smaller. Thread: any.
LocationCheck check_folder_location(const std::filesystem::path& place, std::span<const FolderRow> folders,
                                    std::optional<std::string_view> leave_out, const LocationSeams& seams = {});

}  // namespace tarlume
