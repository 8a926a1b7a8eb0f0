/*
 * Checks the small-buffer warning in two steps: first the text built from a pair of sizes, then
 * what reaches standard error, captured by pointing that descriptor at a memory file for one call.
 */
#include "engine/session/socket_buffer_warning.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace tarlume {
namespace socket_buffer_warning_test {
namespace {

TEST(SmallSocketBuffersTest, WarnsWhenEitherSizeIsBelowEightMiB) {
  constexpr int64_t kEight = 8 * 1024 * 1024;
  // The sizes come in as ready-made strings, so the rounding to KiB is stated by each row and not
  // recomputed here.
  const auto warning = [](const std::string& send, const std::string& receive) {
    return "tarlume: warning: small UDP socket buffers (send " + send + " KiB, receive " + receive +
           " KiB). For high rates, raise the limits:\n"
           "  sudo sysctl -w net.core.rmem_max=268435456 net.core.wmem_max=268435456\n";
  };
  struct Case {
    int64_t sndbuf;
    int64_t rcvbuf;
    std::string text;
  };
  // The limit is compared in bytes, the text in whole KiB: 8388607 bytes is one short of the limit
  // and shows as 8191, while exactly 8388608 gives no text.
  const std::vector<Case> cases = {
      {kEight, kEight, ""},
      {int64_t{1} << 28, int64_t{1} << 28, ""},
      {kEight - 1, kEight, warning("8191", "8192")},  // rounded down
      {kEight, kEight - 1, warning("8192", "8191")},
      {212992, 212992, warning("208", "208")},
      {0, kEight, warning("0", "8192")},  // unreadable counts as small
      {kEight, 0, warning("8192", "0")},
      {1023, 1025, warning("0", "1")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(small_socket_buffers_text(c.sndbuf, c.rcvbuf), c.text) << c.sndbuf << " " << c.rcvbuf;
  }
}

// What warn_small_socket_buffers writes to standard error for these sizes.
std::string warning_written(int64_t sndbuf, int64_t rcvbuf, bool quiet) {
  LaneSocket socket;
  socket.sndbuf = sndbuf;
  socket.rcvbuf = rcvbuf;
  // Duplicated before standard error is replaced, since this copy is the only way back to it
  // afterwards.
  const UniqueFd saved(::dup(STDERR_FILENO));
  const UniqueFd capture(::memfd_create("stderr", MFD_CLOEXEC));
  ::dup2(capture.get(), STDERR_FILENO);
  warn_small_socket_buffers(socket, quiet);
  ::dup2(saved.get(), STDERR_FILENO);
  // The end offset is the number of bytes written; pread then reads from 0 whatever the current
  // offset.
  std::string text(static_cast<size_t>(::lseek(capture.get(), 0, SEEK_END)), '\0');
  (void)!::pread(capture.get(), text.data(), text.size(), 0);
  return text;
}

TEST(SmallSocketBuffersTest, WarnsOnStandardErrorUnlessQuiet) {
  EXPECT_EQ(warning_written(4096, 4096, false), small_socket_buffers_text(4096, 4096));
  EXPECT_EQ(warning_written(4096, 4096, true), "");
  EXPECT_EQ(warning_written(int64_t{1} << 24, int64_t{1} << 24, false), "");
}

}  // namespace
}  // namespace socket_buffer_warning_test
}  // namespace tarlume
