#include "engine/disk/part_file.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/files.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

using test::kNobody;
using TempDir = test::ScratchDir;

std::string get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fd_content(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A forked child's report: "" for success, else what went wrong. Used where the check
// needs a process-wide change (limits, user).
std::string in_child(const std::function<std::string()>& body) { return test::run_in_child(body, false); }

bool drop_to_nobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

// ---------------------------------------------------------------------------------------
// Names

TEST(PartFileNamesTest, NamesBesideTheTarget) {
  const struct {
    std::string target;
    std::string part;  // empty: "bad file name " + target
  } cases[] = {
      {"a", "./.a.tarlume-part"},
      {"report.pdf", "./.report.pdf.tarlume-part"},
      {"/srv/in/report.pdf", "/srv/in/.report.pdf.tarlume-part"},
      {"out/", "./.out.tarlume-part"},
      {"dir//x//", "dir/.x.tarlume-part"},
      {"./a", "./.a.tarlume-part"},
      {"/a", "/.a.tarlume-part"},
      // A "." after the first component is skipped, so it is not the last one.
      {"a/./b", "a/.b.tarlume-part"},
      {"a.txt/.", "./.a.txt.tarlume-part"},
      {".hidden", "./..hidden.tarlume-part"},
      {"in/a\xFF" "b", "in/.a\xEF\xBF\xBD" "b.tarlume-part"},
      // Only the new name is text; the folder stays as the caller's bytes.
      {"d\xFE/x", "d\xFE/.x.tarlume-part"},
      {"..", ""},
      {"/", ""},
      {"", ""},
      {".", ""},
      {"./", ""},
      {"/.", ""},
      {"a/..", ""},
      {"//", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("target " + c.target);
    const Result<fs::path> part = part_path_for(c.target);
    if (c.part.empty()) {
      ASSERT_FALSE(part.ok()) << part->native();
      EXPECT_EQ(part.error().text(), "bad file name " + c.target);
      continue;
    }
    ASSERT_TRUE(part.ok()) << part.error().text();
    EXPECT_EQ(part->native(), c.part);
    EXPECT_EQ(resume_path_for(*part).native(), c.part + ".resume");
    EXPECT_EQ(seed_path_for(*part).native(), c.part + ".seed");
  }
}

TEST(PartFileNamesTest, BadNameIsShownAsText) {
  const Result<fs::path> part = part_path_for("x\xFF/..");
  ASSERT_FALSE(part.ok());
  EXPECT_EQ(part.error().text(), "bad file name x\xEF\xBF\xBD/..");
}

TEST(PartFileNamesTest, ANulAnywhereInTheTargetIsABadName) {
  // Cut at the NUL, the part path of "home/bashrc\0x" would be "home/.bashrc".
  for (const std::string& target : {std::string("home/bashrc\0x", 13), std::string("ho\0me/bashrc", 13)}) {
    const Result<fs::path> part = part_path_for(target);
    ASSERT_FALSE(part.ok()) << part->native();
    EXPECT_EQ(part.error().text(), "bad file name " + target);
  }
}

TEST(PartFileNamesTest, SuffixesAreAppendedNotSwapped) {
  const fs::path part = ".a.txt.tarlume-part";
  EXPECT_EQ(resume_path_for(part).native(), ".a.txt.tarlume-part.resume");
  EXPECT_EQ(seed_path_for(part).native(), ".a.txt.tarlume-part.seed");
}

TEST(PathTailTest, ParentsOfSpecialComponents) {
  const struct {
    std::string path;
    std::optional<std::string> name;
    std::optional<std::string> parent;
  } cases[] = {
      {"a", "a", ""},         {"a/b/", "b", "a"},     {"/a", "a", "/"},
      {"..", std::nullopt, ""}, {"a/..", std::nullopt, "a"}, {".", std::nullopt, ""},
      {"/", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("path " + c.path);
    const PathTail tail = path_tail(c.path);
    EXPECT_EQ(tail.name ? std::optional<std::string>(*tail.name) : std::nullopt, c.name);
    EXPECT_EQ(tail.parent ? std::optional<std::string>(*tail.parent) : std::nullopt, c.parent);
  }
}

// ---------------------------------------------------------------------------------------
// Fresh files and side files

TEST(CreateFreshFileTest, ReplacesWhatIsThere) {
  TempDir dir;
  const fs::path target = dir / "target";
  test::write_text(target, "precious");
  const fs::path file = dir / "file";
  const fs::path link = dir / "link";
  test::write_text(file, "old content");
  fs::create_symlink(target, link);

  for (const fs::path& path : {file, link, dir / "missing"}) {
    SCOPED_TRACE(path.native());
    const Result<UniqueFd> fd = create_fresh_file(path);
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    struct stat st {};
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_FALSE(fs::is_symlink(path));
  }
  // The link was removed, never written through.
  EXPECT_EQ(get(target), "precious");
}

TEST(CreateFreshFileTest, FolderInTheWayFailsAndStays) {
  TempDir dir;
  const fs::path folder = dir / "folder";
  fs::create_directory(folder);
  test::write_text(folder / "inside", "kept");
  const Result<UniqueFd> fd = create_fresh_file(folder);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().os_code(), EEXIST);
  EXPECT_EQ(get(folder / "inside"), "kept");
}

TEST(PartSideFileOpenTest, ReadsOwnPlainFilesWhole) {
  TempDir dir;
  std::string big(100000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  for (const std::string& content : {std::string(), std::string("{\"v\":1}"), big}) {
    const fs::path path = dir / "state";
    test::write_text(path, content);
    const Result<std::string> got = part_side_file_open(path, STATE_FILE_MAX_BYTES);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, content);
  }
}

TEST(PartSideFileOpenTest, RefusesAFileAboveItsBoundBeforeReadingIt) {
  TempDir dir;
  const fs::path path = dir / "state";
  // Sparse: nothing on disk, but a reader that sized its buffer from it would ask for
  // 64 GiB and abort.
  {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), off_t{64} << 30), 0);
  }
  EXPECT_EQ(test::run_in_child(
                [&]() -> std::string {
                  const Result<std::string> got = part_side_file_open(path, STATE_FILE_MAX_BYTES);
                  if (got.ok()) return "read " + std::to_string(got->size()) + " bytes";
                  return got.error().text();
                },
                false),
            "refusing to read a state file of more than 67108864 bytes");
  const struct {
    std::string content;
    uint64_t bound;
    bool read;
  } cases[] = {{"0123456789", 10, true}, {"0123456789", 9, false}, {"", 0, true}, {"x", 0, false}};
  for (const auto& c : cases) {
    test::write_text(path, c.content);
    const Result<std::vector<uint8_t>> got = part_side_file_bytes(path, c.bound);
    ASSERT_EQ(got.ok(), c.read) << c.content.size() << " bytes, bound " << c.bound;
    if (got.ok()) {
      EXPECT_EQ(std::string(got->begin(), got->end()), c.content);
    } else {
      EXPECT_EQ(got.error().text(), "refusing to read a state file of more than " + std::to_string(c.bound) + " bytes");
    }
  }
}

