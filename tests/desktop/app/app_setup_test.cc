// The set-up step in temporary HOME and XDG environments: the folders it finds, what it
// loads from the files there (leaving each byte as it was), the order of its steps and
// their failures, and the sync start-up with its folders.
#include "desktop/app/app_setup.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "desktop/jobs/job_stop.h"
#include "sync/store/state_db.h"
#include "tests/desktop/app/fake_shell.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_pki.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::ScratchDir;

// The expected paths below spell this identifier out again, as in "/.config/com.tarlume.desktop",
// so both have to change together.
constexpr std::string_view kId = "com.tarlume.desktop";

// Every file below `dir` with its bytes.
std::map<fs::path, std::vector<uint8_t>> files_below(const fs::path& dir) {
  std::map<fs::path, std::vector<uint8_t>> out;
  std::error_code ec;
  // The error_code overloads end the walk without throwing, so a folder that does not exist gives
  // an empty map.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out[it->path()] = test::read_file(it->path());
  }
  return out;
}

// lstat looks at a link itself, not at its target. A path that cannot be looked at gives 0, which
// fails each comparison with 0700 just as a wrong mode would.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Whether a thread of this process is named "tarlume-sync-bg". The thread names itself
// once it runs, so a bounded number of looks, each after a yield.
bool sync_thread_running() {
  for (int look = 0; look < 20'000; ++look) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
      // Linux keeps at most 15 bytes of a thread name and this one has exactly 15, so a longer
      // name would be cut or refused and never match here. The kernel ends comm with a newline. A
      // thread that ends between the listing and the read counts as having an empty name.
      if (test::read_text(task.path() / "comm").value_or("") == "tarlume-sync-bg\n") return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// The shell as the window module fills it, recording each call in order.
struct RecordingShell {
  std::vector<std::string> calls;
  // Null until manage_state is called, which lets a test tell whether the state was registered
  // yet.
  std::shared_ptr<AppState> state;
  std::shared_ptr<SyncBridge> bridge;
  // The value of the latest set_autostart call, or none if there was no call.
  std::optional<bool> autostart;
  // What set_autostart and register_links answer. None stands for success, and a text is the
  // reason for a failure.
  std::optional<std::string> autostart_refusal;
  std::optional<std::string> register_failure;
  // What current_links answers. None and an empty list are different answers, and the step order
  // test uses both.
  std::optional<std::vector<std::string>> current;

  // Each lambda except emit_state captures this object's address, so the returned shell, and any
  // copy of its members, must not be called after the object is gone.
  SetupShell shell() {
    SetupShell s;
    s.app_identifier = kId;
    s.emit_state = [](AppState&) {};
    s.manage_state = [this](std::shared_ptr<AppState> st) {
      calls.push_back("state");
      state = std::move(st);
      return true;
    };
    s.sync.manage_sync = [this](std::shared_ptr<SyncBridge> b) {
      calls.push_back("sync");
      bridge = std::move(b);
      return true;
    };
    s.set_autostart = [this](bool on) {
      calls.push_back("autostart");
      autostart = on;
      return autostart_refusal;
    };
    s.build_tray = [this] { calls.push_back("tray"); };
    s.register_links = [this] {
      calls.push_back("register");
      return register_failure;
    };
    s.listen_links = [this] { calls.push_back("listen"); };
    s.current_links = [this] {
      calls.push_back("current");
      return current;
    };
    s.route_link = [this](const std::string& link) { calls.push_back("route " + link); };
    s.show_main_window = [this] { calls.push_back("show"); };
    return s;
  }

  // The sync thread ends before the test does.
  ~RecordingShell() {
    // The bridge is null if set-up failed or never reached the sync step. The store comes before
    // the notify because a thread waiting on the flag that woke to the old value would go back to
    // sleep, and the join below would then hang.
    if (bridge && bridge->stop) {
      bridge->stop->store(true);
      bridge->stop->notify_all();
    }
    (void)join_released_threads();
  }
};

// A temporary HOME with no XDG_CONFIG_HOME; the configuration folder in it.
struct TempHome {
  ScratchDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv tmp{"TMPDIR", dir.path().string()};
  fs::path config() const { return dir.path() / ".config" / std::string(kId); }
  // The configuration folder is made only when a file is put there, so a test that puts nothing
  // starts without that folder.
  void put(const std::string& name, const std::string& text) const {
    fs::create_directories(config());
    test::write_text(config() / name, text);
  }
};

// Puts a program name in front, because start_link_argument and starts_in_background both skip the
// first element.
std::vector<std::string> args_of(std::initializer_list<const char*> list) {
  std::vector<std::string> out{"tarlume-desktop"};
  for (const char* a : list) out.emplace_back(a);
  return out;
}

// The value must be in double quotes and either absolute or begin with $HOME as a whole path part,
// so $HOMEWORK is refused. With home "/h", "$HOME/Downloads" becomes "/h/Downloads". Of several
// entries the last wins. Shell syntax such as $(...) or backquotes stays as plain characters,
// while \" is read as a quote.
TEST(AppSetup, DownloadEntryIsReadAsTextInItsTwoForms) {
  const std::optional<fs::path> home = fs::path("/h");
  struct Case {
    const char* text;
    std::optional<fs::path> home;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home, "/h/Downloads"},
      {"# written by xdg\nXDG_MUSIC_DIR=\"$HOME/Music\"\n  XDG_DOWNLOAD_DIR = \"/data/dl\"  \n", home, "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", home, "/h"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/$(touch /tmp/ran)\"\n", home, "/h/$(touch /tmp/ran)"},
      {"XDG_DOWNLOAD_DIR=\"/srv/`id`/dl\"\n", home, "/srv/`id`/dl"},
      {"XDG_DOWNLOAD_DIR=\"/srv/a\\\"b\"\n", home, "/srv/a\"b"},
      {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", home, "/second"},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", home, std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/Downloads\n", home, std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", home, std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEWORK/dl\"\n", home, std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/open\n", home, std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", std::nullopt, std::nullopt},
      {"", home, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<fs::path> got = download_entry(c.text, c.home);
    // Text is a stricter comparison than fs::path equality, which takes "/h//x" and "/h/x" as
    // equal.
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.want) << c.text;
  }
}

// A relative XDG_CONFIG_HOME counts as unset, giving $HOME/.config. The download folder comes from
// user-dirs.dirs in the configuration base, and without a usable entry it is the home folder
// itself.
TEST(AppSetup, FoldersFollowTheEnvironmentAndNothingIsRun) {
  ScratchDir dir;
  const fs::path conf = dir / "conf";
  fs::create_directories(conf);
  // The touch commands planted in the entries name this file, so its presence at the end would
  // show that some entry had gone through a shell.
  const fs::path ran = dir / "ran";
  struct Case {
    const char* what;
    std::optional<std::string> xdg;
    std::optional<std::string> user_dirs;  // none: no file
    std::string want_config, want_download;
  };
  // This folder is never created; both lookups must give paths below it without needing it to
  // exist.
  const std::string home = (dir / "home").string();
  const Case cases[] = {
      {"absolute XDG_CONFIG_HOME", conf.string(), "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n",
       conf.string() + "/com.tarlume.desktop", home + "/Downloads"},
      {"relative XDG_CONFIG_HOME", "conf", std::nullopt, home + "/.config/com.tarlume.desktop", home},
      {"unset XDG_CONFIG_HOME", std::nullopt, std::nullopt, home + "/.config/com.tarlume.desktop", home},
      {"absolute download entry", conf.string(), "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n",
       conf.string() + "/com.tarlume.desktop", "/srv/dl"},
      {"a command in the entry", conf.string(), "XDG_DOWNLOAD_DIR=\"$HOME/$(touch " + ran.string() + ")`touch " +
       ran.string() + "`\"\n", conf.string() + "/com.tarlume.desktop",
       home + "/$(touch " + ran.string() + ")`touch " + ran.string() + "`"},
      {"no download entry", conf.string(), "XDG_MUSIC_DIR=\"$HOME/Music\"\n", conf.string() + "/com.tarlume.desktop",
       home},
  };
  ScopedEnv home_env("HOME", home);
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    // Clears the file of the case before, so a case with no user_dirs really runs without one.
    // Removing a missing file is no error.
    fs::remove(conf / "user-dirs.dirs");
    if (c.user_dirs) test::write_text(conf / "user-dirs.dirs", *c.user_dirs);
    EXPECT_EQ(config_folder(kId).value_or("(none)").string(), c.want_config) << c.what;
    EXPECT_EQ(system_download_folder().string(), c.want_download) << c.what;
  }
  EXPECT_FALSE(fs::exists(ran));

  // An empty HOME: the user database's home.
  ScopedEnv empty_home("HOME", "");
  ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(config_folder(kId)->string(), std::string(pw->pw_dir) + "/.config/com.tarlume.desktop");
}

