// The sync test peer as a program: "tarlume-test-peer sync" prints its origin and a
// device token, serves the folder to a sync client (its checksum jobs and leaving too),
// and ends when its input closes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/unique_fd.h"
#include "sync/remote/sync_client.h"
#include "tests/support/scratch.h"
#include "tests/support/self_spawn.h"
#include "tests/support/test_paths.h"
#include "version/client_identity.h"

namespace tarlume {
namespace {

TEST(SyncPeerProgramTest, PrintsItsOriginAndATokenAndServesTheFolder) {
  test::ScratchDir dir;
  std::filesystem::create_directories(dir / "f/sub");
  std::ofstream(dir / "f/sub/a.txt") << "abc";
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
  test::SelfSpawnOptions o;
  o.in = in_read.get();
  o.out = out_write.get();
  const pid_t pid = test::spawn_program(
      {test::program_path("tarlume-test-peer"), "sync", "--folder", (dir / "f").string(), "--root", "team"}, o);
  ASSERT_GT(pid, 0);
  in_read.reset();
  out_write.reset();
  FILE* lines = ::fdopen(out_read.release(), "r");
  ASSERT_NE(lines, nullptr);
  char origin[256] = {}, token[256] = {};
  const int got = std::fscanf(lines, "origin %255s token %255s", origin, token);
  std::fclose(lines);
  ASSERT_EQ(got, 2);
  EXPECT_TRUE(std::string(origin).starts_with("http://127.0.0.1:")) << origin;

  const SyncClient c = *SyncClient::make(origin, std::string(token), user_agent_text());
  Result<ServerListPage> page = c.list_tree_page("team", "", std::nullopt);
  ASSERT_TRUE(page.ok()) << page.error().text();
  ASSERT_EQ(page->entries.size(), 2u);
  EXPECT_EQ(page->entries[1].path, "sub/a.txt");
  EXPECT_EQ(page->entries[1].size, 3u);
  // The checksum jobs and leaving are served too.
  Result<ChecksumJobInfo> job = c.start_checksum_job("team", "sub");
  ASSERT_TRUE(job.ok()) << job.error().text();
  EXPECT_EQ(job->folder_path, "sub");
  EXPECT_TRUE(c.disconnect_device().ok());
  in_write.reset();
  EXPECT_EQ(test::wait_exit_code(pid), 0);
}

}  // namespace
}  // namespace tarlume
