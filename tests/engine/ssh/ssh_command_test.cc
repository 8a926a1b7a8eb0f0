// The ssh command lines of an SSH start: the options before "-T"/"-G", when connection
// sharing is left to the caller, where its folder goes and which folders it refuses,
// and the host name read from a host query.
#include "engine/ssh/ssh_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "engine/ssh/ssh_start.h"
#include "engine/ssh/boot_request.h"
#include "tests/support/scratch.h"
#include "tests/support/stderr_capture.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

// The options expected when sharing is on, in their exact order. The %C stays literal here because
// ssh itself expands it, to a hash that tells connections apart.
std::vector<std::string> sharing(const std::string& folder) {
  return {"-o", "ControlMaster=auto", "-o", "ControlPath=" + folder + "/%C", "-o", "ControlPersist=600"};
}

// One sharing option from the caller drops all three of ours, wherever it stands in the list. The
// name matches in any letter case and ends at "=", a space or a tab, so ControlPathX and
// "Control=Path" do not count.
TEST(SshOptionsTest, AnOptionOfTheCallersOwnLeavesSharingOut) {
  test::ScratchDir dir;
  const SshOptionEnv env{dir.path().string(), std::nullopt};
  const std::string folder = dir.path().string() + "/tarlume-cm";
  const struct {
    std::vector<std::string> extra;
    bool shares;
  } rows[] = {
      {{}, true},
      {{"ControlPath=/elsewhere/%C"}, false},
      {{"controlpath /elsewhere/%C"}, false},
      {{"CONTROLMASTER=no"}, false},
      {{"ControlPersist\t5"}, false},
      {{"Compression=yes", "controlMaster no"}, false},
      {{"ControlPathX=/elsewhere"}, true},
      {{"Control=Path"}, true},
      {{"ServerAliveInterval=5"}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.extra.empty() ? "(none)" : r.extra.back());
    SshEndpoint e;
    e.extra_options = r.extra;
    std::vector<std::string> want = r.shares ? sharing(folder) : std::vector<std::string>{};
    // The caller's options are passed on in both cases, unchanged and after the sharing ones.
    for (const std::string& o : r.extra) want.insert(want.end(), {"-o", o});
    EXPECT_EQ(ssh_options(e, env), want);
  }
}

// ssh keeps the first value it gets for a setting, so with "-p" in front port 2222 wins over the
// caller's later Port=22. ControlMaster=no keeps the sharing options out of the expected list.
TEST(SshOptionsTest, PortAndKeyComeFirst) {
  SshEndpoint e;
  e.ssh_port = 2222;
  e.identity = "/keys/id";
  e.extra_options = {"ControlMaster=no", "Port=22"};
  EXPECT_EQ(ssh_options(e, SshOptionEnv{}),
            (std::vector<std::string>{"-p", "2222", "-i", "/keys/id", "-o", "ControlMaster=no", "-o", "Port=22"}));
}

