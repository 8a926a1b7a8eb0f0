/*
 * Checks the decision on whether a place may become a sync folder, and the JSON in which that
 * decision is written. A place is first compared with the folders already synced; a clash gives a
 * refusal and leaves the warnings, the count and the free space unfilled. An allowed place gets
 * its warnings in a fixed order, the number of entries it holds and the free space. Most checks
 * take the space figure from a seam, so the results do not depend on the disk. The last test
 * covers the path resolution that lets places be compared through links and before they exist.
 */
#include "sync/scan/folder_location.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// Sets just the fields these tests need, with the same server id on every row; the rest keep their
// defaults.
FolderRow folder(std::string id, std::string label, const fs::path& local_path) {
  FolderRow row;
  row.id = std::move(id);
  row.server_id = "srv-1";
  row.label = std::move(label);
  row.local_path = local_path.string();
  return row;
}

// No disk is asked for free space: the figure is the seam's.
LocationSeams fixed_space(std::optional<uint64_t> available, fs::path* asked = nullptr) {
  LocationSeams seams;
  // The optional figure and the pointer are copied into the function, so the path behind asked
  // must outlive the seams. It records which path the check asks about, even when the answer is
  // nullopt. The check reports the first of the two figures, so 4096 here comes back as 4096 and
  // not as 8192.
  seams.free_space = [available, asked](const fs::path& p) -> std::optional<SpaceInfo> {
    if (asked != nullptr) *asked = p;
    if (!available) return std::nullopt;
    return SpaceInfo{*available, *available * 2};
  };
  return seams;
}

// These three builders hold the exact sentences, one for each way two folders can meet: the same
// place, the new one inside, the new one around. The label is put in as written, between single
// quotes.
std::string same_place(const std::string& label) {
  return "This folder is already synced with '" + label + "'. Pick a different folder.";
}
std::string inside(const std::string& label) {
  return "Cannot put a sync folder inside '" + label + "' (nested sync folders are not allowed).";
}
std::string contains(const std::string& label) {
  return "This folder contains already-synced folder '" + label + "'. Pick a sibling folder instead.";
}

TEST(FolderLocation, RefusesPlacesThatMeetASyncedFolder) {
  ScratchDir dir;
  const fs::path home = dir / "home" / "u";
  fs::create_directories(home / "Sync" / "Photos");
  fs::create_directories(home / "Sync2");
  // The link lies outside the synced folder, so its written path shares no such prefix with the
  // row. It clashes only once links have been resolved.
  fs::create_directory_symlink(home / "Sync", dir / "link-to-sync");
  const std::vector<FolderRow> rows = {folder("fld-1", "Sync", home / "Sync")};
  const struct {
    fs::path place;
    std::optional<std::string> refusal;
  } cases[] = {
      {home / "Sync", same_place("Sync")},
      {(home / "Sync").string() + "/", same_place("Sync")},  // a trailing slash
      {dir / "link-to-sync", same_place("Sync")},            // through a link
      {home / "." / "Sync", same_place("Sync")},
      {home / "Sync" / "Photos", inside("Sync")},
      {home / "Sync" / "Photos" / "new" / "deeper", inside("Sync")},  // not made yet
      // Not made yet, below a link into the synced folder: inside it all the same.
      {dir / "link-to-sync" / "new", inside("Sync")},
      {home, contains("Sync")},
      {dir / "home", contains("Sync")},
      {home / "Sync2", std::nullopt},  // beside it, not inside: whole components
      {home / "Sy", std::nullopt},
  };
  for (const auto& c : cases) {
    const LocationCheck check = check_folder_location(c.place, rows, std::nullopt, fixed_space(77));
    // An empty refusal column means the place is allowed, so the flag and the reason must agree in
    // every row.
    EXPECT_EQ(check.allowed, !c.refusal) << c.place;
    EXPECT_EQ(check.refusal_reason, c.refusal) << c.place;
    if (c.refusal) {
      EXPECT_TRUE(check.warnings.empty()) << c.place;
      EXPECT_EQ(check.existing_file_count, 0u) << c.place;
      // The seam would have answered 77, so nullopt shows that a refused place takes no space
      // figure from it.
      EXPECT_EQ(check.free_bytes, std::nullopt) << c.place;
    }
  }
}

