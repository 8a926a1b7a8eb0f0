/*
 * Swaps the process's standard error for a pipe or for a device that refuses writes, then checks
 * what arrives there and what the write calls answer. In the pipe test the reader thread starts
 * before the writers, because a pipe holds far less than they write and they would block for good.
 * The reader ends only when no write end is left open, so the redirect has to be undone before the
 * reader is joined.
 */
#include "base/stderr_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "base/thread.h"

namespace tarlume {
namespace {

// Points standard error at `fd` until destroyed, then puts the old one back.
class StderrTo {
 public:
  explicit StderrTo(int fd) : saved_(::dup(STDERR_FILENO)) {
    if (saved_ < 0 || ::dup2(fd, STDERR_FILENO) != STDERR_FILENO) ADD_FAILURE() << "cannot redirect stderr";
  }
  ~StderrTo() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrTo(const StderrTo&) = delete;
  StderrTo& operator=(const StderrTo&) = delete;

 private:
  int saved_;
};

// Lines far longer than a pipe's atomic write, from several threads at once: the kernel
// splits such writes and would interleave them without the lock.
TEST(StderrWriteTest, LinesOfThreadsNeverInterleave) {
  constexpr size_t kThreads = 4;
  constexpr size_t kLines = 40;
  constexpr size_t kLineBytes = 20000;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto reader = spawn_thread("stderr-reader", [fd = fds[0]] {
    std::string got;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return got;
  });
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  {
    // Once the pipe's own descriptor is closed below, standard error is its only write end, and
    // putting the old one back ends the reader's input.
    const StderrTo redirect(fds[1]);
    ::close(fds[1]);
    std::vector<Thread<bool>> writers;
    for (size_t t = 0; t < kThreads; ++t) {
      auto writer = spawn_thread("stderr-writer", [t] {
        std::string line(kLineBytes - 1, static_cast<char>('a' + t));
        line += '\n';
        bool all = true;
        // The write stands left of the &&, so one failed line does not keep the later ones from
        // being written.
        for (size_t i = 0; i < kLines; ++i) all = stderr_write(line) && all;
        return all;
      });
      ASSERT_TRUE(writer.ok()) << writer.error().text();
      writers.push_back(std::move(*writer));
    }
    for (auto& w : writers) {
      const Result<bool> all = w.join();
      ASSERT_TRUE(all.ok()) << all.error().text();
      EXPECT_TRUE(*all);
    }
  }
  const Result<std::string> got = reader->join();
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), kThreads * kLines * kLineBytes);
  std::array<size_t, kThreads> lines_of{};
  // Lines have one fixed length, so each step lands on the start of a line unless two were mixed.
  for (size_t at = 0; at < got->size(); at += kLineBytes) {
    const std::string_view line = std::string_view(*got).substr(at, kLineBytes);
    const char c = line[0];
    ASSERT_TRUE(c >= 'a' && c < static_cast<char>('a' + kThreads)) << "at " << at;
    ASSERT_EQ(line.find_first_not_of(c), kLineBytes - 1) << "line at " << at << " is mixed";
    ASSERT_EQ(line.back(), '\n');
    ++lines_of[static_cast<size_t>(c - 'a')];
  }
  for (const size_t n : lines_of) EXPECT_EQ(n, kLines);
}

TEST(StderrWriteTest, RefusedBytesAnswerFalse) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  {
    const StderrTo redirect(full);
    EXPECT_FALSE(stderr_write("lost\n"));
    const std::lock_guard lock(stderr_mutex());
    EXPECT_FALSE(stderr_write_locked("lost\n"));
    // No bytes means nothing to refuse, so this succeeds even on the full device.
    EXPECT_TRUE(stderr_write_locked(""));
  }
  ::close(full);
}

}  // namespace
}  // namespace tarlume