TEST(AppSetup, StartLinkAndBackgroundArguments) {
  struct Case {
    const char* arg;
    bool link;
  };
  const Case cases[] = {
      {"tarlume://ticket/abc", true},
      {"\"TARLUME://TICKET/abc\"", true},
      {"  \"\"TarLume://x\"  ", true},
      {"tarlume://", true},
      {"tarlume:/", false},
      {"\"tarlume:/\"", false},
      {"https://tarlume.example", false},
      {"x tarlume://", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_start_link(c.arg), c.link) << c.arg;

  // The program name is never a link, the first link wins and goes on unchanged.
  EXPECT_EQ(start_link_argument(std::vector<std::string>{"tarlume://a"}), std::nullopt);
  EXPECT_EQ(start_link_argument(args_of({"--background", "\"TARLUME://first\"", "tarlume://second"})),
            "\"TARLUME://first\"");
  EXPECT_TRUE(starts_in_background(args_of({"tarlume://a", "--background"})));
  // The flag is compared exactly, unlike a link: another letter case, a leading space or a
  // trailing "=" makes it a different argument.
  EXPECT_FALSE(starts_in_background(args_of({"--Background", " --background", "--background="})));
  EXPECT_FALSE(starts_in_background(std::vector<std::string>{"--background"}));
}

// Jobs as transfers.json holds them, with the ids and states given.
std::string jobs_text(const std::vector<std::pair<uint64_t, JobState>>& list) {
  std::vector<Job> jobs;
  for (const auto& [id, state] : list) {
    Job job;
    job.id = id;
    job.driven.state = state;
    // A marker text: a job that still has it after loading did not have its message replaced.
    job.message = "kept";
    jobs.push_back(std::move(job));
  }
  std::string out;
  // A failed write is reported against the calling test, which then goes on with whatever text was
  // produced.
  EXPECT_TRUE(write_jobs_json(jobs, out).ok());
  return out;
}

// Each file is taken whole or not at all. One malformed job drops the entire list, and a bad
// transport also loses the valid "welcomed" beside it. Unknown keys are passed over, and white
// space around the value is allowed, but a second value after it is not. None of these stops
// set-up or writes to standard error.
TEST(AppSetup, LoadsTheSavedFilesLeavingEachAsItWas) {
  const std::string three_jobs =
      jobs_text({{4, JobState::Running}, {9, JobState::Queued}, {7, JobState::Done}});
  std::string one_bad = three_jobs;
  // Swaps the seven characters of "id": 9 for a text id. This relies on the writer's spacing: if
  // the pattern were not found, replace would throw std::out_of_range.
  one_bad.replace(one_bad.find("\"id\": 9"), 7, "\"id\": \"nine\"");
  ASSERT_NE(one_bad, three_jobs);
  Settings welcomed;
  welcomed.welcomed = true;
  // The older-looking array form gives its values by position: download folder, speed limit,
  // lanes. So ["/dl", 50, 4] must load as these three fields, with the rest at their defaults.
  Settings three_values;
  three_values.download_dir = "/dl";
  three_values.speed_limit_mbps = 50;
  three_values.lanes = 4;
  const test::TestPki pki = test::TestPki::make(std::time(nullptr));

  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    size_t jobs;
    // One more than the largest loaded id, not the last one: ids 4, 9 and 7 give 10. With no jobs
    // loaded it is 1.
    uint64_t next_id;
    Settings settings;
    size_t trusted;
  };
  const Case cases[] = {
      {"a clean home", {}, 0, 1, Settings{}, 0},
      {"three jobs", {{"transfers.json", "  \n" + three_jobs + "\r\n\t"}}, 3, 10, Settings{}, 0},
      {"one malformed job", {{"transfers.json", one_bad}}, 0, 1, Settings{}, 0},
      {"jobs then more text", {{"transfers.json", three_jobs + "[]"}}, 0, 1, Settings{}, 0},
      {"settings as three values", {{"settings.json", "[\"/dl\", 50, 4]"}}, 0, 1, three_values, 0},
      {"an unknown key", {{"settings.json", "{\"zzz\": [1, {\"a\": 2}], \"welcomed\": true}"}}, 0, 1, welcomed, 0},
      {"a bad transport", {{"settings.json", "{\"welcomed\": true, \"transport\": \"fast\"}"}}, 0, 1, Settings{}, 0},
      {"a second value", {{"settings.json", "{\"welcomed\": true} {}"}}, 0, 1, Settings{}, 0},
      {"empty settings", {{"settings.json", ""}}, 0, 1, Settings{}, 0},
      {"a PEM that is not one", {{"trusted-certificates.pem", "not a certificate\n"}}, 0, 1, Settings{}, 0},
      {"a trusted root", {{"trusted-certificates.pem", pki.root.pem()}}, 0, 1, Settings{}, 1},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so no file or database left by one case can be loaded by the next.
    TempHome home;
    for (const auto& [name, text] : c.files) home.put(name, text);
    // Taken before set-up runs. The loop at the end goes over these paths only, because set-up
    // adds files of its own, such as the sync database.
    const auto before = files_below(home.dir.path());
    RecordingShell fake;
    {
      test::StderrCapture err;
      ASSERT_TRUE(setup_app(args_of({}), fake.shell()).ok()) << c.what;
      EXPECT_EQ(err.text(), "") << c.what;
    }
    ASSERT_TRUE(fake.state) << c.what;
    AppState& st = *fake.state;
    EXPECT_EQ(st.jobs.size(), c.jobs) << c.what;
    EXPECT_EQ(st.next_id, c.next_id) << c.what;
    EXPECT_EQ(st.settings, c.settings) << c.what;
    EXPECT_EQ(st.trusted.size(), c.trusted) << c.what;
    // Also fails if set_autostart was never called, since an empty optional does not equal a bool.
    // The saved setting is therefore applied at each start, even when it is the default.
    EXPECT_EQ(fake.autostart, st.settings.start_at_login) << c.what;
    EXPECT_EQ(st.config_dir, home.config()) << c.what;
    EXPECT_EQ(st.exe_path, fs::read_symlink("/proc/self/exe")) << c.what;
    for (const auto& [path, bytes] : before) EXPECT_EQ(test::read_file(path), bytes) << c.what << ": " << path;
  }
}