TEST(PartSideFileOpenTest, RefusesLinksFoldersAndStrangers) {
  TempDir dir;
  const fs::path real = dir / "real";
  test::write_text(real, "valid");
  fs::create_symlink(real, dir / "symlink");
  test::write_text(dir / "linked", "valid");
  fs::create_hard_link(dir / "linked", dir / "linked-too");
  fs::create_directory(dir / "folder");

  const std::string refusal = "refusing to read a linked or foreign part file";
  const struct {
    std::string name;
    int os_code;       // expected errno, or 0 for the refusal
  } cases[] = {
      {"symlink", ELOOP},
      {"linked", 0},
      {"folder", EISDIR},
      {"missing", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> got = part_side_file_open(dir / c.name, STATE_FILE_MAX_BYTES);
    ASSERT_FALSE(got.ok());
    if (c.os_code == 0) {
      EXPECT_EQ(got.error().text(), refusal);
    } else {
      EXPECT_EQ(got.error().os_code(), c.os_code) << got.error().text();
    }
  }
  EXPECT_EQ(get(real), "valid");
}

TEST(PartSideFileOpenTest, RefusesAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  TempDir dir;
  const fs::path path = dir / "state";
  test::write_text(path, "valid");
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  const Result<std::string> got = part_side_file_open(path, STATE_FILE_MAX_BYTES);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "refusing to read a linked or foreign part file");
}

TEST(PartSideFileOpenTest, UnprivilegedReaderRefusesRootsWritableFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path path = dir / "state";
  test::write_text(path, "valid");
  // Writable by everyone, so only the owner check stands in the way.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(in_child([&]() -> std::string {
              if (!drop_to_nobody()) return "cannot drop privileges";
              const Result<std::string> got = part_side_file_open(path, STATE_FILE_MAX_BYTES);
              if (got.ok()) return "read another user's file";
              return got.error().text() == "refusing to read a linked or foreign part file" ? ""
                                                                                            : got.error().text();
            }),
            "");
}

// ---------------------------------------------------------------------------------------
// Part files

