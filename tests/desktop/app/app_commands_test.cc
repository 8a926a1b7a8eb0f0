// The dispatch's own bodies and the small ones: dismissing offers with and without a
// clash, the vendor's addresses, the version and support lines, the welcome, the notice
// and update lines, quitting with a picker still open, and the snapshot.
#include "desktop/app/app_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/release.h"
#include "desktop/app/state_view.h"
#include "desktop/store/settings.h"
#include "engine/ticket/ticket.h"
#include "tests/desktop/app/command_fixture.h"
#include "tests/support/files.h"
#include "tests/support/gate.h"
#include "tests/support/scratch.h"
#include "version/version.h"

namespace tarlume {
namespace {

using test::CommandTest;

// Builds a download offer in which only the ticket text and the clash vary. The text is what the
// recorded outcomes show, so each test gives its offers different ones.
LinkOffer offer_with(std::string ticket_text, bool clash) {
  LinkOffer offer;
  offer.ticket.host = "files.example.com";
  offer.ticket.direction = "download";
  offer.ticket.file_name = "report.pdf";
  offer.ticket_text = std::move(ticket_text);
  if (clash) offer.clash = FileClash{"report.pdf", 10, 1700000001, std::nullopt, std::nullopt, std::nullopt};
  return offer;
}

// Builds a job that waits in the queue with its ticket view filled in. The ticket text follows
// from the id: job 1 has "tl2:ticket-1".
Job queued_job(uint64_t id) {
  Job job;
  job.id = id;
  job.started_at = 100;
  job.driven.state = JobState::Queued;
  job.ticket_text = "tl2:ticket-" + std::to_string(id);
  TicketView view;
  view.host = "files.example.com";
  view.direction = "download";
  view.remote_path = "report.pdf";
  view.file_name = "report.pdf";
  view.size = 4096;
  job.set_ticket(view);
  return job;
}

TEST_F(CommandTest, DismissSaysKeptOnlyForAClashAndAlwaysPublishes) {
  const uint64_t clashing = add_offer(offer_with("tl2:clash", true));
  const uint64_t plain = add_offer(offer_with("tl2:plain", false));
  const uint64_t other = add_offer(offer_with("tl2:other", false));

  EXPECT_EQ(reply("dismiss", "{\"offer\":" + std::to_string(clashing) + "}"), reply_null());
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"tl2:clash kept 0"}));
  EXPECT_EQ(reply("dismiss", "{\"offer\":" + std::to_string(plain) + "}"), reply_null());
  // No offer has this id, yet the answer is the same as for a real one and the state is published
  // again, which makes three publishes for three calls.
  EXPECT_EQ(reply("dismiss", R"({"offer":777})"), reply_null());
  EXPECT_EQ(outcomes().size(), 1u);
  EXPECT_EQ(published(), 3);
  const std::lock_guard lock(state_->lock);
  ASSERT_EQ(state_->offers.size(), 1u);
  EXPECT_EQ(state_->offers[0].id, other);
}

TEST_F(CommandTest, OpenUpdateTakesOnlyTheVendorsHttpsAddresses) {
  const std::string origin = site_origin();
  ASSERT_TRUE(origin.starts_with("https://")) << origin;
  const std::string host = origin.substr(8);
  std::string upper = host;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The host must contain a letter, or the upper-case row below would equal an address on the real
  // host and test nothing.
  ASSERT_NE(upper, host);
  struct Row {
    std::string url;
    bool opens;
  };
  // The right origin is not enough: alone or with a bare slash it is refused. So are plain http, a
  // host in capitals, a longer host that merely begins with the vendor's, and a leading space.
  const Row rows[] = {
      {origin + "/", false},
      {origin + "/releases/v2.18.0-beta.1/", true},
      {origin + "/d", true},
      {origin, false},
      {"http://" + host + "/", false},
      {"https://" + upper + "/", false},
      {"https://elsewhere.example/", false},
      {"https://" + host + ".elsewhere.example/", false},
      {" " + origin + "/", false},
  };
  for (const Row& r : rows) {
    std::string args;
    json::Writer(args).begin_object().field("url", r.url).end_object();
    const CommandReply got = reply("open_update", args);
    EXPECT_EQ(got, r.opens ? reply_null() : reply_error(std::string(kNotDownloadAddress))) << r.url;
  }
  // A refused address must not have reached the browser before its error was answered, so only the
  // two accepted ones are listed, in order.
  EXPECT_EQ(shell_.opened_list(),
            (std::vector<std::string>{"browser " + origin + "/releases/v2.18.0-beta.1/", "browser " + origin + "/d"}));
  EXPECT_EQ(published(), 0);
}

