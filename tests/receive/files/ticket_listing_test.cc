// The listing reader and the mappings between server-given paths and local paths.
#include "receive/files/ticket_listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Sizes are unsigned and times signed, both of 64 bits: -1 is a fine time but no size, and
// 9223372036854775808 is one more than a signed 64-bit number can hold. A null time equals a
// missing one, unknown keys are passed over, a repeated key is an error, and the array form gives
// path, size and time by position.
TEST(TicketListingTest, ListingReader) {
  const struct {
    const char* name;
    std::string text;
    bool ok;
    std::vector<Listed> files;
  } cases[] = {
      {"empty", R"({"files": []})", true, {}},
      {"no modified", R"({"files":[{"path":"a.txt","bytes":5}]})", true, {{"a.txt", 5, std::nullopt}}},
      {"null modified, extra keys",
       R"({"n":1,"files":[{"path":"d/b","bytes":0,"modified":null,"mode":7}]})",
       true,
       {{"d/b", 0, std::nullopt}}},
      {"nanoseconds, negative too",
       R"({"files":[{"path":"a","bytes":1,"modified":1700000000123456789},{"path":"b","bytes":2,"modified":-1}]})",
       true,
       {{"a", 1, 1700000000123456789}, {"b", 2, -1}}},
      {"array forms", R"([[["a",3,7],["b",4]]])", true, {{"a", 3, 7}, {"b", 4, std::nullopt}}},
      {"no files", R"({})", false, {}},
      {"fraction", R"({"files":[{"path":"a","bytes":1,"modified":1.5}]})", false, {}},
      {"beyond 64 bits", R"({"files":[{"path":"a","bytes":1,"modified":9223372036854775808}]})", false, {}},
      {"negative size", R"({"files":[{"path":"a","bytes":-1}]})", false, {}},
      {"no path", R"({"files":[{"bytes":1}]})", false, {}},
      {"key twice", R"({"files":[{"path":"a","path":"b","bytes":1}]})", false, {}},
      {"trailing text", R"({"files":[]} x)", false, {}},
  };
  for (const auto& c : cases) {
    Listing listing;
    const Status read = json::read(c.text, listing);
    EXPECT_EQ(read.ok(), c.ok) << c.name;
    // After a failed read nothing is promised about the listing, so its files are compared only on
    // success.
    if (read.ok()) {
      EXPECT_EQ(listing.files, c.files) << c.name;
    }
  }
}