// Work that was running or waiting when the program closed cannot still be in progress, so both
// states load as Paused, each with its own message. A finished job keeps its state and text. The
// list keeps the order of the file: 4, 9, 7.
TEST(AppSetup, InterruptedJobsComeBackPaused) {
  TempHome home;
  home.put("transfers.json", jobs_text({{4, JobState::Running}, {9, JobState::Queued}, {7, JobState::Done}}));
  RecordingShell fake;
  ASSERT_TRUE(setup_app(args_of({}), fake.shell()).ok());
  const std::vector<Job>& jobs = fake.state->jobs;
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].driven.state, JobState::Paused);
  EXPECT_EQ(jobs[0].message, kClosedWhileCopying);
  EXPECT_EQ(jobs[1].driven.state, JobState::Paused);
  EXPECT_EQ(jobs[1].message, kClosedWhileQueued);
  EXPECT_EQ(jobs[2].driven.state, JobState::Done);
  EXPECT_EQ(jobs[2].message, "kept");
}

// Reading a folder as a file fails for root as well, so the test does not depend on who runs it,
// as one built on permission bits would.
TEST(AppSetup, AnUnreadablePemTrustsNothing) {
  TempHome home;
  fs::create_directories(home.config() / "trusted-certificates.pem");  // a folder in its place
  RecordingShell fake;
  test::StderrCapture err;
  ASSERT_TRUE(setup_app(args_of({}), fake.shell()).ok());
  EXPECT_EQ(err.text(), "");
  EXPECT_TRUE(fake.state->trusted.empty());
}

