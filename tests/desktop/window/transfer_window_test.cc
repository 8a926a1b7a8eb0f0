// A download from link to verified file in the real window, as a new user runs it: the
// loopback server's link typed into the paste box, Start, the card moving; one lane more
// through + on the card restarts the worker with it; Pause tells the server and leaves
// a paused card, Resume has the server send only the rest; the finished card in the
// history, the job saved done and verified, and the copy equal to the served file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/desktop/window/driven_window.h"
#include "tests/desktop/window/page_waits.h"
#include "tests/desktop/window/window_fixture.h"
#include "tests/desktop/window/window_peers.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::DrivenWindow;
using test::job_where;
using test::MiB;
using test::page_json_text;
using test::text_of;
using test::u64_of;
using test::wait_in_page;
using test::WindowPeers;

// Big enough that the steps below come well before the end at the server's pace, small
// enough for a loaded machine under a sanitizer.
constexpr uint64_t kSize = 128 * MiB;
constexpr double kRate = 6e6;

// The job as the snapshot has it now, for a failure's message.
std::string job_now(DrivenWindow& w, uint64_t id) {
  Result<json::Value> snap = test::snapshot_of(w);
  if (!snap.ok()) return snap.error().text();
  const json::Value* jobs = snap->find("jobs");
  for (const json::Value& j : jobs != nullptr && jobs->as_array() != nullptr ? *jobs->as_array() : json::Value::Array{}) {
    if (u64_of(j, "id") == id) return page_json_text(j);
  }
  return "no job " + std::to_string(id);
}

class TransferWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::optional<std::string> why = test::without_webdriver()) GTEST_SKIP() << *why;
    if (display_.name().empty()) GTEST_SKIP() << "Xvfb could not start";
  }
  // Clicks the page's element with data-key `key` once it is there.
  static void click_key(DrivenWindow& w, const std::string& key) { click(w, "[data-key=\"" + key + "\"]"); }
  static void click(DrivenWindow& w, const std::string& selector) {
    const std::string& key = selector;
    ASSERT_TRUE(wait_in_page(w, "document.querySelector('" + selector + "')").ok()) << key;
    Result<std::string> element = w.session().find(selector);
    ASSERT_TRUE(element.ok()) << element.error().text();
    Status clicked = w.session().click(*element);
    ASSERT_TRUE(clicked.ok()) << key << ": " << clicked.error().text();
  }

  test::Display display_;
  test::ScratchDir home_;
};

