/*
 * Checks how one JSON file is saved in the configuration folder: private modes, no temporary left
 * behind, one line on stderr when a save fails, and a damaged file set aside once. The last two
 * tests work as a pair: the parent runs this same binary as a child that saves without end, kills
 * it at varying moments, and expects to find one of the two complete texts each time.
 */
#include "desktop/store/store_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "tests/support/scratch.h"
#include "tests/support/self_spawn.h"
#include "tests/support/stderr_capture.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

std::optional<std::string> read_text(const fs::path& p) {
  Result<std::string> text = read_whole_file(p.c_str());
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

// A fatal assertion returns only from the function it stands in, so a failed write is reported but
// the calling test goes on.
void write_text(const fs::path& p, std::string_view text) {
  ASSERT_TRUE(save_file(p, text).ok()) << p;
}

// Uses lstat, so a symbolic link would show its own mode and not its target's. A missing file
// gives 0, which matches none of the expected modes.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The path member lets a test make the JSON writing itself fail, by holding bytes that are not
// UTF-8.
struct Named {
  std::string name;
  fs::path where;
};
void json_write(json::Writer& w, const Named& n) {
  w.begin_object().field("name", n.name).field("where", n.where).end_object();
}

TEST(StoreFile, SavesPrettyTextPrivatelyAndLeavesNoTemporary) {
  ScratchDir scratch;
  // None of the three folders exists yet; the save creates them all.
  const fs::path config = scratch / "a/b/config";
  test::StderrCapture err;
  save_store_file(config, "x.json", Named{"n", "/tmp/y"});
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(read_text(config / "x.json").value_or(""), "{\n  \"name\": \"n\",\n  \"where\": \"/tmp/y\"\n}");
  EXPECT_EQ(mode_of(config), 0700u);
  EXPECT_EQ(mode_of(config / "x.json"), 0600u);
  EXPECT_FALSE(fs::exists(config / ".x.json.tmp"));
}

// Having no folder is a valid state and not a failed save, so stderr must stay empty.
TEST(StoreFile, WithoutAFolderWritesAndSaysNothing) {
  test::StderrCapture err;
  save_store_file(std::nullopt, "x.json", Named{"n", "/tmp/y"});
  EXPECT_EQ(err.text(), "");
}

TEST(StoreFile, AFailedSaveSaysOneLineAndKeepsTheOldFile) {
  ScratchDir scratch;
  const fs::path config = scratch / "config";
  save_store_file(config, "x.json", Named{"old", "/tmp/y"});
  const std::string old = read_text(config / "x.json").value_or("");

  {
    // The inner block ends this capture before the second one below begins.
    test::StderrCapture err;
    save_store_file(config, "x.json", Named{"new", fs::path(std::string("/tmp/\xff"))});
    EXPECT_EQ(err.text(), "tarlume-desktop: could not save x.json: path contains invalid UTF-8 characters\n");
  }
  EXPECT_EQ(read_text(config / "x.json").value_or(""), old);

  // A configuration folder under a regular file: the system's text ends the line.
  write_text(scratch / "plain", "");
  test::StderrCapture err;
  save_store_file(scratch / "plain/config", "x.json", Named{"n", "/tmp/y"});
  const std::string line = err.text();
  EXPECT_TRUE(line.starts_with("tarlume-desktop: could not save x.json: ")) << line;
  // The expected ending comes from strerror, since the wording belongs to the system's C library.
  EXPECT_TRUE(line.ends_with(std::string(std::strerror(ENOTDIR)) + "\n")) << line;
}

TEST(StoreFile, AnUnreadableFileIsSetAsideOnceBeforeTheFirstSave) {
  ScratchDir scratch;
  const fs::path config = scratch / "config";
  fs::create_directories(config);
  // An earlier file set aside is in the way and must give place to the newer damaged one.
  write_text(config / "x.json.unreadable", "older");
  write_text(config / "x.json", "{damaged");
  mark_store_file_unreadable(config, "x.json");

  save_store_file(config, "x.json", Named{"one", "/a"});
  EXPECT_EQ(read_text(config / "x.json.unreadable").value_or(""), "{damaged");
  // The first save uses up the mark. If it stayed, this save would move the good file holding
  // "one" over the damaged text.
  save_store_file(config, "x.json", Named{"two", "/a"});
  EXPECT_EQ(read_text(config / "x.json.unreadable").value_or(""), "{damaged");
  EXPECT_NE(read_text(config / "x.json").value_or("").find("two"), std::string::npos);
}

// Saves one of two large texts in turn until killed, telling the parent a byte per save.
TEST(StoreFile, DISABLED_SaveForever) {
  // Google Test skips DISABLED_ tests in a normal run; the test below starts this one by name and
  // passes the folder in the environment.
  const char* dir = std::getenv("TARLUME_STORE_DIR");
  ASSERT_NE(dir, nullptr);
  // Letter and length both differ, so a cut or mixed file equals neither text.
  const std::string texts[2] = {std::string(1 << 20, 'a'), std::string((1 << 20) + 4096, 'b')};
  for (uint64_t i = 0;; ++i) {
    save_store_file(fs::path(dir), "x.json", texts[i % 2]);
    // Once the parent is gone the pipe has no reader, and this write ends the otherwise endless
    // loop.
    if (::write(STDOUT_FILENO, "s", 1) != 1) return;
  }
}

TEST(StoreFile, AKilledSaverAlwaysLeavesAWholeFile) {
  ScratchDir scratch;
  const fs::path config = scratch / "config";
  // The child saves bare strings, which JSON puts in quotes; here the quotes are part of the text.
  const std::string texts[2] = {'"' + std::string(1 << 20, 'a') + '"', '"' + std::string((1 << 20) + 4096, 'b') + '"'};
  // A whole file exists before the first round, so a child killed during its very first save must
  // still leave this one.
  save_store_text(config, "x.json", texts[0]);
  std::mt19937 random(17);
  for (int round = 0; round < 50; ++round) {
    int pipe_fds[2];
    // With O_CLOEXEC the child does not inherit the read end, which would keep the pipe open after
    // the parent's death.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    test::SelfSpawnOptions o;
    o.test = "StoreFile.DISABLED_SaveForever";
    o.env = {"TARLUME_STORE_DIR=" + config.string()};
    o.out = pipe_fds[1];
    const pid_t child = test::spawn_self(o);
    ::close(pipe_fds[1]);
    ASSERT_GT(child, 0);
    // Some saves done, the next one somewhere on its way.
    const int saves = std::uniform_int_distribution<int>(1, 6)(random);
    char c;
    // A child that ends early closes the pipe, and the read then returns 0 and stops the wait.
    for (int i = 0; i < saves && ::read(pipe_fds[0], &c, 1) == 1; ++i) {
    }
    ::kill(child, SIGKILL);
    (void)test::wait_exit_code(child);
    ::close(pipe_fds[0]);
    // An absent or unreadable file becomes "", which equals neither text and fails the round.
    const std::string now = read_text(config / "x.json").value_or("");
    ASSERT_TRUE(now == texts[0] || now == texts[1]) << "round " << round << ": " << now.size() << " bytes";
  }
}

}  // namespace
}  // namespace tarlume