// The rows are tried in list order and the first that meets the place gives the answer, not the
// closest match. An id passed as the third argument takes that row out of the comparison, so a
// folder does not clash with its own row.
TEST(FolderLocation, TheFolderLeftOutIsNeverComparedAndTheFirstClashAnswers) {
  ScratchDir dir;
  fs::create_directories(dir / "a" / "b");
  const std::vector<FolderRow> rows = {
      folder("fld-outer", "Outer", dir / "a"),
      folder("fld-same", "Same", dir / "a" / "b"),
      folder("fld-inner", "Inner", dir / "a" / "b" / "c"),
  };
  // In list order: Outer holds the place before Same is the place.
  EXPECT_EQ(check_folder_location(dir / "a" / "b", rows, std::nullopt, fixed_space(1)).refusal_reason,
            inside("Outer"));
  // With Outer left out the next row in the list answers, and that row is the place itself.
  EXPECT_EQ(check_folder_location(dir / "a" / "b", rows, "fld-outer", fixed_space(1)).refusal_reason,
            same_place("Same"));
  // Each relation in turn with the one folder left out.
  for (const FolderRow& row : rows) {
    const std::vector<FolderRow> one = {row};
    // The three rows stand for the three relations: around the place, the place itself, and within
    // it. Leaving out the only row must allow the place each time, so the skip has to come before
    // all of the comparisons.
    const LocationCheck check = check_folder_location(dir / "a" / "b", one, row.id, fixed_space(1));
    EXPECT_TRUE(check.allowed) << row.id << ": " << check.refusal_reason.value_or("");
  }
}

// A component matches when it is the program's folder name, or that name followed by " - " or " ("
// and more. Letter case does not count, so "onedrive" and "ICLOUDDRIVE - x" match. "OneDrive-Work"
// lacks the blanks and "OneDrives" is a longer word, so neither matches. "Box" alone gives no
// warning; "Box Sync" does.
TEST(FolderLocation, WarnsAboutOtherSyncProgramsFolders) {
  // Places that do not exist: they are compared as written below the nearest existing
  // ancestor, which here is the root.
  const std::string drive = "This folder looks like it is inside ";
  const std::string tail = ". Syncing a folder managed by two sync apps can cause duplicate or conflicted files.";
  const struct {
    const char* place;
    std::optional<std::string> program;
  } cases[] = {
      {"/tarlume-no-such/onedrive", "OneDrive"},
      {"/tarlume-no-such/OneDrive - Work/Docs", "OneDrive"},
      {"/tarlume-no-such/OneDrive (Old)", "OneDrive"},
      {"/tarlume-no-such/OneDrive-Work", std::nullopt},
      {"/tarlume-no-such/OneDrives", std::nullopt},
      {"/tarlume-no-such/Dropbox", "Dropbox"},
      {"/tarlume-no-such/Dropbox - Firm", "Dropbox"},
      {"/tarlume-no-such/Dropbox (Personal)/Work", "Dropbox"},
      {"/tarlume-no-such/dropboxes", std::nullopt},
      {"/tarlume-no-such/Google Drive", "Google Drive"},
      {"/tarlume-no-such/Google Drive - x/a", "Google Drive"},
      {"/tarlume-no-such/Google Drive (x)", "Google Drive"},
      {"/tarlume-no-such/Google Drives", std::nullopt},
      {"/tarlume-no-such/GoogleDrive", "Google Drive"},
      {"/tarlume-no-such/GoogleDrive - x", "Google Drive"},
      {"/tarlume-no-such/googledrive (x)", "Google Drive"},
      {"/tarlume-no-such/GoogleDrivex", std::nullopt},
      {"/tarlume-no-such/iCloud Drive", "iCloud Drive"},
      {"/tarlume-no-such/iCloud Drive - x", "iCloud Drive"},
      {"/tarlume-no-such/iCloud Drive (x)", "iCloud Drive"},
      {"/tarlume-no-such/iCloud Drivex", std::nullopt},
      {"/tarlume-no-such/iCloudDrive", "iCloud Drive"},
      {"/tarlume-no-such/ICLOUDDRIVE - x", "iCloud Drive"},
      {"/tarlume-no-such/iclouddrive (x)", "iCloud Drive"},
      {"/tarlume-no-such/iCloudDrive2", std::nullopt},
      {"/tarlume-no-such/Box Sync", "Box"},
      {"/tarlume-no-such/Box Sync - x", "Box"},
      {"/tarlume-no-such/Box Sync (x)", "Box"},
      {"/tarlume-no-such/Box Syncs", std::nullopt},
      {"/tarlume-no-such/Box", std::nullopt},
      // The first component that matches names the program; one warning.
      {"/tarlume-no-such/Dropbox/OneDrive", "Dropbox"},
  };
  for (const auto& c : cases) {
    const LocationCheck check = check_folder_location(c.place, {}, std::nullopt, fixed_space(std::nullopt));
    ASSERT_TRUE(check.allowed) << c.place;
    if (!c.program) {
      EXPECT_TRUE(check.warnings.empty()) << c.place;
      // Without an expected program there is no warning to look at, and the size check below would
      // fail.
      continue;
    }
    ASSERT_EQ(check.warnings.size(), 1u) << c.place;
    EXPECT_EQ(check.warnings[0].kind, LocationWarningKind::CloudDrive) << c.place;
    // The sentence carries the program's own spelling, not the component's: "onedrive" and
    // "OneDrive - Work" both give "OneDrive".
    EXPECT_EQ(check.warnings[0].sentence, drive + *c.program + tail) << c.place;
  }
}