TEST(PartFileOpenExistingTest, ResumesOnlyOwnPlainFiles) {
  const bool root = ::geteuid() == 0;
  enum class Setup { Plain, Missing, Symlink, HardLinked, Foreign };
  const struct {
    const char* name;
    Setup setup;
    bool try_resume;
    bool resumed;
  } cases[] = {
      {"plain, resuming", Setup::Plain, true, true},
      {"plain, not resuming", Setup::Plain, false, false},
      {"missing", Setup::Missing, true, false},
      {"symlink", Setup::Symlink, true, false},
      {"hard-linked", Setup::HardLinked, true, false},
      {"foreign", Setup::Foreign, true, false},
  };
  for (const auto& c : cases) {
    for (const PartLock lock : {PartLock::kNone, PartLock::kExclusive}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(lock == PartLock::kExclusive ? "locked" : "unlocked");
      if (c.setup == Setup::Foreign && !root) continue;
      TempDir dir;
      const fs::path part = dir / ".f.tarlume-part";
      const fs::path other = dir / "other";
      test::write_text(other, "someone's data");
      switch (c.setup) {
        case Setup::Plain: test::write_text(part, "held bytes"); break;
        case Setup::Missing: break;
        case Setup::Symlink: fs::create_symlink(other, part); break;
        case Setup::HardLinked: fs::create_hard_link(other, part); break;
        case Setup::Foreign:
          test::write_text(part, "held bytes");
          ASSERT_EQ(::chown(part.c_str(), kNobody, kNobody), 0);
          break;
      }
      if (c.setup == Setup::Plain) ::chmod(part.c_str(), 0644);
      const Result<OpenPartFile> opened = part_file_open_existing(part, c.try_resume, lock);
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      EXPECT_EQ(opened->resumed, c.resumed);
      EXPECT_EQ(fd_content(opened->file.get()), c.resumed ? "held bytes" : "");
      EXPECT_EQ(get(other), "someone's data");
      struct stat st {};
      ASSERT_EQ(::lstat(part.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(st.st_uid, ::geteuid());
      if (!c.resumed) {
        EXPECT_EQ(st.st_mode & 07777, 0600u);
      }
    }
  }
}

// A locked part file refuses every other open that asks for the lock, this process's
// own included, and the refused open changes nothing in it; the lock goes with the
// descriptor.
TEST(PartFileOpenExistingTest, ALockedPartFileRefusesASecondLockedOpen) {
  TempDir dir;
  const fs::path part = dir / ".f.tarlume-part";
  test::write_text(part, "held bytes");
  ::chmod(part.c_str(), 0600);
  Result<OpenPartFile> first = part_file_open_existing(part, true, PartLock::kExclusive);
  ASSERT_TRUE(first.ok()) << first.error().text();
  for (const bool try_resume : {true, false}) {
    const Result<OpenPartFile> second = part_file_open_existing(part, try_resume, PartLock::kExclusive);
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().holds<PartInUse>());
    EXPECT_EQ(second.error().text(), part.string() + " is being received by another transfer");
    EXPECT_EQ(get(part), "held bytes");
  }
  EXPECT_TRUE(part_file_open_existing(part, true).ok()) << "an open without the lock is not refused";
  first->file.reset();
  const Result<OpenPartFile> after = part_file_open_existing(part, true, PartLock::kExclusive);
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_TRUE(after->resumed);
}

TEST(PartFileOpenExistingTest, FailsWhenNoFreshFileCanBeMade) {
  TempDir dir;
  const Result<OpenPartFile> opened = part_file_open_existing(dir / "no-such-folder" / "p", true);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().os_code(), ENOENT);
}

TEST(SeedFileRemoveTest, RemovesThePlanAndIgnoresTheRest) {
  TempDir dir;
  const fs::path part = dir / ".f.tarlume-part";
  test::write_text(part, "bytes");
  test::write_text(seed_path_for(part), "plan");
  seed_file_remove(part);
  EXPECT_FALSE(fs::exists(seed_path_for(part)));
  EXPECT_TRUE(fs::exists(part));
  seed_file_remove(part);  // already gone
  fs::create_directory(seed_path_for(part));
  seed_file_remove(part);  // a folder is not a plan; left alone, quietly
  EXPECT_TRUE(fs::is_directory(seed_path_for(part)));
}

// ---------------------------------------------------------------------------------------
// Atomic state files

