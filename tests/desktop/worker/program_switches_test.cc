// The program's own switches: --help and --version answer on standard output and end
// well; anything else names what it did not know and shows the usage on standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/release.h"
#include "engine/sys/child_process.h"
#include "tests/support/test_paths.h"
#include "version/version.h"

namespace tarlume {
namespace {

TEST(ProgramSwitchesTest, HelpVersionAndUnknownSwitches) {
  const std::string program = test::program_path("tarlume-desktop");
  const std::string usage_start = "usage: tarlume-desktop --transfer-worker\n";
  const std::string version = "tarlume-desktop " + std::string(kRelease) + std::string(kBuildSuffix) + " (" +
                              std::string(build_id()) + ")\n";
  struct Case {
    std::vector<std::string> args;
    int exit = 0;
    std::string out_start;  // "" for none at all
    std::string err_start;
  };
  const Case cases[] = {
      {{"--help"}, 0, usage_start, ""},
      {{"--version"}, 0, version, ""},
      {{"--frobnicate"}, 2, "", "tarlume-desktop: unknown switch '--frobnicate'\n" + usage_start},
      {{"--version", "now"}, 2, "", "tarlume-desktop: unknown switch 'now'\n" + usage_start},
      {{"-h\nx"}, 2, "", "tarlume-desktop: unknown switch '-h x'\n" + usage_start},
      {{}, 2, "", usage_start},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    const Result<CapturedRun> run = run_captured(argv);
    ASSERT_TRUE(run.ok()) << run.error().text();
    EXPECT_EQ(exit_code(run->status), c.exit);
    if (c.out_start.empty()) {
      EXPECT_EQ(run->out, "");
    } else {
      EXPECT_TRUE(run->out.starts_with(c.out_start)) << run->out;
    }
    if (c.err_start.empty()) {
      EXPECT_EQ(run->err, "");
    } else {
      EXPECT_TRUE(run->err.starts_with(c.err_start)) << run->err;
    }
  }
  // The usage names every switch it takes.
  const Result<CapturedRun> help = run_captured({program, "--help"});
  ASSERT_TRUE(help.ok());
  for (const char* word : {"--transfer-worker", "--help", "--version"}) {
    EXPECT_NE(help->out.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace tarlume
