#include "base/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "base/error.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

TEST(ReadWholeFile, ReadsEveryByteWhateverTheSizeSays) {
  test::ScratchDir dir;
  struct Case {
    const char* name;
    size_t size;
  };
  // Around the first buffer's size and well past it, and nothing at all.
  for (const Case c : {Case{"empty", 0}, Case{"one", 1}, Case{"edge", 16384}, Case{"past", 16385},
                       Case{"large", 3 * 1024 * 1024 + 7}}) {
    std::string bytes;
    for (size_t i = 0; i < c.size; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    std::ofstream(dir / c.name, std::ios::binary) << bytes;
    Result<std::string> read = read_whole_file((dir / c.name).c_str());
    ASSERT_TRUE(read.ok()) << c.name;
    EXPECT_EQ(*read, bytes) << c.name;
  }
  // A /proc file reports size 0 and still has text.
  Result<std::string> status = read_whole_file("/proc/self/status");
  ASSERT_TRUE(status.ok());
  EXPECT_NE(status->find("Umask:"), std::string::npos);

  Result<std::string> missing = read_whole_file((dir / "missing").c_str());
  ASSERT_FALSE(missing.ok());
  const OsFault* os = missing.error().find<OsFault>();
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->code(), ENOENT);
}

}  // namespace
}  // namespace tarlume