TEST(SaveFileStateTest, ReplacesWithoutLeavingTemporaries) {
  TempDir dir;
  const fs::path path = dir / "state";
  ASSERT_TRUE(save_file(path, std::string_view("first")).ok());
  ASSERT_TRUE(save_file(path, std::string_view("second, longer")).ok());
  EXPECT_EQ(get(path), "second, longer");
  EXPECT_FALSE(fs::exists(dir / "state.tmp"));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(SaveFileStateTest, FailedCreationKeepsThePreviousFile) {
  TempDir dir;
  const fs::path path = dir / "state";
  ASSERT_TRUE(save_file(path, std::string_view("good")).ok());
  fs::create_directory(dir / "state.tmp");
  const Status s = save_file(path, std::string_view("never"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().os_code(), EEXIST);
  EXPECT_EQ(get(path), "good");
  fs::remove(dir / "state.tmp");
  ASSERT_TRUE(save_file(path, std::string_view("next")).ok());
  EXPECT_EQ(get(path), "next");
}

TEST(SaveFileStateTest, FailedWriteKeepsThePreviousFileAndRemovesItsTemporary) {
  TempDir dir;
  const fs::path path = dir / "state";
  ASSERT_TRUE(save_file(path, std::string_view("good")).ok());
  // A file-size limit makes the write itself fail part-way, as a full disk would.
  EXPECT_EQ(in_child([&]() -> std::string {
              ::signal(SIGXFSZ, SIG_IGN);
              const struct rlimit limit = {4, 4};
              if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
              const Status s = save_file(path, std::string_view("far too long for the limit"));
              if (s.ok()) return "write succeeded beyond the limit";
              if (s.error().os_code() != EFBIG) return s.error().text();
              return "";
            }),
            "");
  EXPECT_EQ(get(path), "good");
  EXPECT_FALSE(fs::exists(dir / "state.tmp"));
  ASSERT_TRUE(save_file(path, std::string_view("replaced")).ok());
  EXPECT_EQ(get(path), "replaced");
  EXPECT_FALSE(fs::exists(dir / "state.tmp"));
}

// Files that several processes rewrite: each call's temporary file is its own, and a
// failed write takes it away again.
TEST(SaveFileConcurrentTest, FailedWriteRemovesItsTemporaryAndKeepsThePreviousFile) {
  TempDir dir;
  const fs::path path = dir / "state";
  ASSERT_TRUE(save_file(path, "good", {.concurrent = true}).ok());
  EXPECT_EQ(in_child([&]() -> std::string {
              ::signal(SIGXFSZ, SIG_IGN);
              const struct rlimit limit = {4, 4};
              if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
              const Status s = save_file(path, "far too long for the limit", {.concurrent = true});
              if (s.ok()) return "write succeeded beyond the limit";
              if (s.error().os_code() != EFBIG) return s.error().text();
              if (s.error().text().rfind("writing " + path.string() + ".tmp.", 0) != 0) return s.error().text();
              return "";
            }),
            "");
  EXPECT_EQ(get(path), "good");
  ASSERT_TRUE(save_file(path, "replaced", {.concurrent = true}).ok());
  EXPECT_EQ(get(path), "replaced");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(SaveFileStateTest, MissingFolderFails) {
  TempDir dir;
  const Status s = save_file(dir / "gone" / "state", std::string_view("x"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().os_code(), ENOENT);
}

// ---------------------------------------------------------------------------------------
// Stamps

TEST(MtimeToStampTest, NanosecondsSinceTheEpoch) {
  const struct {
    int64_t sec;
    long nsec;
    std::optional<uint64_t> stamp;
  } cases[] = {
      {1, 500'000'000, 1'500'000'000},
      {0, 0, 0},
      {1'700'000'000, 123'456'789, 1'700'000'000'123'456'789},
      {-1, 999'999'999, std::nullopt},
      {18'446'744'073, 709'551'615, UINT64_MAX},
      {18'446'744'073, 709'551'616, std::nullopt},
      {18'446'744'074, 0, std::nullopt},
      {INT64_MAX, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sec) + "." + std::to_string(c.nsec));
    struct timespec t {};
    t.tv_sec = c.sec;
    t.tv_nsec = c.nsec;
    EXPECT_EQ(mtime_to_stamp(Result<struct timespec>(t)), c.stamp);
    struct statx_timestamp x {};
    x.tv_sec = c.sec;
    x.tv_nsec = static_cast<uint32_t>(c.nsec);
    EXPECT_EQ(mtime_to_stamp(x), c.stamp);
  }
  EXPECT_EQ(mtime_to_stamp(Result<struct timespec>(Error::os(ENOENT))), std::nullopt);
}

TEST(MtimeToStampTest, StampOfARealFile) {
  TempDir dir;
  const fs::path path = dir / "f";
  test::write_text(path, "x");
  const struct {
    int64_t sec;
    long nsec;
    std::optional<uint64_t> stamp;
  } cases[] = {{1, 500'000'000, 1'500'000'000}, {-5, 0, std::nullopt}};
  for (const auto& c : cases) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {c.sec, c.nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct statx sx {};
    ASSERT_EQ(::statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME, &sx), 0);
    EXPECT_EQ(mtime_to_stamp(sx.stx_mtime), c.stamp);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(mtime_to_stamp(Result<struct timespec>(st.st_mtim)), c.stamp);
  }
}

}  // namespace
}  // namespace tarlume