// The mount folders count from the root and by whole components. "/mnt" itself and what lies below
// it match, with or without a trailing slash; "/mntx" and "/run/mediax" do not, nor does a folder
// named mnt further down.
TEST(FolderLocation, WarnsAboutMountFolders) {
  const struct {
    const char* place;
    bool mount;
  } cases[] = {
      {"/run/media/u/STICK/Sync", true}, {"/mnt", true},         {"/mnt/", true},
      {"/media/usb/x", true},            {"/Volumes/Disk", true}, {"/mntx", false},
      {"/mnt2/x", false},                {"/run/mediax", false},  {"/tarlume-no-such/mnt/x", false},
  };
  for (const auto& c : cases) {
    const LocationCheck check = check_folder_location(c.place, {}, std::nullopt, fixed_space(std::nullopt));
    // The other kinds are passed over because a place such as /mnt may exist on the machine
    // running the test and hold entries, which brings a warning of its own. The number of warnings
    // is therefore not fixed here.
    bool warned = false;
    for (const LocationWarning& w : check.warnings) {
      if (w.kind != LocationWarningKind::NetworkOrRemovable) continue;
      warned = true;
      EXPECT_EQ(w.sentence,
                "This looks like a network share or removable drive. If it disconnects, Tarlume will pause safely "
                "rather than deleting files.");
    }
    EXPECT_EQ(warned, c.mount) << c.place;
  }
}

TEST(FolderLocation, CountsTheEntriesAndAsksTheSpaceOfThePlaceAsGiven) {
  ScratchDir dir;
  fs::create_directories(dir / "one");
  // The temporary stream is closed at the end of the statement, so the file is on disk before the
  // check counts it. The hidden name shows that dot files are counted.
  std::ofstream(dir / "one" / ".hidden") << "x";
  fs::create_directories(dir / "three" / "sub");
  std::ofstream(dir / "three" / "a") << "a";
  // The link's target is not there, yet the link is an entry and counts. With the file and the
  // subfolder that makes three.
  fs::create_symlink(dir / "missing", dir / "three" / "dangling");
  const std::string merge = ". Tarlume will merge safely and never delete anything on first sync.";

  fs::path asked;
  LocationCheck one = check_folder_location(dir / "one", {}, std::nullopt, fixed_space(4096, &asked));
  EXPECT_EQ(one.existing_file_count, 1u);
  ASSERT_EQ(one.warnings.size(), 1u);
  // One entry reads "1 item" and three read "3 items"; the singular is a case of its own.
  EXPECT_EQ(one.warnings[0], (LocationWarning{LocationWarningKind::ExistingFiles,
                                              "This folder already contains 1 item" + merge}));
  EXPECT_EQ(one.free_bytes, 4096u);
  EXPECT_EQ(asked, dir / "one");

  const LocationCheck three = check_folder_location(dir / "three", {}, std::nullopt, fixed_space(1));
  EXPECT_EQ(three.existing_file_count, 3u);
  ASSERT_EQ(three.warnings.size(), 1u);
  EXPECT_EQ(three.warnings[0].sentence, "This folder already contains 3 items" + merge);

  // Not made yet: nothing counted, the space asked for the place as typed.
  const fs::path later = dir / "later" / "deeper";
  // The same variable is reused, so the last expectation on it shows that this call asked again,
  // with the new path. An unknown free space leaves the field empty and does not refuse the place.
  const LocationCheck fresh = check_folder_location(later, {}, std::nullopt, fixed_space(std::nullopt, &asked));
  EXPECT_TRUE(fresh.allowed);
  EXPECT_TRUE(fresh.warnings.empty());
  EXPECT_EQ(fresh.existing_file_count, 0u);
  EXPECT_EQ(fresh.free_bytes, std::nullopt);
  EXPECT_EQ(asked, later);

  // The product's space figure: that of the nearest existing parent.
  EXPECT_TRUE(check_folder_location(later, {}, std::nullopt).free_bytes.has_value());
}