// A failed autostart or link registration is written to standard error and the later steps still
// run. Links from current_links are routed before the one from the arguments, and only the first
// link argument is used, with its quotes kept. The window is shown last, and not at all with
// --background.
TEST(AppSetup, StepsRunInOrderAndTheirFailuresAreReportedOrPassedOver) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> refusal, register_failure;
    // An empty list in the first case, none in the last: neither routes a link or adds to standard
    // error.
    std::optional<std::vector<std::string>> current;
    std::vector<std::string> calls;
    // The whole of standard error, so an extra line fails the case too.
    std::string err;
  };
  const std::string refusal = "Could not change whether Tarlume Desktop starts when you sign in: Read-only file system";
  const Case cases[] = {
      {"a plain start", args_of({}), std::nullopt, std::nullopt, std::vector<std::string>{},
       {"state", "autostart", "sync", "tray", "register", "listen", "current", "show"}, ""},
      {"background with links", args_of({"--background", "\"TARLUME://one\"", "tarlume://two"}), std::nullopt,
       std::nullopt, std::vector<std::string>{"tarlume://held"},
       {"state", "autostart", "sync", "tray", "register", "listen", "current", "route tarlume://held",
        "route \"TARLUME://one\""},
       ""},
      {"every failure", args_of({"tarlume://x"}), refusal, "no desktop database", std::nullopt,
       {"state", "autostart", "sync", "tray", "register", "listen", "current", "route tarlume://x",
        "show"},
       "tarlume-desktop: " + refusal + "\ntarlume-desktop: could not register tarlume:// links: no desktop database\n"},
  };
  for (const Case& c : cases) {
    TempHome home;
    RecordingShell fake;
    fake.autostart_refusal = c.refusal;
    fake.register_failure = c.register_failure;
    fake.current = c.current;
    test::StderrCapture err;
    ASSERT_TRUE(setup_app(c.args, fake.shell()).ok()) << c.what;
    EXPECT_EQ(err.text(), c.err) << c.what;
    EXPECT_EQ(fake.calls, c.calls) << c.what;
  }
}