TEST_F(TransferWindowTest, ALinkDownloadedWithALaneMoreAPauseAndAResumeEndsVerified) {
#if defined(__SANITIZE_THREAD__)
  // Under this sanitizer, beside the other tests, the worker and the web view are too
  // slow for a live download to get going within the page's waits; release and
  // AddressSanitizer runs drive it.
  GTEST_SKIP() << "a live download through the window is too slow under ThreadSanitizer";
#endif
  Result<std::unique_ptr<WindowPeers>> peers = WindowPeers::start(home_, {.size = kSize, .rate = kRate});
  ASSERT_TRUE(peers.ok()) << peers.error().text();
  // Tarlume UDP chosen in Settings: under Automatic the fast route never names the
  // protocol it took, and the lanes cannot be changed while it is being chosen.
  test::write_text(test::window_config_dir(home_) / "settings.json", R"({"transport":"udp"})");
  Result<std::unique_ptr<DrivenWindow>> started = DrivenWindow::start(display_.name(), home_, test::real_setup_env());
  ASSERT_TRUE(started.ok()) << started.error().text();
  DrivenWindow& w = **started;

  ASSERT_TRUE(wait_in_page(w, "!document.getElementById('welcome').hidden").ok());
  click(w, "#welcome-ok");
  Result<std::string> box = w.session().find("#paste");
  ASSERT_TRUE(box.ok()) << box.error().text();
  ASSERT_TRUE(w.session().send_keys(*box, (*peers)->link() + "\xee\x80\x87").ok());  // U+E007: Enter
  Result<json::Value> offer = wait_in_page(
      w, "window.__TARLUME__.invoke('snapshot').then((s) => (s.offers || [])[0] || null)");
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  click_key(w, "offer-" + std::to_string(u64_of(*offer, "id")) + "-start");

  Result<json::Value> running = wait_in_page(
      w, "window.__TARLUME__.invoke('snapshot').then((s) => (s.jobs || []).find((j) => j.state === 'running' && j.done > 0) || null)");
  ASSERT_TRUE(running.ok()) << running.error().text();
  const uint64_t id = u64_of(*running, "id");
  const std::string job = "job-" + std::to_string(id);
  ASSERT_TRUE(w.screenshot("transfer-early").ok());

  {
    SCOPED_TRACE("one lane more");
    Result<json::Value> chosen = wait_in_page(
        w, job_where(id, "j.lanesRunning > 0 && !j.lanesPending && document.querySelector('[data-key=\"" + job +
                             "-lanes-up\"]:not([aria-disabled])')"));
    ASSERT_TRUE(chosen.ok()) << chosen.error().text() << "\n" << job_now(w, id);
    const uint64_t lanes = u64_of(*chosen, "lanesRunning");
    click_key(w, job + "-lanes-up");
    Result<json::Value> more = wait_in_page(w, job_where(id, "j.lanesRunning === " + std::to_string(lanes + 1)));
    ASSERT_TRUE(more.ok()) << more.error().text() << " (from " << lanes << " lanes)";
    EXPECT_EQ(text_of(*more, "state"), "running");
  }

  uint64_t held = 0;
  {
    SCOPED_TRACE("pause");
    ASSERT_TRUE(wait_in_page(w, job_where(id, "j.state === 'running' && j.done >= " + std::to_string(kSize / 4))).ok());
    // The restart for the lane may have told the server of its own stop.
    const size_t stops_before = (*peers)->server().stop_log().size();
    click_key(w, job + "-pause");
    Result<json::Value> paused = wait_in_page(w, job_where(id, "j.state === 'paused'"));
    ASSERT_TRUE(paused.ok()) << paused.error().text();
    held = u64_of(*paused, "done");
    EXPECT_GT(held, 0U);
    EXPECT_LT(held, kSize);
    Result<json::Value> card = wait_in_page(
        w, "(() => { const c = document.querySelector('[data-key=\"" + job +
               "\"]'); return c && document.querySelector('[data-key=\"" + job + "-resume\"]') && c.textContent; })()");
    ASSERT_TRUE(card.ok()) << card.error().text();
    EXPECT_NE(page_json_text(*card).find("Paused"), std::string::npos) << page_json_text(*card);
    ASSERT_TRUE(w.screenshot("transfer-paused").ok());
    const std::vector<std::string> stops = (*peers)->server().stop_log();
    ASSERT_EQ(stops.size(), stops_before + 1);
    EXPECT_NE(stops.back().find("\"paused\""), std::string::npos) << stops.back();
  }

  {
    SCOPED_TRACE("resume to the end");
    const size_t sessions = (*peers)->sends().size();
    click_key(w, job + "-resume");
    ASSERT_TRUE(wait_in_page(w, job_where(id, "j.state === 'running' && j.done > " + std::to_string(held))).ok());
    ASSERT_TRUE(w.screenshot("transfer-late").ok());
    Result<json::Value> done = wait_in_page(w, job_where(id, "j.state !== 'running' && j.state !== 'queued'"));
    ASSERT_TRUE(done.ok()) << done.error().text();
    ASSERT_EQ(text_of(*done, "state"), "done") << page_json_text(*done);
    // The resumed session began from what had arrived and sent only the rest.
    const std::vector<testpeer::EngineSendEnd> sends = (*peers)->sends();
    ASSERT_EQ(sends.size(), sessions + 1);
    ASSERT_TRUE(sends.back().outcome.has_value()) << sends.back().status;
    const SendOutcome& last = *sends.back().outcome;
    EXPECT_GE(last.resumed_bytes, held / 2) << "held " << held;
    EXPECT_EQ(last.acked_bytes, kSize);
    // What went on the wire: the rest and its headers and resends, not the whole file.
    EXPECT_LT(last.wire_bytes, (kSize - last.resumed_bytes) * 11 / 10)
        << "resumed " << last.resumed_bytes << ", held " << held;
  }

  {
    SCOPED_TRACE("the history and the files");
    Result<json::Value> row = wait_in_page(w, "document.querySelector('#history [data-key=\"" + job + "\"]') !== null");
    ASSERT_TRUE(row.ok()) << row.error().text();
    ASSERT_TRUE(w.screenshot("transfer-history").ok());
    Result<json::Value> snap = test::snapshot_of(w);
    ASSERT_TRUE(snap.ok());
    std::ifstream saved(test::window_config_dir(home_) / "transfers.json");
    std::stringstream text;
    text << saved.rdbuf();
    Result<json::Value> jobs = json::parse(text.str());
    ASSERT_TRUE(jobs.ok() && jobs->as_array() != nullptr) << text.str();
    ASSERT_EQ(jobs->as_array()->size(), 1U);
    const json::Value& kept = jobs->as_array()->front();
    EXPECT_EQ(text_of(kept, "state"), "done");
    EXPECT_EQ(kept.find("verified") != nullptr ? kept.find("verified")->as_bool() : std::nullopt, std::optional<bool>(true));
    const fs::path copy = fs::path(text_of(kept, "local")) / "file.bin";
    const std::optional<std::string> want = test::b3sum_file((*peers)->served());
    ASSERT_TRUE(want.has_value()) << "b3sum did not run";
    EXPECT_EQ(test::b3sum_file(copy), want) << copy;
  }
  ASSERT_TRUE(w.close().ok());
  EXPECT_TRUE(w.lines().next_starting("exit "));
}

}  // namespace
}  // namespace tarlume