TEST(SshOptionsTest, TheFolderOfSharedConnections) {
  test::ScratchDir dir;
  const std::string home = dir.path().string() + "/home";
  const std::string runtime = dir.path().string() + "/run";
  // Only the runtime folder is made beforehand. The home rows therefore need the missing home and
  // .ssh created on the way, and the second of them finds the folder already there and must accept
  // it.
  fs::create_directories(runtime);
  const struct {
    const char* name;
    SshOptionEnv env;
    std::optional<std::string> folder;
  } rows[] = {
      {"runtime folder", {runtime, home}, runtime + "/tarlume-cm"},
      {"empty runtime: home", {"", home}, home + "/.ssh/tarlume-cm"},
      {"no runtime: home", {std::nullopt, home}, home + "/.ssh/tarlume-cm"},
      {"neither", {std::nullopt, std::nullopt}, std::nullopt},
      {"empty runtime, no home", {"", std::nullopt}, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(shared_connection_folder(r.env), r.folder);
    if (!r.folder) continue;
    struct stat st {};
    ASSERT_EQ(::lstat(r.folder->c_str(), &st), 0);
    // The mask takes in the setuid, setgid and sticky bits, so the mode must be 0700 and nothing
    // more.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

// Control sockets in a folder that someone else controls would hand them the master
// connection: such a folder is not used, and no sharing is set up.
TEST(SshOptionsTest, AFolderSomeoneElseControlsIsNotUsed) {
  // Handing a folder to another user takes root, so without it the whole test is skipped,
  // including the rows that would not need it.
  if (const auto why = test::without_root("to give a folder to another user")) GTEST_SKIP() << *why;
  test::ScratchDir dir;
  const struct {
    const char* name;
    std::function<void(const fs::path& cm)> make;
    bool used;
  } rows[] = {
      {"own, 0755", [](const fs::path& cm) { fs::create_directory(cm); ::chmod(cm.c_str(), 0755); }, true},
      {"own, writable by others",
       [](const fs::path& cm) { fs::create_directory(cm); ::chmod(cm.c_str(), 0777); }, false},
      {"own, writable by the group",
       [](const fs::path& cm) { fs::create_directory(cm); ::chmod(cm.c_str(), 0730); }, false},
      {"link to an own private folder",
       [](const fs::path& cm) {
         // The target is our own and has mode 0700, which would pass by itself; the link is the
         // only reason left to refuse it.
         fs::create_directory(cm.string() + "-real");
         ::chmod((cm.string() + "-real").c_str(), 0700);
         fs::create_directory_symlink(cm.string() + "-real", cm);
       },
       false},
      {"another user's", [](const fs::path& cm) {
         // The mode is the accepted one, so this row can fail only on the owner.
         fs::create_directory(cm);
         ::chmod(cm.c_str(), 0700);
         // A failed assertion here leaves just this lambda: the test is marked as failed, but the
         // loop goes on to the checks for this row.
         ASSERT_EQ(::chown(cm.c_str(), test::kNobody, test::kNobody), 0);
       },
       false},
      {"a file", [](const fs::path& cm) { std::ofstream(cm.string()) << "x"; }, false},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The folder's own name is fixed, so each row gets a parent of its own and never meets what an
    // earlier row made.
    const fs::path base = dir.path() / std::to_string(n++);
    fs::create_directories(base);
    const fs::path cm = base / "tarlume-cm";
    r.make(cm);
    // With no home set, the result speaks for the runtime folder alone.
    const SshOptionEnv env{base.string(), std::nullopt};
    EXPECT_EQ(shared_connection_folder(env).has_value(), r.used);
    SshEndpoint e;
    const std::vector<std::string> options = ssh_options(e, env);
    // This endpoint has no port, key or extra option, so any option in the list comes from
    // sharing: the list is empty exactly when the folder was refused.
    EXPECT_EQ(options.empty(), !r.used);
  }
}

// The key must be "hostname" in lower case at the very start of a line, and the first such line
// wins. Blanks and a carriage return around the value are cut off, and a last line without a
// newline still counts.
TEST(HostQueryTest, TheHostnameLineAnywhere) {
  const struct {
    std::string output;
    std::optional<std::string> host;
  } rows[] = {
      {"user root\nhostname 10.1.2.3\nport 22\n", "10.1.2.3"},
      {"hostname  data.example  \r\nport 22\n", "data.example"},
      {"port 22\nuser me\nhostname last.example", "last.example"},
      {"hostname first\nhostname second\n", "first"},
      {"user root\nport 22\n", std::nullopt},
      {"hostnamex other\nHostname upper\n hostname indented\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.output);
    EXPECT_EQ(host_from_query(r.output), r.host);
  }
}

// The host query runs the endpoint's ssh program with "-G": a stand-in prints what a
// configuration would.
TEST(HostQueryTest, ResolvesTheQueriedHostElseTheEndpoints) {
  // The order of choice: a data_host set on the endpoint beats the query's answer, and the
  // endpoint's host stands in when the query names none. Output of a query that exits with 255 is
  // discarded, even though it printed a hostname.
  test::ScratchDir dir;
  const struct {
    const char* script;
    std::optional<std::string> data_host;
    std::string address;
  } rows[] = {
      {"echo user root; echo hostname 127.0.0.2; echo port 22", std::nullopt, "127.0.0.2:0"},
      {"echo user root", std::nullopt, "127.0.0.3:0"},
      {"echo hostname 127.0.0.2; exit 255", std::nullopt, "127.0.0.3:0"},
      {"echo hostname 127.0.0.2", "127.0.0.4", "127.0.0.4:0"},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.script);
    const std::string program = (dir / ("ssh" + std::to_string(n++))).string();
    // The temporary stream closes at the end of this statement. The script must be complete and no
    // longer open for writing when it is run, as Linux refuses to execute a file that is open for
    // writing.
    std::ofstream(program) << "#!/bin/sh\n" << r.script << "\n";
    fs::permissions(program, fs::perms::owner_all);
    SshEndpoint e;
    e.ssh_program = program;
    e.extra_options = {"ControlMaster=no"};
    e.login = "someone@somewhere";
    e.host = "127.0.0.3";
    e.data_host = r.data_host;
    Result<SockAddr> address = resolve_ssh_host(e);
    ASSERT_TRUE(address.ok()) << address.error().text();
    EXPECT_EQ(address->text(), r.address);
  }
  // A program that cannot be started counts as a query without an answer, not as an error.
  SshEndpoint missing;
  missing.ssh_program = (dir / "no-such-ssh").string();
  missing.host = "127.0.0.5";
  Result<SockAddr> fallback = resolve_ssh_host(missing);
  ASSERT_TRUE(fallback.ok()) << fallback.error().text();
  EXPECT_EQ(fallback->text(), "127.0.0.5:0");
}

// A password given through a variable is read by this process alone: the probe's ssh,
// the host query's and the askpass variables handed to any further ssh leave it out,
// while the askpass client's variables are there.
TEST(SshEnvironmentTest, ThePasswordVariableStaysOutOfEverySshChild) {
  test::ScratchDir dir;
  constexpr const char* kVariable = "TARLUME_TEST_SSH_PASSWORD";
  const test::ScopedEnv password(kVariable, "hunter2");
  const fs::path seen = dir / "seen";
  const std::string program = (dir / "ssh").string();
  std::ofstream(program) << "#!/bin/sh\nenv >> " << seen.string() << "\necho ==== >> " << seen.string()
                         << "\nexit 1\n";
  fs::permissions(program, fs::perms::owner_all);
  SshEndpoint e;
  e.password_source = {PasswordSource::Kind::Variable, kVariable};
  e.ssh_program = program;
  e.extra_options = {"ControlMaster=no"};
  e.login = "someone@somewhere";
  e.host = "127.0.0.1";

  // The boot has to come before the host query, because the first block in the file is taken to be
  // the probe's.
  const Result<SshBoot> boot = boot_over_ssh(e, BootRequest{"send", "x", {}, false, 0, {}});
  ASSERT_FALSE(boot.ok());
  EXPECT_EQ(boot.error().text(), "ssh login to someone@somewhere failed");
  ASSERT_TRUE(resolve_ssh_host(e).ok());

  std::ifstream in(seen);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string probe = text.substr(0, text.find("====\n"));
  EXPECT_NE(probe.find("TARLUME_ASKPASS_TOKEN="), std::string::npos) << probe;
  // The 5 is the length of the separator with its newline. With a first block of 300 bytes the
  // search starts at 305, past the first separator, so a hit proves a second run.
  EXPECT_NE(text.find("====\n", probe.size() + 5), std::string::npos) << "the host query did not run:\n" << text;
  EXPECT_EQ(text.find(std::string(kVariable) + "="), std::string::npos) << text;
  // Searching for the value as well catches the password under any other variable name.
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  // This process still has it, for the listener's answer.
  EXPECT_STREQ(::getenv(kVariable), "hunter2");

  Result<AskpassListener> listener = askpass_open(e.password_source);
  ASSERT_TRUE(listener.ok());
  // The listener was opened from the variable, but the list of names to unset follows the
  // endpoint's source: once that is a file, below, nothing is left to remove, even with the same
  // listener.
  EXPECT_EQ(askpass_environment(e, *listener).unset, std::vector<std::string>{kVariable});
  e.password_source = {PasswordSource::Kind::File, "/run/pw"};
  EXPECT_TRUE(askpass_environment(e, *listener).unset.empty());
}

}  // namespace
}  // namespace tarlume
