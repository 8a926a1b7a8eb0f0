/*
 * Takes checksums of real files in scratch folders and tells a fresh read from a remembered answer
 * by counting progress calls, where none means the file was not read. A sum is kept in memory and,
 * given a config folder, in checksums.json, with a chunk list under `lists` for large files; the
 * tests read those files back on their own. A remembered sum holds only while the file's stamp
 * stays the same, change time included, so the helpers here move the times on purpose. Later tests
 * start from a hand-written checksums.json.
 */
#include "desktop/store/checksums.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.h"
#include "desktop/worker/chunk_cache.h"
#include "engine/delta/basis_hash.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/stderr_capture.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::MiB;

// Hooks that count their calls and answer `go_on`.
struct CountingHooks {
  explicit CountingHooks(bool go_on = true) {
    // The callback keeps `this`, so a copied CountingHooks would count into the one it was copied
    // from; each test leaves its own in place. Returning false asks the reader to stop.
    hooks.progress = [this, go_on](uint64_t, uint64_t) {
      ++calls;
      return go_on;
    };
  }
  int calls = 0;
  ChecksumHooks hooks;
};

// UTIME_OMIT leaves the access time alone. The kernel moves the change time to now whatever time
// is asked for. A failed ASSERT ends only this helper, not the test that called it.
void set_modified(const fs::path& path, time_t seconds, long nanos = 0) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Changes a byte of `path` in place, keeping its size and its modification time, as
// `cp -p` or `touch -r` leave it. The change time is first made to move on from
// `since`: it is kept at the kernel's tick, and a change within one tick would not
// show in it.
void change_keeping_time(const fs::path& path, const ChecksumStamp& since) {
  // Even a chmod to the mode the file already has brings its change time to now, so this spins
  // until the clock's next tick shows. The bound keeps a clock that never moves from hanging the
  // test.
  for (int i = 0; i < 10'000'000 && read_checksum_stamp(path)->changed_ns == since.changed_ns; ++i) {
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const char x = 'x';
  // Written over the first byte, so the size stays. The content changes only if the file does not
  // already begin with x.
  ASSERT_EQ(::pwrite(fd, &x, 1, 0), 1);
  ::close(fd);
  // The write moved the modification time, so it is put back from its two parts:
  // 1'700'000'000'123'456'789 ns is 1'700'000'000 s and 123'456'789 ns.
  const auto ns = static_cast<long>(since.stamp.modified_ns % 1'000'000'000);
  set_modified(path, static_cast<time_t>(since.stamp.modified_ns / 1'000'000'000), ns);
}

std::vector<Known> saved_list(const fs::path& config) { return load_checksums(config).value_or(std::vector<Known>{}); }

// Counts instead of stopping at the first match, so that a second entry for the same path shows.
size_t entries_for(const std::vector<Known>& list, const fs::path& path) {
  size_t n = 0;
  for (const Known& k : list) n += k.path == path ? 1 : 0;
  return n;
}

// Little-endian: the loop goes from the last byte down to the first, so bytes 01 02 and six zeros
// give 0x0201, which is 513. The cast keeps a char above 0x7f from spreading its sign over the
// higher bits. The caller makes sure that eight bytes are there from `at` on.
uint64_t le64(const std::string& bytes, size_t at) {
  uint64_t v = 0;
  for (size_t i = 8; i-- > 0;) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

TEST(ChecksumLocalFileTest, GivesB3sumsDigestAndAChunkListFromEightMiBOn) {
  const struct {
    uint64_t size;
    bool list;
  } cases[] = {{kChunkListMinBytes - 1, false}, {kChunkListMinBytes, true}, {100 * MiB, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    test::ScratchDir dir;
    const fs::path config = dir / "config";
    const fs::path file = dir / "f.bin";
    ASSERT_TRUE(test::write_random_file(file, c.size, c.size));
    ChecksumCache cache(config);
    CountingHooks counted;
    const std::optional<std::string> sum = checksum_local_file(cache, file, counted.hooks);
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(sum, test::b3sum_file(file));
    EXPECT_GT(counted.calls, 0);

    const fs::path cached = chunk_list_path(config / "lists", file);
    EXPECT_EQ(fs::exists(cached), c.list);
    if (!c.list) continue;
    const FileStamp stamp = *read_modified_ns(file);
    const std::string bytes = test::read_text(cached).value_or("");
    // Two eight-byte numbers and a four-byte tag, 20 bytes in all, are read below; the check keeps
    // those reads inside the text.
    ASSERT_GE(bytes.size(), 20u);
    EXPECT_EQ(le64(bytes, 0), stamp.size);
    EXPECT_EQ(le64(bytes, 8), stamp.modified_ns);
    EXPECT_EQ(bytes.substr(16, 4), "ZKD1");
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // The saved list must equal the one a separate pass over the file makes, and the loader must
    // accept it for the stamp the file has now.
    Result<FileChunks> fresh = file_chunks_hash(fd.get(), chunk_size_for_file(c.size), {});
    ASSERT_TRUE(fresh.ok()) << fresh.error().text();
    EXPECT_EQ(load_chunk_list(config / "lists", file, stamp), fresh->list);
  }
}

// Read once while unchanged; a change of time, or of content at the same size and
// time, is read again, and the path keeps one entry.
TEST(ChecksumLocalFileTest, AnUnchangedFileIsReadOnceAndAChangedOneAgain) {
  for (const uint64_t size : {MiB, kChunkListMinBytes + MiB}) {
    SCOPED_TRACE(size);
    test::ScratchDir dir;
    const fs::path config = dir / "config";
    const fs::path file = dir / "f.bin";
    ASSERT_TRUE(test::write_random_file(file, size, 3));
    ChecksumCache cache(config);
    const std::optional<std::string> first = checksum_local_file(cache, file, {});
    ASSERT_TRUE(first.has_value());

    // As an fs::path the doubled slash already compares equal, but the `.` is an element of its
    // own, so the second spelling is found only if the cache looks past it.
    const struct {
      const char* what;
      fs::path path;
    } hits[] = {{"the same path", file}, {"a doubled separator", dir.path().string() + "//./f.bin"}};
    for (const auto& hit : hits) {
      CountingHooks counted;
      EXPECT_EQ(checksum_local_file(cache, hit.path, counted.hooks), first) << hit.what;
      EXPECT_EQ(counted.calls, 0) << hit.what;
    }

    // Only the times change, so the sum must come out the same; the progress calls show that it
    // was worked out again.
    set_modified(file, 1'700'000'000);
    CountingHooks touched;
    EXPECT_EQ(checksum_local_file(cache, file, touched.hooks), first);
    EXPECT_GT(touched.calls, 0);
    EXPECT_EQ(entries_for(saved_list(config), file), 1u);

    // Size and modification time stay as they were, which the next check confirms for the time, so
    // the change time is what gives the new content away.
    change_keeping_time(file, *read_checksum_stamp(file));
    ASSERT_EQ(read_modified_ns(file)->modified_ns, 1'700'000'000'000'000'000u);
    CountingHooks changed;
    const std::optional<std::string> again = checksum_local_file(cache, file, changed.hooks);
    EXPECT_GT(changed.calls, 0);
    EXPECT_NE(again, first);
    EXPECT_EQ(again, test::b3sum_file(file));
    EXPECT_EQ(entries_for(saved_list(config), file), 1u);
  }
}

TEST(ChecksumLocalFileTest, StoppedOrUnstampedGivesNothingAndWritesNothing) {
  test::ScratchDir dir;
  ASSERT_TRUE(test::write_random_file(dir / "small", MiB, 1));
  ASSERT_TRUE(test::write_random_file(dir / "big", kChunkListMinBytes, 2));
  test::write_text(dir / "old", "dated 1969");
  // Five seconds before 1970. Such a file gives no checksum and is not read at all, the same as a
  // folder or a missing file.
  set_modified(dir / "old", -5);
  fs::create_directory(dir / "folder");
  const struct {
    const char* name;
    bool go_on;
  } cases[] = {{"small", false}, {"big", false}, {"old", true}, {"folder", true}, {"missing", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path config = dir / "config";
    ChecksumCache cache(config);
    CountingHooks counted(c.go_on);
    test::StderrCapture err;
    EXPECT_EQ(checksum_local_file(cache, dir / c.name, counted.hooks), std::nullopt);
    EXPECT_EQ(err.text(), "");
    // Stopped at the first piece, or never started.
    EXPECT_EQ(counted.calls, c.go_on ? 0 : 1);
    // The cases share one config path, so a folder left by one of them would fail the later ones
    // too.
    EXPECT_FALSE(fs::exists(config));
  }
}

// A file changed while it is read still gets its checksum, but neither the checksum
// nor its list is kept.
TEST(ChecksumLocalFileTest, AFileChangedWhileReadIsNotRemembered) {
  for (const uint64_t size : {2 * MiB, kChunkListMinBytes}) {
    SCOPED_TRACE(size);
    test::ScratchDir dir;
    const fs::path config = dir / "config";
    const fs::path file = dir / "f.bin";
    ASSERT_TRUE(test::write_random_file(file, size, 8));
    ChecksumCache cache(config);
    ChecksumHooks touching;
    // The time moves while the content stays, so the sum can still be held against b3sum although
    // the stamp from before the reading no longer fits.
    touching.progress = [&](uint64_t, uint64_t total) {
      EXPECT_EQ(total, size);
      set_modified(file, 1'600'000'000);
      return true;
    };
    EXPECT_EQ(checksum_local_file(cache, file, touching), test::b3sum_file(file));
    EXPECT_FALSE(fs::exists(config / "checksums.json"));
    EXPECT_FALSE(fs::exists(chunk_list_path(config / "lists", file)));
    // These hooks leave the file alone. A progress call here shows that memory did not keep the
    // first sum either.
    CountingHooks counted;
    EXPECT_TRUE(checksum_local_file(cache, file, counted.hooks).has_value());
    EXPECT_GT(counted.calls, 0);
  }
}

TEST(ChecksumLocalFileTest, WithoutAFolderChecksumsLiveInMemoryOnly) {
  test::ScratchDir dir;
  const fs::path file = dir / "f.bin";
  ASSERT_TRUE(test::write_random_file(file, kChunkListMinBytes, 5));
  ChecksumCache cache(std::nullopt);
  const std::optional<std::string> sum = checksum_local_file(cache, file, {});
  EXPECT_EQ(sum, test::b3sum_file(file));
  CountingHooks counted;
  EXPECT_EQ(checksum_local_file(cache, file, counted.hooks), sum);
  EXPECT_EQ(counted.calls, 0);
  // Nothing beside the file: no list, no checksums.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // Another process (another cache) knows nothing of it.
  ChecksumCache fresh(std::nullopt);
  CountingHooks again;
  EXPECT_EQ(checksum_local_file(fresh, file, again.hooks), sum);
  EXPECT_GT(again.calls, 0);
}

TEST(ChecksumLocalFileTest, SeveralThreadsAtOnceEachLeaveTheirEntry) {
  test::ScratchDir dir;
  const fs::path config = dir / "config";
  ChecksumCache cache(config);
  std::vector<fs::path> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back(dir / ("f" + std::to_string(i)));
    ASSERT_TRUE(test::write_random_file(files.back(), i % 2 == 0 ? MiB : kChunkListMinBytes, 10 + i));
  }
  // Sized before any thread starts: each thread writes only its own slot, so no lock is needed as
  // long as the vector does not grow.
  std::vector<std::optional<std::string>> sums(files.size());
  {
    // The sums and the saved list are read only after this block. Nothing here joins by hand; the
    // test counts on the handles' end to wait for the threads.
    std::vector<Thread<void>> threads;
    for (size_t i = 0; i < files.size(); ++i) {
      Result<Thread<void>> t = spawn_thread("test-sum", [&, i] { sums[i] = checksum_local_file(cache, files[i], {}); });
      ASSERT_TRUE(t.ok());
      threads.push_back(std::move(t).value());
    }
  }
  const std::vector<Known> saved = saved_list(config);
  // A save that wrote back an older list would lose another thread's entry, and the count would
  // fall short of four.
  EXPECT_EQ(saved.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(sums[i], test::b3sum_file(files[i]));
    EXPECT_EQ(entries_for(saved, files[i]), 1u);
  }
}

// The saved text, key for key.
TEST(ChecksumsFileTest, IsAPrettyArrayOfEntries) {
  test::ScratchDir dir;
  const fs::path config = dir / "config";
  const fs::path file = dir / "f";
  test::write_text(file, "12345");
  set_modified(file, 1'700'000'000, 123'456'789);
  ChecksumCache cache(config);
  const std::optional<std::string> sum = checksum_local_file(cache, file, {});
  ASSERT_TRUE(sum.has_value());
  // The test cannot choose the change time or the inode, so it reads them from the file for the
  // expected text. Nothing may touch the file between the checksum and this line.
  const ChecksumStamp now = *read_checksum_stamp(file);
  EXPECT_EQ(test::read_text(config / "checksums.json").value_or(""),
            "[\n  {\n    \"path\": \"" + file.string() +
                "\",\n    \"stamp\": {\n      \"size\": 5,\n      \"modifiedNs\": 1700000000123456789\n    },\n"
                "    \"blake3\": \"" + *sum + "\",\n    \"changedNs\": " + std::to_string(now.changed_ns) +
                ",\n    \"inode\": " + std::to_string(now.inode) + "\n  }\n]");
}

TEST(ChecksumsFileTest, ReadsBothRecordFormsAndRefusesAnyFault) {
  const std::string hex(64, 'a');
  // No `entries` means the text is refused as a whole, while an empty list is a good result with 0
  // entries. Object keys may come in any order, with unknown ones skipped; arrays go by position,
  // and the last two places, change time and inode, may be left out.
  const struct {
    const char* what;
    std::string text;
    std::optional<size_t> entries;
  } cases[] = {
      {"objects", "[{\"path\":\"/a\",\"stamp\":{\"size\":1,\"modifiedNs\":2},\"blake3\":\"" + hex +
                      "\",\"changedNs\":3,\"inode\":4}]", 1},
      {"arrays", " [[\"/a\",[1,2],\"" + hex + "\"],[\"/b\",[1,2],\"" + hex + "\",3,4]] \n", 2},
      {"unknown keys, no change time", "[{\"x\":[1],\"blake3\":\"" + hex +
                                           "\",\"stamp\":{\"modifiedNs\":2,\"size\":1,\"y\":0},\"path\":\"/a\"}]", 1},
      {"empty", "[]", 0},
      {"a missing key", "[{\"path\":\"/a\",\"stamp\":{\"size\":1},\"blake3\":\"" + hex + "\"}]", std::nullopt},
      {"a short array", "[[\"/a\",[1,2]]]", std::nullopt},
      {"a text after it", "[] x", std::nullopt},
      {"not an array", "{}", std::nullopt},
      {"cut short", "[{\"path\":", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    test::write_text(dir / "checksums.json", c.text);
    const std::optional<std::vector<Known>> read = load_checksums(dir.path());
    ASSERT_EQ(read.has_value(), c.entries.has_value());
    if (read) {
      EXPECT_EQ(read->size(), *c.entries);
    }
  }
  test::ScratchDir dir;
  EXPECT_EQ(load_checksums(dir.path()), std::nullopt);
  EXPECT_EQ(load_checksums(std::nullopt), std::nullopt);
  // The reader names the record it expected (the loader drops the text).
  std::vector<Known> list;
  EXPECT_NE(json::read("[1]", list).error().text().find("struct Known"), std::string::npos);
  EXPECT_NE(json::read("[[\"/a\",1,\"x\"]]", list).error().text().find("struct Stamp"), std::string::npos);
}

// An entry of an older file (no change time, no inode) is read again once.
TEST(ChecksumsFileTest, AnEntryWithoutChangeTimeIsHashedAgainOnce) {
  test::ScratchDir dir;
  const fs::path file = dir / "f";
  test::write_text(file, "content");
  const FileStamp stamp = *read_modified_ns(file);
  test::write_text(dir / "checksums.json", "[{\"path\":\"" + file.string() + "\",\"stamp\":{\"size\":" +
                                               std::to_string(stamp.size) + ",\"modifiedNs\":" +
                                               std::to_string(stamp.modified_ns) + "},\"blake3\":\"" +
                                               std::string(64, '0') + "\"}]");
  ChecksumCache cache(dir.path());
  CountingHooks first;
  const std::optional<std::string> sum = checksum_local_file(cache, file, first.hooks);
  // Size and modification time fit the file, so it is the lacking change time that forces the
  // read. An answer taken from the entry would be its filler digest and fail here.
  EXPECT_EQ(sum, test::b3sum_file(file));
  EXPECT_GT(first.calls, 0);
  CountingHooks second;
  EXPECT_EQ(checksum_local_file(cache, file, second.hooks), sum);
  EXPECT_EQ(second.calls, 0);
}

TEST(ChecksumsFileTest, ADamagedFileReadsAsEmptyAndIsSetAsideByTheNextSave) {
  test::ScratchDir dir;
  const fs::path config = dir / "config";
  fs::create_directory(config);
  test::write_text(config / "checksums.json", "[{damaged");
  const fs::path file = dir / "f";
  test::write_text(file, "content");
  ChecksumCache cache(config);
  ASSERT_TRUE(checksum_local_file(cache, file, {}).has_value());
  // Nothing of the damaged text could be merged, so the new list holds this one file.
  const std::vector<Known> saved = saved_list(config);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].path, file);
  EXPECT_EQ(test::read_text(config / "checksums.json.unreadable"), "[{damaged");
}

TEST(ChecksumsFileTest, KeepsTheNewestThousandEntriesOnePerPath) {
  test::ScratchDir dir;
  const fs::path config = dir / "config";
  const fs::path kept = dir / "kept";
  const fs::path added = dir / "added";
  test::write_text(kept, "kept");
  test::write_text(added, "added");
  std::vector<Known> list;
  for (size_t i = 0; i < kChecksumsKept; ++i) {
    // A full list, oldest first. Entry 500 has the path of `kept`, but its stamp says 1 byte where
    // the file has 4, so it cannot serve as an answer.
    list.push_back(Known{i == 500 ? kept : fs::path("/nowhere/" + std::to_string(i)), FileStamp{1, 2},
                         std::string(64, 'a'), 3, 4});
  }
  std::string text;
  ASSERT_TRUE(json::append_text(text, list).ok());
  fs::create_directory(config);
  test::write_text(config / "checksums.json", text);

  ChecksumCache cache(config);
  ASSERT_TRUE(checksum_local_file(cache, kept, {}).has_value());
  std::vector<Known> saved = saved_list(config);
  // The entry for `kept` went from place 500 to the end: one out, one in, so the list is still
  // full and `/nowhere/0` stays.
  ASSERT_EQ(saved.size(), kChecksumsKept);
  EXPECT_EQ(saved.front().path, "/nowhere/0");
  EXPECT_EQ(saved.back().path, kept);
  EXPECT_EQ(entries_for(saved, kept), 1u);

  ASSERT_TRUE(checksum_local_file(cache, added, {}).has_value());
  saved = saved_list(config);
  // A new path makes one too many, so the oldest, `/nowhere/0`, goes and `/nowhere/1` is first.
  ASSERT_EQ(saved.size(), kChecksumsKept);
  EXPECT_EQ(saved.front().path, "/nowhere/1");
  EXPECT_EQ(saved[saved.size() - 2].path, kept);
  EXPECT_EQ(saved.back().path, added);
}

// A path that is not UTF-8 cannot be written: every save fails until it ages out, and
// the file keeps its last good contents; memory keeps the entry all the same.
TEST(ChecksumsFileTest, APathThatIsNotUtf8FailsEachSaveAndTheFileStays) {
  test::ScratchDir dir;
  const fs::path config = dir / "config";
  const fs::path good = dir / "good";
  const fs::path bad = dir / "bad\xff";
  const fs::path later = dir / "later";
  for (const fs::path& p : {good, bad, later}) test::write_text(p, p.filename().string());
  ChecksumCache cache(config);
  ASSERT_TRUE(checksum_local_file(cache, good, {}).has_value());
  const std::optional<std::string> before = test::read_text(config / "checksums.json");
  // `later` has a good name, but its save writes the whole list, with `bad` still in it, and fails
  // in the same way.
  for (const fs::path& p : {bad, later}) {
    test::StderrCapture err;
    EXPECT_TRUE(checksum_local_file(cache, p, {}).has_value());
    EXPECT_EQ(err.text(), "tarlume-desktop: could not save checksums.json: path contains invalid UTF-8 characters\n");
    EXPECT_EQ(test::read_text(config / "checksums.json"), before);
  }
  CountingHooks counted;
  EXPECT_TRUE(checksum_local_file(cache, bad, counted.hooks).has_value());
  EXPECT_EQ(counted.calls, 0);
}

}  // namespace
}  // namespace tarlume