TEST(AppSetup, WithACommandShellTheJobCommandsAreReadyForTheRegisteredState) {
  TempHome home;
  test::FakeShell command_shell;
  command_shell.refuse_autostart("Permission denied");
  // Declared before the shell and the command context that use it, so it is destroyed after them.
  TaskRuntime runtime;
  RecordingShell fake;
  SetupShell shell = fake.shell();
  shell.set_autostart = nullptr;  // the command shell's is used
  shell.command_shell = &command_shell;
  shell.runtime = &runtime;
  std::shared_ptr<CommandContext> commands;
  shell.commands_ready = [&](std::shared_ptr<CommandContext> ctx) {
    // The state is still null here because manage_state has not run. The order matters: once the
    // state is registered, the commands that work on it must already be in place.
    EXPECT_FALSE(fake.state) << "handed over after the state was registered";
    commands = std::move(ctx);
  };
  test::StderrCapture err;
  ASSERT_TRUE(setup_app(args_of({}), shell).ok());
  EXPECT_EQ(err.text(), std::string("tarlume-desktop: ") + std::string(kAutostartRefused) + "Permission denied\n");
  ASSERT_TRUE(commands);
  // Both sides must hold the same object, not equal copies; otherwise commands would act on a
  // state the window never sees.
  EXPECT_EQ(commands->state, fake.state);
  for (const char* name : {"pause", "cancel", "resume", "remove"}) EXPECT_TRUE(commands->later.contains(name)) << name;
  // The home is empty, so the value comes from the default settings, where start_at_login is on.
  // It is asked for once, even though the shell refuses.
  EXPECT_EQ(command_shell.autostart_calls(), std::vector<bool>{true});
}

TEST(AppSetup, WithoutTheExecutableNothingIsRegistered) {
  TempHome home;
  RecordingShell fake;
  SetupShell shell = fake.shell();
  // Stands in for /proc/self/exe. The link is read before any callback is called, so a failure
  // leaves nothing half registered, and the error names the link.
  shell.exe_link = home.dir / "no-such-link";
  Status done = setup_app(args_of({}), shell);
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().text().find("reading " + shell.exe_link.string()), std::string::npos) << done.error().text();
  EXPECT_TRUE(fake.calls.empty());
}