TEST_F(CommandTest, TheDownloadPageOpensAndAnOpenerFailureIsSaid) {
  EXPECT_EQ(reply("open_download"), reply_null());
  EXPECT_EQ(shell_.opened_list(), (std::vector<std::string>{"browser " + site_origin() + "/download"}));
  shell_.fail_opener("no browser here");
  EXPECT_EQ(reply("open_download"), reply_error("Could not open your browser: no browser here"));
  std::string args;
  json::Writer(args).begin_object().field("url", site_origin() + "/download").end_object();
  // This address passes the vendor check, so the error must be the opener's and not the refusal of
  // the address.
  EXPECT_EQ(reply("open_update", args), reply_error("Could not open your browser: no browser here"));
  EXPECT_EQ(published(), 0);
}

TEST(SupportLine, FollowsTheMajorVersion) {
  // Only the text before the first dot counts, and it must be a number above zero that fits 64
  // bits. A leading plus is accepted; "0" and "00" are not. The largest value,
  // 18446744073709551615, passes, and one more overflows.
  const struct {
    const char* version;
    bool line;
  } rows[] = {
      {"2.17.0", true},   {"0.9.1", false}, {"x.1", false},  {"+3.0", true},
      {"", false},        {"+", false},     {"-1.0", false}, {"12", true},
      {"18446744073709551615.0", true},     {"18446744073709551616.0", false},
      {"2a.0", false},    {"00.1", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(support_line(r.version), r.line ? std::optional<std::string>("Support: Current.") : std::nullopt)
        << r.version;
  }
}

TEST_F(CommandTest, VersionAndSupportAnswerTexts) {
  // The texts expected below spell this number out, so a change of release shows up here first.
  EXPECT_EQ(kRelease, "2.17.0");
  EXPECT_EQ(reply("build_version"), reply_text("2.17.0-dev.17 (" + std::string(build_id()) + ")"));
  EXPECT_EQ(reply("support_status"), reply_json("\"Support: Current.\""));
  EXPECT_EQ(published(), 0);
}

TEST_F(CommandTest, WelcomedSavesAndPublishes) {
  EXPECT_EQ(reply("welcomed"), reply_null());
  EXPECT_TRUE(settings().welcomed);
  // Read back from the directory, because a flag set only in memory would pass the line before.
  EXPECT_TRUE(load_settings(state_->config_dir).welcomed);
  EXPECT_EQ(published(), 1);
}

TEST_F(CommandTest, DismissUpdateStartsNoQueuedJobWhileDismissNoticeMay) {
  {
    // The braces let go of the lock before the command is dispatched, since a command taking it on
    // this same thread would hang.
    const std::lock_guard lock(state_->lock);
    state_->jobs.push_back(queued_job(1));
    state_->next_id = 2;
    state_->notice = "A notice.";
    state_->update = "Version 2.18.0 is out.";
  }
  EXPECT_EQ(reply("dismiss_update"), reply_null());
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(published(), 1);
  {
    const std::lock_guard lock(state_->lock);
    EXPECT_FALSE(state_->update.has_value());
    EXPECT_EQ(state_->notice, "A notice.");
  }
  EXPECT_EQ(reply("dismiss_notice"), reply_null());
  // Dismissing the notice also gives the queue a chance, so waiting job 1 starts now, while
  // dismissing the update left it alone.
  EXPECT_EQ(started(), (std::vector<uint64_t>{1}));
  EXPECT_EQ(notice(), std::nullopt);
  // A lower bound only, because the job that was started may publish as well.
  EXPECT_GE(published(), 2);
}

TEST_F(CommandTest, QuitExitsWhileAPickerIsOpen) {
  test::Gate picker;
  shell_.hold_pickers([&picker] { picker.pass(); });
  std::optional<CommandReply> picked;
  // Dispatched with its own callback, because the answer can come only after the gate opens and
  // the test has to go on meanwhile.
  ASSERT_TRUE(dispatch_command(ctx_, CommandCall{"choose_folder", *json::parse(R"({"offer":1})"),
                                                 [&picked](CommandReply r) { picked = std::move(r); }}));
  // Without this wait quit could run before the picker was open, and the test would prove nothing.
  ASSERT_TRUE(picker.wait_arrived(1));
  EXPECT_EQ(reply("quit"), reply_null());
  EXPECT_EQ(shell_.exits(), (std::vector<int>{0}));
  EXPECT_FALSE(picked.has_value());
  picker.open();
  // The callback writes to a local of this test, so the answer has to arrive before the test
  // returns.
  EXPECT_TRUE(shell_.run_until([&] { return picked.has_value(); }));
  EXPECT_EQ(picked, reply_null());
}

TEST_F(CommandTest, QuitEndsTheProcessWhenTheShellCannotExit) {
  const std::string written = at("written.txt");
  // Quitting ends the whole process, so it is tried in a child. Any text in the report means that
  // the file could not be opened or that cmd_quit returned.
  const std::string report = test::run_in_child(
      [&] {
        shell_.refuse_exit();
        // Buffered, so only the flush before the end puts it in the file.
        FILE* f = std::fopen(written.c_str(), "w");
        if (f == nullptr) return std::string("cannot open the file");
        std::fputs("kept", f);
        const CommandReply r = cmd_quit(ctx_, Args{});
        return "quit came back: " + r.text;
      },
      false);
  EXPECT_EQ(report, "");
  EXPECT_EQ(test::read_text(written), "kept");
}

TEST_F(CommandTest, AskQuitAsksTheShell) {
  EXPECT_EQ(reply("ask_quit"), reply_null());
  EXPECT_EQ(shell_.quit_requests(), 1);
  // Asking leaves the decision to the shell, so nothing has exited yet.
  EXPECT_TRUE(shell_.exits().empty());
}

TEST_F(CommandTest, SnapshotIsTheStateEventsText) {
  add_offer(offer_with("tl2:a", true));
  std::string want;
  // Built from the same state as the command's answer, so the two texts must match exactly.
  ASSERT_TRUE(build_state_view(*state_).serialize(want).ok());
  EXPECT_EQ(reply("snapshot"), reply_json(want));
  EXPECT_EQ(published(), 0);
}

TEST_F(CommandTest, StartAnswersTheOffersSentence) {
  // No offer was added, and an unknown id is answered like one that is already gone.
  EXPECT_EQ(reply("start", R"({"offer":5})"), reply_error("This link has already been used or dismissed."));
}


TEST_F(CommandTest, OpenLinkAnswersTheRoutersSentence) {
  std::vector<std::string> checked;
  // Replaces the version check with one that only notes the origin it was given, so the test needs
  // no network.
  ctx_.links.start_version_check = [&checked](std::shared_ptr<AppState>, std::string origin) {
    checked.push_back(std::move(origin));
  };
  const std::string broken = "tarlume://ticket/not-a-ticket";
  const CommandReply refused = reply("open_link", R"({"text":")" + broken + R"("})");
  EXPECT_FALSE(refused.ok);
  // The sentence goes both to the caller and into the notice, and the two must be the same.
  EXPECT_EQ(refused.text, notice());
  EXPECT_NE(refused.text.find("not a Tarlume transfer link"), std::string::npos);

  Ticket t;
  t.v = 1;
  t.h = "files.example.com";
  t.p = 7400;
  t.i = {1};
  t.s = "secret";
  t.d = "download";
  t.n = "report.pdf";
  const std::string link = "tarlume://ticket/" + canonical_ticket_text(t);
  EXPECT_EQ(reply("open_link", R"({"text":")" + link + R"("})"), reply_null());
  // The accepted link also clears the notice that the refused one left.
  EXPECT_EQ(notice(), std::nullopt);
  // The list was shared by both links, so a single entry shows that the refused one led to no
  // check.
  EXPECT_EQ(checked, std::vector<std::string>{"https://files.example.com"});
  // One for each link, as the refused one has a new notice to show.
  EXPECT_EQ(published(), 2);
  const std::lock_guard lock(state_->lock);
  EXPECT_EQ(state_->offers.size(), 1u);
}

}  // namespace
}  // namespace tarlume
