/*
 * Judges whether a place can become a synced folder, in two stages. The resolved place is first
 * compared with the existing synced folders, and the first clash ends the check with a refusal.
 * Otherwise the place is allowed, and the remaining steps only add warnings and figures; none of
 * them can turn the answer back into a refusal. Comparisons use the resolved path, while counting
 * entries and asking for free space use the path as given.
 */
#include "sync/scan/folder_location.h"

#include <dirent.h>

#include <array>
#include <system_error>
#include <utility>

#include "base/path_text.h"
#include "base/unicode_case.h"

namespace tarlume {
namespace {

// Has to stay in the order of the LocationWarningKind enumerators, which these names stand for in
// the JSON.
constexpr std::array<std::string_view, 3> kWarningKindNames = {"cloud_drive", "network_or_removable",
                                                               "existing_files"};

// Folder names of other sync programs (ASCII lower case), in the order they are tried,
// with the program's name.
struct CloudDrive {
  std::string_view folder;
  std::string_view program;
};
// The match is on a whole folder name or one followed by " - " or " (", so both spellings with and
// without a space need their own row. A folder called just "Box" matches nothing.
constexpr std::array<CloudDrive, 7> kCloudDrives = {{
    {"onedrive", "OneDrive"},
    {"dropbox", "Dropbox"},
    {"google drive", "Google Drive"},
    {"googledrive", "Google Drive"},
    {"icloud drive", "iCloud Drive"},
    {"iclouddrive", "iCloud Drive"},
    {"box sync", "Box"},
}};

constexpr std::array<std::string_view, 4> kMountFolders = {"/Volumes/", "/mnt/", "/media/", "/run/media/"};

// Leaves the other members at their defaults: not allowed, no warnings, a count of 0 and no free
// space.
LocationCheck refused(std::string sentence) {
  LocationCheck check;
  check.refusal_reason = std::move(sentence);
  return check;
}

// The refusal that `folder` (canonical) gives the place `p` (canonical), if any.
std::optional<std::string> clash(const std::filesystem::path& p, const std::filesystem::path& folder,
                                 std::string_view label) {
  const std::string_view pt = p.native();
  const std::string_view ft = folder.native();
  const std::string name(label);
  // Equality is settled first, so the two tests below deal with distinct paths and the sentence
  // fits the case.
  if (pt == ft || same_path(pt, ft)) return "This folder is already synced with '" + name + "'. Pick a different folder.";
  // The first argument is the inner path. With a synced /home/u/Sync, the place /home/u/Sync/a is
  // caught here and /home/u by the swapped test below.
  if (path_within(pt, ft)) {
    return "Cannot put a sync folder inside '" + name + "' (nested sync folders are not allowed).";
  }
  if (path_within(ft, pt)) {
    return "This folder contains already-synced folder '" + name + "'. Pick a sibling folder instead.";
  }
  return std::nullopt;
}

// "onedrive" matches "OneDrive", "OneDrive - Work" and "onedrive (old)", not "OneDrives".
bool names_cloud_folder(std::string_view component, std::string_view folder) {
  if (!starts_with_ascii_nocase(component, folder)) return false;
  // Within range, because the prefix test has shown that component is at least as long as folder.
  const std::string_view rest = component.substr(folder.size());
  return rest.empty() || rest.starts_with(" - ") || rest.starts_with(" (");
}

std::optional<std::string_view> cloud_program(const std::filesystem::path& p) {
  // Components are tried from the root down, so the outermost match names the program:
  // /home/u/Dropbox/OneDrive reports Dropbox. The returned view points into the constant table and
  // stays valid.
  for (const std::filesystem::path& component : p) {
    for (const CloudDrive& drive : kCloudDrives) {
      if (names_cloud_folder(component.native(), drive.folder)) return drive.program;
    }
  }
  return std::nullopt;
}

bool under_mount(const std::filesystem::path& p) {
  for (std::string_view mount : kMountFolders) {
    if (path_within(p.native(), mount)) return true;
  }
  return false;
}

// The entries readable in `place` (links followed), 0 when it cannot be listed.
uint64_t count_entries(const std::filesystem::path& place) {
  DIR* dir = ::opendir(place.c_str());
  if (dir == nullptr) return 0;
  uint64_t count = 0;
  // A null ends the loop both at the end of the folder and on a read error, so an error part way
  // gives the count so far. Hidden entries count, and a subfolder counts as one whatever it holds.
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

std::span<const std::string_view> json_enum_names(LocationWarningKind) { return kWarningKindNames; }

void json_write(json::Writer& w, const LocationWarning& warning) {
  w.begin_array().value(warning.kind).value(warning.sentence).end_array();
}

void json_write(json::Writer& w, const LocationCheck& check) {
  w.begin_object()
      .field("allowed", check.allowed)
      .field("refusalReason", check.refusal_reason)
      .field("warnings", check.warnings)
      .field("existingFileCount", check.existing_file_count)
      .field("freeBytes", check.free_bytes)
      .end_object();
}

std::filesystem::path canonical_path_or_same(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload reports file system failures through ec instead of throwing; the path
  // as given is then used.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  if (ec || resolved.empty()) return path;
  return resolved;
}

LocationCheck check_folder_location(const std::filesystem::path& place, std::span<const FolderRow> folders,
                                    std::optional<std::string_view> leave_out, const LocationSeams& seams) {
  const std::filesystem::path p = canonical_path_or_same(place);
  for (const FolderRow& folder : folders) {
    // Without this, a folder that is already in the list would clash with its own current place.
    if (leave_out && folder.id == *leave_out) continue;
    // Both sides are resolved before comparing; resolving only one would miss a clash reached
    // through a link.
    if (std::optional<std::string> sentence = clash(p, canonical_path_or_same(folder.local_path), folder.label)) {
      return refused(std::move(*sentence));
    }
  }

  LocationCheck check;
  check.allowed = true;
  // Works on the resolved path, so a link that leads into a cloud folder is noticed as well.
  if (const std::optional<std::string_view> program = cloud_program(p)) {
    check.warnings.push_back({LocationWarningKind::CloudDrive,
                              "This folder looks like it is inside " + std::string(*program) +
                                  ". Syncing a folder managed by two sync apps can cause duplicate or conflicted "
                                  "files."});
  }
  if (under_mount(p)) {
    check.warnings.push_back({LocationWarningKind::NetworkOrRemovable,
                              "This looks like a network share or removable drive. If it disconnects, Tarlume will "
                              "pause safely rather than deleting files."});
  }
  // Reached only when no folder clashes, so a refused place is never listed. An unreadable one
  // counts as 0 and gets no warning about existing files.
  check.existing_file_count = count_entries(place);
  if (check.existing_file_count > 0) {
    const std::string count =
        check.existing_file_count == 1 ? "1 item" : std::to_string(check.existing_file_count) + " items";
    check.warnings.push_back({LocationWarningKind::ExistingFiles,
                              "This folder already contains " + count +
                                  ". Tarlume will merge safely and never delete anything on first sync."});
  }
  // An empty hook, or one that finds no answer, leaves free_bytes unset and the place still
  // allowed.
  if (seams.free_space) {
    if (const std::optional<SpaceInfo> space = seams.free_space(place)) check.free_bytes = space->available;
  }
  return check;
}

}  // namespace tarlume