// Calling an empty std::function throws, so set-up has to test each member first. The link
// argument makes sure that a missing route_link is covered as well.
TEST(AppSetup, EmptyShellMembersAreSkipped) {
  TempHome home;
  RecordingShell fake;  // only to stop the sync thread at the end
  SetupShell shell;
  shell.app_identifier = kId;
  // The copied callback holds the address of fake, not of the temporary shell, so it stays valid
  // after this line.
  shell.sync.manage_sync = fake.shell().sync.manage_sync;
  ASSERT_TRUE(setup_app(args_of({"tarlume://x"}), shell).ok());
  EXPECT_EQ(fake.calls, std::vector<std::string>{"sync"});
}

TEST(SyncStart, MakesPrivateFoldersAndTheStateDatabase) {
  TempHome home;
  // Under this mask a plain mkdir gives 0755, so the 0700 checks below pass only if set-up asks
  // for private folders itself.
  test::ScopedUmask umask(022);
  RecordingShell fake;
  test::StderrCapture err;
  ASSERT_TRUE(setup_app(args_of({}), fake.shell()).ok());
  EXPECT_EQ(err.text(), "");
  ASSERT_TRUE(fake.bridge);
  EXPECT_EQ(mode_of(home.config()), 0700u);
  EXPECT_EQ(mode_of(home.config() / "sync"), 0700u);
  EXPECT_TRUE(fs::is_regular_file(home.config() / "sync" / "state.db"));
  EXPECT_EQ(fake.bridge->state_db, home.config() / "sync" / "state.db");
  EXPECT_EQ(fake.bridge->context->state_db_path, fake.bridge->state_db);
  // Spelled out here, so a change of the program's version has to be made in this line too.
  EXPECT_EQ(fake.bridge->context->client_version, "2.17.0-dev.17");
  EXPECT_EQ(fake.bridge->tokens->path, home.config() / "sync" / "sync-tokens.json");
  EXPECT_TRUE(fake.bridge->tokens->use_credential_store);
  EXPECT_EQ(fake.bridge->context->latest_snapshot.value.overall_state, kSyncUpToDate);
  // The thread is looked for while the stop flag is still clear; only the destructor of
  // RecordingShell sets it.
  EXPECT_TRUE(sync_thread_running());
  EXPECT_FALSE(fake.bridge->stop->load());
}

// A link in place of the configuration folder is followed when its target belongs to the user,
// unlike links in the temporary fallback, which are refused. Settings are read and the database is
// made in the target.
TEST(SyncStart, ALinkedConfigurationFolderOfOurOwnIsUsed) {
  TempHome home;
  const fs::path real = home.dir / "real";
  fs::create_directory(real);
  // Sets exactly 0700, whatever the umask left from the creation.
  fs::permissions(real, fs::perms::owner_all);
  test::write_text(real / "settings.json", "{\"welcomed\": true}");
  // Makes only the parent, because the link itself has to take the last name of the path.
  fs::create_directories(home.config().parent_path());
  fs::create_directory_symlink(real, home.config());
  RecordingShell fake;
  ASSERT_TRUE(setup_app(args_of({}), fake.shell()).ok());
  EXPECT_TRUE(fake.state->settings.welcomed);
  EXPECT_TRUE(fs::is_regular_file(real / "sync" / "state.db"));
  EXPECT_EQ(mode_of(real / "sync"), 0700u);
}

// Sync being unable to store anything is not a set-up failure: the bridge is still handed over and
// its thread still runs, without a word on standard error.
TEST(SyncStart, AnUnwritableSyncFolderStillRegistersTheBridge) {
  ScratchDir dir;
  test::write_text(dir / "file", "x");
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "file").string());  // no folder can be made under it
  RecordingShell fake;
  test::StderrCapture err;
  ASSERT_TRUE(setup_app(args_of({}), fake.shell()).ok());
  EXPECT_EQ(err.text(), "");
  ASSERT_TRUE(fake.bridge);
  EXPECT_TRUE(sync_thread_running());
}