// A path is split at "/" and each piece is judged by itself. Empty pieces, ".", ".." and a NUL
// byte are refused and not repaired, while characters the disk cannot hold are replaced. A piece
// is also refused when it ends in ".tarlume-part", alone or followed by ".resume" or ".seed", with
// or without ".tmp", or when it is the held folder's name.
TEST(TicketListingTest, ListedPathsStayInsideTheBase) {
  const std::string cause = ": not a name inside the folder";
  const std::string long_name(300, 'n');
  const struct {
    std::string path;
    bool accepted;
    // Left empty where the local path equals the listed one. Otherwise it holds the changed form,
    // as when a piece of 300 letters is cut to 100, each piece on its own.
    std::string local = "";  // the path below the base, when not the listed one
  } cases[] = {
      {"docs/a.txt", true},
      // Each piece gets the name this disk can hold, as the fast route names it.
      {"...", true},
      // Dots and white space at a piece's ends stay: a set's hidden files keep their names.
      {".gitignore", true},
      {".config/ app.toml. ", true},
      {"a\\b", true, "a-b"},
      {"C:x", true, "C-x"},
      {"line\nbreak/x\ty.txt", true, "line-break/x-y.txt"},
      {long_name + "/" + long_name, true, std::string(100, 'n') + "/" + std::string(100, 'n')},
      {"a.tarlume-part.txt", true},
      {".a.tarlume-partial", true},
      {"tarlume-part", true},
      {".a.tarlume-part.resume.old", true},
      {"../x", false},
      {"/etc/passwd", false},
      {"a//b", false},
      {"a/./b", false},
      {"a/", false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/..", false},
      {"a\0b"s, false},
      {"docs/x\0"s, false},
      // Names of the part file of "a" and its records: a listed one would overwrite them.
      {".a.tarlume-part", false},
      {"docs/.a.tarlume-part.resume", false},
      {".a.tarlume-part.resume.tmp", false},
      {".a.tarlume-part.seed", false},
      {".a.tarlume-part.seed.tmp", false},
      {"x.tarlume-part/y", false},
      {".tarlume-held/docs/a.txt", false},
  };
  for (const auto& c : cases) {
    // A plain entry goes first, so that a refusal of the second can be seen to cost the first as
    // well.
    const std::vector<Listed> listed = {{"first.txt", 1, 5}, {c.path, 7, std::nullopt}};
    const Result<std::vector<DownloadItem>> items = ticket_check_listed_path(listed, "/dl/Share", "/dl/held", false);
    ASSERT_EQ(items.ok(), c.accepted) << c.path;
    if (c.accepted) {
      // The item keeps the listed path unchanged as its name, and only the target gets the local
      // form: "C:x" stays the name while the file goes to "C-x". A missing time stays missing.
      EXPECT_EQ(*items, (std::vector<DownloadItem>{{5, "first.txt", "/dl/Share/first.txt", 1},
                                                   {std::nullopt, c.path,
                                                    fs::path("/dl/Share") / (c.local.empty() ? c.path : c.local), 7}}));
    } else {
      // One refused entry fails the whole mapping, the fine one before it included.
      EXPECT_EQ(items.error().text(), "the server listed a file as " + c.path + cause);
      // The root text is the bare cause, without the words that name the path.
      EXPECT_EQ(items.error().root_text(), "not a name inside the folder");
    }
  }
}

// Two listed paths that this disk's names make one would be written over each other: the
// listing is refused at the second, and a hidden file beside its plain twin stays apart.
TEST(TicketListingTest, TwoFilesThatGetOneNameHereAreRefused) {
  // The names differ as listed, but the colon of the first becomes a dash, so both would land on
  // "a-b". The error names the second entry, although that one needed no change.
  const std::vector<Listed> clash = {{"a:b", 1, std::nullopt}, {"a-b", 2, std::nullopt}};
  const Result<std::vector<DownloadItem>> refused = ticket_check_listed_path(clash, "/dl/Share", "/dl/held", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "the server listed a file as a-b: another listed file gets the same name here");

  // Trimming the dots at the ends would turn ".a" into "a" and make these two clash as well.
  const std::vector<Listed> twins = {{".a", 1, std::nullopt}, {"a", 2, std::nullopt}};
  const Result<std::vector<DownloadItem>> items = ticket_check_listed_path(twins, "/dl/Share", "/dl/held", false);
  ASSERT_TRUE(items.ok()) << items.error().text();
  EXPECT_EQ((*items)[0].target, fs::path("/dl/Share/.a"));
  EXPECT_EQ((*items)[1].target, fs::path("/dl/Share/a"));
}

// With hold on, an entry whose place is taken goes to the same relative path below the held
// folder, and the others keep their place. With hold off the disk makes no difference to the
// targets.
TEST(TicketListingTest, HoldSendsWhatIsAlreadyThereToTheHeldFolder) {
  test::ScratchDir dir;
  const fs::path base = dir.path() / "Share";
  const fs::path held = base / ".tarlume-held";
  fs::create_directories(base / "docs");
  test::write_text(base / "docs/a.txt", "old");
  // A link to nothing counts as a free place: the look at the disk follows links, so "dangling"
  // keeps its target in the base even with hold on.
  fs::create_symlink(dir.path() / "nowhere", base / "dangling");
  const std::vector<Listed> listed = {
      {"docs/a.txt", 3, std::nullopt}, {"docs/b.txt", 4, std::nullopt}, {"dangling", 1, std::nullopt}};
  const struct {
    bool hold;
    std::vector<fs::path> targets;
  } cases[] = {
      {true, {held / "docs/a.txt", base / "docs/b.txt", base / "dangling"}},
      {false, {base / "docs/a.txt", base / "docs/b.txt", base / "dangling"}},
  };
  for (const auto& c : cases) {
    const Result<std::vector<DownloadItem>> items = ticket_check_listed_path(listed, base, held, c.hold);
    ASSERT_TRUE(items.ok()) << items.error().text();
    std::vector<fs::path> targets;
    for (const DownloadItem& item : *items) targets.push_back(item.target);
    EXPECT_EQ(targets, c.targets) << c.hold;
  }
  // The mapping only works out paths. Whoever writes the files has to create the held folder.
  EXPECT_FALSE(fs::exists(held));
}

// The first part of an item is matched, with case, against the last name of each chosen path, and
// the remaining parts are added to that path. The folders above a choice don't count, so "Other"
// finds nothing.
TEST(TicketListingTest, ChosenPathOfAnItem) {
  // "/" and "/home/u/a/.." offer no usable last name, so not even the item ".." finds them, while
  // the slash after "Trail" does no harm. The byte 0xff is not valid UTF-8: its name is matched in
  // the form with U+FFFD, and the path returned still has the original byte.
  const std::vector<fs::path> chosen = {"/home/u/Photos", "/home/u/notes.txt", "/", "/home/u/a/..", "/other/Photos",
                                        "/home/u/Trail/", "/home/u/bad\xff"};
  const struct {
    std::string item;
    std::optional<fs::path> want;
  } cases[] = {
      // Of the two chosen Photos the first wins.
      {"Photos/2020/a.jpg", "/home/u/Photos/2020/a.jpg"},
      {"notes.txt", "/home/u/notes.txt"},
      {"Photos/", "/home/u/Photos"},
      {"Photos", "/home/u/Photos"},
      {"Trail/x", "/home/u/Trail/x"},
      {"bad\xEF\xBF\xBD/x", "/home/u/bad\xff/x"},
      {"photos/a.jpg", std::nullopt},
      {"Other/a.jpg", std::nullopt},
      {"", std::nullopt},
      {"/Photos", std::nullopt},
      {"..", std::nullopt},
      // Further parts that would leave the chosen path, or cut it short.
      {"Photos/../../etc/passwd", std::nullopt},
      {"Photos/..", std::nullopt},
      {"Photos/./a", std::nullopt},
      {"Photos/a//b", std::nullopt},
      {"Photos/a/", std::nullopt},
      {"Photos//", std::nullopt},
      {"Photos/a\0b"s, std::nullopt},
      {"Photos\0"s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ticket_match_chosen(chosen, c.item), c.want) << c.item;
}

// Each name is resolved as ticket_match_chosen would do it, and the result follows the order of
// the files, not that of the choices. The sizes don't appear in the result.
TEST(TicketListingTest, PickListedKeepsTheOrderAndStopsAtTheFirstMiss) {
  const std::vector<fs::path> chosen = {"/home/u/Photos", "/home/u/notes.txt"};
  const std::vector<std::pair<std::string, uint64_t>> files = {{"notes.txt", 3}, {"Photos/b.jpg", 9}};
  const Result<std::vector<ChosenFile>> picked = ticket_pick_listed(files, chosen);
  ASSERT_TRUE(picked.ok());
  EXPECT_EQ(*picked,
            (std::vector<ChosenFile>{{"notes.txt", "/home/u/notes.txt"}, {"Photos/b.jpg", "/home/u/Photos/b.jpg"}}));

  // Two names are missing, but the error tells only of the first. The file found before it is not
  // returned either.
  const std::vector<std::pair<std::string, uint64_t>> missing = {{"notes.txt", 3}, {"Music/a.mp3", 1}, {"Video/b", 1}};
  const Result<std::vector<ChosenFile>> failed = ticket_pick_listed(missing, chosen);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "cannot find Music/a.mp3 among what was chosen");
}

}  // namespace
}  // namespace tarlume
