// The settings commands through the dispatch: what each stores (and saves) for the
// edge cases of their words and numbers, the server entries, and the refusals, which
// change, save and publish nothing.
#include "desktop/app/settings_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_write.h"
#include "desktop/store/settings.h"
#include "tests/desktop/app/command_fixture.h"

namespace tarlume {
namespace {

using test::CommandTest;

// Builds the arguments through the JSON writer, so a host with tabs or non-ASCII spaces is escaped
// correctly. The transport is plain text rather than a Transport, which lets a test send a word
// that names no transport.
std::string host_args(std::string_view host, std::string_view transport = "udp", int lanes = 4,
                      bool auto_update = false) {
  std::string out;
  json::Writer(out)
      .begin_object()
      .field("host", host)
      .field("transport", transport)
      .field("lanes", lanes)
      .field("autoUpdate", auto_update)
      .end_object();
  return out;
}

// The last three values are ones no save_server argument carries, so they default to 0. A test
// sets them to show that a save leaves them alone.
ServerSettings entry(std::string host, Transport t, uint8_t lanes, bool auto_update, uint64_t best = 0,
                     uint8_t used = 0, uint64_t saved = 0) {
  return ServerSettings{std::move(host), t, lanes, auto_update, best, used, saved};
}

TEST_F(CommandTest, EachSettingStoresWhatItsCommandSays) {
  struct Row {
    const char* command;
    const char* arguments;
    std::function<bool(const Settings&)> stored;
  };
  // The numbers are brought into range rather than refused. For parallel, 0 becomes 1, 12 becomes
  // 8 and 5 stays. For lanes, 40 becomes 16, but 0 is a value of its own and is kept. The speed
  // limit has no such cap: the largest 32-bit number is stored as it is.
  const Row rows[] = {
      {"set_parallel", R"({"n":0})", [](const Settings& s) { return s.parallel == 1; }},
      {"set_parallel", R"({"n":12})", [](const Settings& s) { return s.parallel == 8; }},
      {"set_parallel", R"({"n":5})", [](const Settings& s) { return s.parallel == 5; }},
      {"set_lanes", R"({"lanes":40})", [](const Settings& s) { return s.lanes == 16; }},
      {"set_lanes", R"({"lanes":0})", [](const Settings& s) { return s.lanes == 0; }},
      {"set_lanes", R"({"lanes":7})", [](const Settings& s) { return s.lanes == 7; }},
      {"set_speed_limit", R"({"mbps":4294967295})",
       [](const Settings& s) { return s.speed_limit_mbps == 4294967295u; }},
      {"set_transport", R"({"transport":"https"})", [](const Settings& s) { return s.transport == Transport::Https; }},
      {"set_start_mode", R"({"mode":"now"})", [](const Settings& s) { return s.start_mode == StartMode::Now; }},
      {"set_if_exists", R"({"mode":"compare"})", [](const Settings& s) { return s.if_exists == IfExists::Compare; }},
      {"set_beta_updates", R"({"on":true})", [](const Settings& s) { return s.beta_updates; }},
      {"set_start_at_login", R"({"on":false})", [](const Settings& s) { return !s.start_at_login; }},
  };
  // The rows share one state and run in order, so the publish count runs on from row to row: each
  // accepted command must add exactly one.
  int publishes = 0;
  for (const Row& r : rows) {
    EXPECT_EQ(reply(r.command, r.arguments), reply_null()) << r.command << r.arguments;
    EXPECT_TRUE(r.stored(settings())) << r.command << r.arguments;
    // Reads the settings back from the config folder, so a command that changed only the memory
    // would fail here.
    EXPECT_TRUE(r.stored(load_settings(state_->config_dir))) << "saved: " << r.command << r.arguments;
    EXPECT_EQ(published(), ++publishes);
  }
  // Of all the rows only set_start_at_login may reach the shell, and it does so once, with the
  // value it was given.
  EXPECT_EQ(shell_.autostart_calls(), (std::vector<bool>{false}));
}

TEST_F(CommandTest, WrongWordsAreRefusedAndChangeNothing) {
  // A copy of the whole settings, so a change to any compared member shows, not only to the one
  // the command names.
  const Settings before = settings();
  const struct {
    const char* command;
    const char* arguments;
    std::string_view sentence;
  } rows[] = {
      {"set_start_mode", R"({"mode":"QUEUE"})", kChooseStartMode},
      {"set_start_mode", R"({"mode":" now"})", kChooseStartMode},
      {"set_if_exists", R"({"mode":"Ask"})", kChooseIfExists},
      {"set_if_exists", R"({"mode":"replace "})", kChooseIfExists},
      {"set_transport", R"({"transport":"UDP"})", kChooseTransport},
      {"set_transport", R"({"transport":""})", kChooseTransport},
  };
  // The words must match exactly: another case, a space before or after, or an empty word is
  // refused with the sentence of its own setting.
  for (const auto& r : rows) {
    EXPECT_EQ(reply(r.command, r.arguments), reply_error(std::string(r.sentence))) << r.command << r.arguments;
  }
  EXPECT_EQ(settings(), before);
  // No file may appear at all, which shows that a refusal does not even write the old settings
  // again.
  EXPECT_FALSE(std::filesystem::exists(*state_->config_dir / "settings.json"));
  EXPECT_EQ(published(), 0);
}

TEST_F(CommandTest, SaveServerNormalisesTheHostOrRefusesIt) {
  const std::string ask = type_server_name_sentence();
  // The sentence is spelled out once here; the rows below then reuse it, so a change of wording
  // fails in one clear place.
  EXPECT_EQ(ask, "Type the server's name, such as files.example.com.");
  const struct {
    std::string host;
    std::string transport;
    std::optional<std::string> stored;  // none: refused
    std::string_view sentence = {};
  } rows[] = {
      {"", "carrier-pigeon", std::nullopt, kChooseTransport},
      {"files.example.com", "Auto", std::nullopt, kChooseTransport},
      {"HTTPS://Files.Example.COM:8443/path/to?q=1#frag", "tcp", "files.example.com:8443"},
      {"\u00a0 files.example.org\t\u2003", "auto", "files.example.org"},
      {"[::1]:9000", "udp", "[::1]:9000"},
      {"   ", "udp", std::nullopt, ask},
      {"files_example.com", "udp", std::nullopt, ask},
      {"ana@files.example.com", "udp", std::nullopt, ask},
      {"files example.com", "udp", std::nullopt, ask},
      {"https://", "udp", std::nullopt, ask},
      {"/just/a/path", "udp", std::nullopt, ask},
  };
  std::vector<std::string> want;
  for (const auto& r : rows) {
    const CommandReply got = reply("save_server", host_args(r.host, r.transport));
    if (r.stored) {
      EXPECT_EQ(got, reply_null()) << r.host;
      // Collects the accepted hosts in the order sent; the list in the settings must hold the same
      // ones in the same order, so a new server goes to the end.
      want.push_back(*r.stored);
    } else {
      EXPECT_EQ(got, reply_error(std::string(r.sentence))) << r.host;
    }
  }
  std::vector<std::string> hosts;
  for (const ServerSettings& s : settings().servers) hosts.push_back(s.host);
  EXPECT_EQ(hosts, want);
  // Three rows are accepted, so three publishes; the refused rows add none.
  EXPECT_EQ(published(), static_cast<int>(want.size()));
}

TEST_F(CommandTest, SaveServerChangesThreeMembersOfAKnownHost) {
  {
    const std::lock_guard lock(state_->lock);
    // With remembering off, an explicit save_server still changes and adds entries, as the checks
    // below expect.
    state_->settings.remember_servers = false;
    state_->settings.servers = {entry("Files.Example.com", Transport::Udp, 2, true, 900, 3, 1700000000),
                                entry("files.example.com:8443", Transport::Tcp, 1, false)};
  }
  // Finds the first entry although the case differs, and leaves the entry with the same name and
  // port 8443 alone. The 200 lanes become 16.
  EXPECT_EQ(reply("save_server", host_args("files.EXAMPLE.com", "https", 200, false)), reply_null());
  // The two clock readings enclose only the save that adds a host. The times are whole seconds, so
  // both bounds are inclusive.
  const uint64_t before = unix_now_secs();
  EXPECT_EQ(reply("save_server", host_args("new.example.com", "tcp", 3, true)), reply_null());
  const uint64_t after = unix_now_secs();
  const Settings s = settings();
  ASSERT_EQ(s.servers.size(), 3u);
  // The stored spelling of the host, the best rate, the lanes used and the save time all survive;
  // only transport, lanes and auto update are new.
  EXPECT_EQ(s.servers[0], entry("Files.Example.com", Transport::Https, 16, false, 900, 3, 1700000000));
  EXPECT_EQ(s.servers[1], entry("files.example.com:8443", Transport::Tcp, 1, false));
  const ServerSettings& added = s.servers[2];
  EXPECT_EQ(added.host, "new.example.com");
  EXPECT_EQ(added.transport, Transport::Tcp);
  EXPECT_EQ(added.lanes, 3);
  EXPECT_TRUE(added.auto_update);
  EXPECT_EQ(added.best_bps, 0u);
  EXPECT_GE(added.saved_at, before);
  EXPECT_LE(added.saved_at, after);
  EXPECT_EQ(load_settings(state_->config_dir).servers, s.servers);
}

TEST_F(CommandTest, RemoveServerMatchesTheWholeHostInAnyCase) {
  {
    const std::lock_guard lock(state_->lock);
    state_->settings.servers = {entry("files.example.com", Transport::Udp, 2, true),
                                entry("files.example.com:8443", Transport::Tcp, 1, false),
                                entry("other.example", Transport::Auto, 0, false)};
  }
  // Unlike save_server, the host is not normalised here, so a full URL matches no entry. That is
  // no error: the reply is null and the list keeps its three entries.
  EXPECT_EQ(reply("remove_server", R"({"host":"https://files.example.com/"})"), reply_null());
  EXPECT_EQ(settings().servers.size(), 3u);
  EXPECT_EQ(reply("remove_server", R"({"host":"FILES.example.COM"})"), reply_null());
  std::vector<std::string> hosts;
  for (const ServerSettings& s : settings().servers) hosts.push_back(s.host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"files.example.com:8443", "other.example"}));
  // One publish for each of the two removals, including the one that found nothing.
  EXPECT_EQ(published(), 2);
  EXPECT_EQ(load_settings(state_->config_dir).servers.size(), 2u);

  // Turning remembering off keeps the two servers already listed; it takes clear_servers to empty
  // the list.
  EXPECT_EQ(reply("set_remember_servers", R"({"on":false})"), reply_null());
  EXPECT_FALSE(settings().remember_servers);
  EXPECT_EQ(settings().servers.size(), 2u);
  EXPECT_EQ(reply("clear_servers"), reply_null());
  EXPECT_TRUE(settings().servers.empty());
}

TEST_F(CommandTest, AStartAtLoginRefusalChangesNothing) {
  // The setting starts out true and the command asks for false, so a value stored in spite of the
  // shell's refusal would show. The shell's reason ends up after the colon of the reply.
  shell_.refuse_autostart("the session bus is gone");
  EXPECT_EQ(reply("set_start_at_login", R"({"on":false})"),
            reply_error("Could not change whether Tarlume Desktop starts when you sign in: the session bus is gone"));
  EXPECT_TRUE(settings().start_at_login);
  EXPECT_EQ(published(), 0);
  EXPECT_FALSE(std::filesystem::exists(*state_->config_dir / "settings.json"));
}

TEST_F(CommandTest, ChooseDownloadDirKeepsTheFolderOnCancel) {
  // No folder has been answered yet, which counts as a cancelled choice: the reply is null as on
  // success, but nothing is stored or published.
  EXPECT_EQ(reply("choose_download_dir"), reply_null());
  EXPECT_EQ(settings().download_dir, std::nullopt);
  EXPECT_EQ(published(), 0);
  shell_.answer_folder(std::filesystem::path(at("elsewhere")));
  EXPECT_EQ(reply("choose_download_dir"), reply_null());
  EXPECT_EQ(settings().download_dir, std::filesystem::path(at("elsewhere")));
  EXPECT_EQ(load_settings(state_->config_dir).download_dir, std::filesystem::path(at("elsewhere")));
  EXPECT_EQ(published(), 1);
}

TEST_F(CommandTest, RaisingTheParallelLimitStartsWaitingJobs) {
  {
    const std::lock_guard lock(state_->lock);
    // Job 1 runs and fills the limit of 1, while jobs 2 and 3 wait. The block ends before the
    // command is sent, so the test does not hold the lock while the command works on the state.
    state_->settings.parallel = 1;
    for (uint64_t id = 1; id <= 3; ++id) {
      Job job;
      job.id = id;
      job.started_at = 100 + id;
      job.driven.state = id == 1 ? JobState::Running : JobState::Queued;
      job.ticket_text = "tl2:ticket-" + std::to_string(id);
      TicketView view;
      view.host = "files.example.com";
      view.direction = "download";
      view.remote_path = "report.pdf";
      view.file_name = "report.pdf";
      view.size = 4096;
      job.set_ticket(view);
      state_->jobs.push_back(std::move(job));
    }
  }
  EXPECT_EQ(reply("set_parallel", R"({"n":2})"), reply_null());
  // A limit of 2 with one job running leaves one free place, so job 2 starts and job 3 goes on
  // waiting.
  EXPECT_EQ(started(), (std::vector<uint64_t>{2}));
}

}  // namespace
}  // namespace tarlume