// A uid the user database does not know, so the child has no home at all.
uid_t unknown_uid() {
  for (uid_t uid = 64000; uid < 64100; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
  return 0;
}

// With no home and no configuration base, sync falls back to tarlume-desktop/sync under TMPDIR,
// where other users can create names first. Root plants each situation, then a child process runs
// set-up as an ordinary user. A refused folder must leave set-up working, with the bridge naming
// no database.
TEST(SyncStart, TheTemporaryFallbackIsUsedOnlyWhenItIsOurOwn) {
  if (auto why = test::without_root("to drop to another user")) GTEST_SKIP() << *why;
  const uid_t uid = unknown_uid();
  ASSERT_NE(uid, 0u);
  enum class Plant { Nothing, OtherParent, OtherSync, LinkParent, LinkSync, OpenParent };
  struct Case {
    const char* what;
    Plant plant;
    // Whether state.db is expected in the fallback folder.
    bool used;
  };
  const Case cases[] = {
      {"a clean temporary folder", Plant::Nothing, true},
      {"tarlume-desktop made by another user", Plant::OtherParent, false},
      {"sync made by another user", Plant::OtherSync, false},
      {"tarlume-desktop a link", Plant::LinkParent, false},
      {"sync a link", Plant::LinkSync, false},
      {"tarlume-desktop open to all", Plant::OpenParent, false},
  };
  for (const Case& c : cases) {
    ScratchDir tmp;
    // The mode of a shared /tmp: anyone may create entries, and the sticky bit keeps users from
    // removing each other's. Without it the child's uid could not create its folder here.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
    const fs::path parent = tmp / "tarlume-desktop";
    const fs::path sync = parent / "sync";
    const fs::path elsewhere = tmp / "elsewhere";
    // The explicit chmod sets the exact mode, since the one from create_directory depends on the
    // umask.
    auto own = [](const fs::path& p, uid_t who, mode_t mode) {
      fs::create_directory(p);
      ASSERT_EQ(::chown(p.c_str(), who, who), 0);
      ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    };
    switch (c.plant) {
      case Plant::Nothing: break;
      case Plant::OtherParent: own(parent, test::kOtherUser, 0755); break;
      // The foreign folder is open to all, so the child could write there; only the check of its
      // owner can make it refuse.
      case Plant::OtherSync:
        own(parent, uid, 0700);
        own(sync, test::kOtherUser, 0777);
        break;
      // The target is the child's own and private, so the link itself is the only ground for
      // refusal. The same holds for LinkSync.
      case Plant::LinkParent:
        own(elsewhere, uid, 0700);
        fs::create_directory_symlink(elsewhere, parent);
        break;
      case Plant::LinkSync:
        own(parent, uid, 0700);
        own(elsewhere, uid, 0700);
        fs::create_directory_symlink(elsewhere, sync);
        break;
      case Plant::OpenParent: own(parent, uid, 0777); break;
    }
    // The child cannot report through the parent's test macros, so it gathers each difference as
    // text; an empty report means the case passed.
    const std::string report = test::run_in_child(
        [&]() -> std::string {
          ::unsetenv("HOME");
          ::unsetenv("XDG_CONFIG_HOME");
          ::setenv("TMPDIR", tmp.path().c_str(), 1);
          std::string out;
          if (config_folder(kId)) out += "a configuration folder was found; ";
          if (!system_download_folder().empty()) out += "a download folder was found; ";
          // Left to the child's end: its destructor would wait for the parent's threads.
          RecordingShell& fake = *new RecordingShell;
          test::StderrCapture err;
          if (!setup_app(args_of({}), fake.shell()).ok()) return out + "set-up failed";
          if (!fake.bridge || !fake.state) out += "nothing registered; ";
          // This look follows links, so a database written through a linked folder is seen here as
          // well.
          const bool made = fs::is_regular_file(sync / "state.db");
          if (made != c.used) out += made ? "state.db made; " : "no state.db; ";
          if (c.used && mode_of(sync) != 0700) out += "sync not 0700; ";
          if (!c.used && fake.bridge && !fake.bridge->state_db.empty()) out += "the bridge names a path; ";
          // A database in elsewhere would come through a linked sync folder, and a sync folder in
          // it through a linked parent.
          if (fs::exists(elsewhere / "state.db") || fs::exists(elsewhere / "sync")) out += "written through a link; ";
          if (!err.text().empty()) out += "wrote to standard error; ";
          return out;
        },
        true, std::chrono::seconds(60), uid);
    EXPECT_EQ(report, "") << c.what;
  }
}

}  // namespace
}  // namespace tarlume