TEST(FolderLocation, WarningsComeInTheirOrder) {
  // No folder can be made under a mount folder here, so the order is shown pairwise:
  // cloud before mount on a place not made yet, cloud before existing files on one that is.
  const LocationCheck mount =
      check_folder_location("/mnt/tarlume-no-such/Dropbox/x", {}, std::nullopt, fixed_space(std::nullopt));
  // Exactly two: nothing exists at this place, so no warning about existing files can join them.
  ASSERT_EQ(mount.warnings.size(), 2u);
  EXPECT_EQ(mount.warnings[0].kind, LocationWarningKind::CloudDrive);
  EXPECT_EQ(mount.warnings[1].kind, LocationWarningKind::NetworkOrRemovable);

  ScratchDir dir;
  // The inner Work folder is there to be counted; without an entry in it, the place would give the
  // cloud warning alone.
  fs::create_directories(dir / "Dropbox (Personal)" / "Work");
  const LocationCheck existing =
      check_folder_location(dir / "Dropbox (Personal)", {}, std::nullopt, fixed_space(std::nullopt));
  ASSERT_EQ(existing.warnings.size(), 2u);
  EXPECT_EQ(existing.warnings[0].kind, LocationWarningKind::CloudDrive);
  EXPECT_EQ(existing.warnings[1].kind, LocationWarningKind::ExistingFiles);
}

// Each warning is written as a pair of the kind's word and its sentence, not as an object with
// keys. An absent reason or space figure is written as null, so all five keys are present in both
// texts.
TEST(FolderLocation, WritesThePagesJsonByteForByte) {
  LocationCheck allowed;
  allowed.allowed = true;
  allowed.warnings = {
      {LocationWarningKind::CloudDrive, "c"},
      {LocationWarningKind::NetworkOrRemovable, "n"},
      {LocationWarningKind::ExistingFiles, "This folder already contains 1 item."},
  };
  allowed.existing_file_count = 1;
  // The largest u64, to show that the figure is written with all its digits and not rounded
  // through a double.
  allowed.free_bytes = 18'446'744'073'709'551'615u;
  EXPECT_EQ(json::to_text(allowed),
            R"({"allowed":true,"refusalReason":null,"warnings":[["cloud_drive","c"],["network_or_removable","n"],)"
            R"(["existing_files","This folder already contains 1 item."]],"existingFileCount":1,)"
            R"("freeBytes":18446744073709551615})");

  ScratchDir dir;
  // The label has double quotes in it: they must be escaped in the JSON, while the single quotes
  // that the sentence puts around the label stay as they are.
  const std::vector<FolderRow> rows = {folder("fld-1", "My \"Docs\"", dir.path())};
  const LocationCheck refused = check_folder_location(dir.path(), rows, std::nullopt, fixed_space(5));
  EXPECT_EQ(json::to_text(refused),
            R"({"allowed":false,"refusalReason":"This folder is already synced with 'My \"Docs\"'. )"
            R"(Pick a different folder.","warnings":[],"existingFileCount":0,"freeBytes":null})");
}

// The part of the path that exists is resolved through its links, and the names below it are added
// back as written. For link/new/x that gives the real folder followed by new/x. Where just the
// root exists, the path comes back unchanged.
TEST(CanonicalPathOrSame, ResolvesWhatExistsAndKeepsTheRest) {
  ScratchDir dir;
  fs::create_directories(dir / "real" / "sub");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The expected path is made canonical too, since the scratch folder may itself be reached
  // through a link.
  const fs::path real = fs::canonical(dir / "real");
  EXPECT_EQ(canonical_path_or_same(dir / "link"), real);
  EXPECT_EQ(canonical_path_or_same(dir / "link" / "sub" / ".." / "sub"), real / "sub");
  EXPECT_EQ(canonical_path_or_same(dir / "link" / "new" / "x"), real / "new" / "x");
  EXPECT_EQ(canonical_path_or_same("/tarlume-no-such/a"), fs::path("/tarlume-no-such/a"));
}

}  // namespace
}  // namespace tarlume
