/*
 * Checks how the list of chosen files in an offer is measured, extended and rechecked, and how a
 * destination folder is judged. Most tests put an offer into the fixture's state, call one
 * function with its id, then read back a copy of the offer together with the notice and the number
 * of publishes. Sizes and counts come from a small real tree in the scratch folder, so a change to
 * that tree changes the expected numbers. An accepted call replaces the items and their totals
 * together and publishes once, while a refused one leaves the offer, the notice and the publish
 * count alone.
 */
#include "desktop/jobs/offer_items.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "receive/page/receive_limits.h"
#include "tests/desktop/jobs/offer_fixture.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::ticket;
using test::write_file;

// Each row changes one field of a common base, so a wrong answer points to that field. Both
// argument orders are tried because the relation has to be symmetric.
TEST(SameTicketPlaceTest, HostCaseOnlyAndTheSetsMeasure) {
  // The base is a set, since size and file count are part of the comparison only there.
  const TicketView base = [] {
    TicketView v = ticket("download");
    v.set = true;
    v.file_count = 3;
    return v;
  }();
  const struct {
    const char* name;
    void (*change)(TicketView&);
    bool same;
  } cases[] = {
      {"itself", [](TicketView&) {}, true},
      {"host in capitals", [](TicketView& v) { v.host = "Files.EXAMPLE.com"; }, true},
      {"another host", [](TicketView& v) { v.host = "files.example.org"; }, false},
      {"a longer host", [](TicketView& v) { v.host = "files.example.com."; }, false},
      {"remote path in capitals", [](TicketView& v) { v.remote_path = "In/Report.pdf"; }, false},
      {"other direction", [](TicketView& v) { v.direction = "upload"; }, false},
      {"not a set", [](TicketView& v) { v.set = false; }, false},
      {"a set of another file count", [](TicketView& v) { v.file_count = 4; }, false},
      {"a set of another size", [](TicketView& v) { v.size = 1; }, false},
      {"port ignored", [](TicketView& v) { v.web_port = 8443; }, true},
      {"file name ignored", [](TicketView& v) { v.file_name = "other"; }, true},
  };
  for (const auto& c : cases) {
    TicketView other = base;
    c.change(other);
    EXPECT_EQ(same_ticket_place(base, other), c.same) << c.name;
    EXPECT_EQ(same_ticket_place(other, base), c.same) << c.name;
  }
  // Outside a set, size and file count do not count.
  TicketView one = ticket("download");
  TicketView bigger = one;
  // The same differences in size and file count that separate two sets above must not separate two
  // plain downloads.
  bigger.size = 1;
  bigger.file_count = 9;
  EXPECT_TRUE(same_ticket_place(one, bigger));
}

// The tree has two folders named docs and two named pics under different parents, to provoke name
// clashes. The folder a/docs holds 3 + 4 = 7 bytes in 2 files, numbers the measuring and page
// tests rely on.
class OfferItemsTest : public test::OfferTest {
 protected:
  void SetUp() override {
    OfferTest::SetUp();
    write_file(dir_ / "a/docs/x.txt", 3);
    write_file(dir_ / "a/docs/sub/y.txt", 4);
    write_file(dir_ / "b/docs/z.txt", 5);
    write_file(dir_ / "c/pics/p.png", 7);
    write_file(dir_ / "d/pics/q.png", 1);
    write_file(dir_ / "notes.txt", 11);
    fs::create_directories(dir_ / "empty");
  }
};

// One call of add_offer_items: what the offer held before, what is added, and the names left in
// order. An empty message means that nothing was refused, even if some paths were dropped
// silently.
struct AddCase {
  const char* name;
  std::vector<std::string> before;  // relative to the scratch folder
  std::vector<std::string> added;   // relative, unless absolute
  std::vector<std::string> names;   // the items afterwards
  std::optional<std::string> message;
};

TEST_F(OfferItemsTest, AddsChosenPathsOnceByPathAndByName) {
  // Two rules meet here. Another spelling of a path already in the list is dropped without a word,
  // and so is a path that gives no name, such as "/" or "a/..". A different path whose name is
  // taken is refused and named in the message. Refused paths do not join the list, so "d/pics" and
  // "d//pics" are each refused against "c/pics" and the message says "pics, pics".
  const std::vector<AddCase> cases = {
      {"a name already chosen from another parent", {"a/docs"}, {"b/docs"}, {"docs"},
       "Already chosen under the same name: docs"},
      {"the same path twice and a doubled separator", {}, {"c/pics", "c//pics/", "c/./pics"}, {"pics"},
       std::nullopt},
      {"the root, \".\" and a path ending in \"..\"", {}, {"/", ".", "a/.."}, {}, std::nullopt},
      {"two new folders of one name", {}, {"c/pics", "d/pics", "notes.txt"}, {"pics", "notes.txt"},
       "Already chosen under the same name: pics"},
      {"a name refused twice is listed twice", {"c/pics"}, {"d/pics", "d//pics"}, {"pics"},
       "Already chosen under the same name: pics, pics"},
      {"an empty folder", {"notes.txt"}, {"empty"}, {"notes.txt", "empty"}, std::nullopt},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> before;
    for (const std::string& p : c.before) before.push_back(at(p));
    LinkOffer made;
    made.ticket = ticket("upload", true);
    // Only the items are filled in; the offer's total and file count keep their defaults. The
    // comparison at the end therefore passes only if adding measures the whole list again, not if
    // it adds the new sizes to the old totals.
    made.items = measure_chosen_paths(before).value().items;
    const uint64_t id = add_offer(made);
    {
      const std::lock_guard lock(state_->lock);
      // A marker that shows whether the call wrote a notice: it must survive when nothing was
      // refused.
      state_->notice = "earlier";
    }
    std::vector<fs::path> added;
    // The root and "." are passed as they are, because joined to the scratch folder they would no
    // longer be the special cases the row is about.
    for (const std::string& p : c.added) added.push_back(p.front() == '/' || p == "." ? fs::path(p) : fs::path(at(p)));
    const int publishes = published();
    EXPECT_EQ(add_offer_items(*state_, id, added), c.message);
    EXPECT_EQ(notice(), c.message ? c.message : std::optional<std::string>("earlier"));
    // One publish for each call, whether paths were added, dropped or refused.
    EXPECT_EQ(published(), publishes + 1);
    const LinkOffer now = offer(id).value();
    std::vector<std::string> names;
    for (const OfferItem& item : now.items) names.push_back(item.name);
    EXPECT_EQ(names, c.names);
    // One measurement of exactly the item list.
    std::vector<fs::path> paths;
    for (const OfferItem& item : now.items) paths.push_back(item.path);
    const MeasuredItems again = measure_chosen_paths(paths).value();
    EXPECT_EQ(now.items, again.items);
    EXPECT_EQ(now.total, again.total);
    EXPECT_EQ(now.file_count, again.file_count);
  }
}

TEST_F(OfferItemsTest, MeasuresEachItemFromTheListing) {
  const std::vector<fs::path> paths = {at("a/docs"), at("empty"), at("notes.txt")};
  const MeasuredItems m = measure_chosen_paths(paths).value();
  ASSERT_EQ(m.items.size(), 3u);
  // Folder a/docs counts 3 + 4 = 7 bytes in 2 files, the empty folder stays in the list with 0 and
  // 0, and a plain file counts as 1. The totals are 7 + 0 + 11 = 18 bytes and 2 + 0 + 1 = 3 files.
  EXPECT_EQ(m.items[0], (OfferItem{paths[0], "docs", true, 7, 2}));
  EXPECT_EQ(m.items[1], (OfferItem{paths[1], "empty", true, 0, 0}));
  EXPECT_EQ(m.items[2], (OfferItem{paths[2], "notes.txt", false, 11, 1}));
  EXPECT_EQ(m.total, 18u);
  EXPECT_EQ(m.file_count, 3u);
  EXPECT_EQ(measure_chosen_paths({}).value(), MeasuredItems{});
  // One path that cannot be read fails the whole measurement, while an empty list above is a valid
  // one with zero totals.
  EXPECT_FALSE(measure_chosen_paths(std::vector<fs::path>{at("missing")}));
}

TEST_F(OfferItemsTest, RefusesWithoutNoticeOrPublish) {
  LinkOffer one;
  one.ticket = ticket("upload");
  LinkOffer starting;
  starting.ticket = ticket("upload", true);
  starting.receive = Receive{};
  starting.receive->stage = std::string(kReceiveStarting);
  const uint64_t one_id = add_offer(one);
  const uint64_t starting_id = add_offer(starting);
  const LinkOffer one_before = offer(one_id).value();
  const LinkOffer starting_before = offer(starting_id).value();
  const struct {
    uint64_t id;
    const char* answer;
  } cases[] = {
      {one_id, "This link is for one file."},
      {starting_id, "The server is already checking what was chosen."},
      {999, "This link has already been used or dismissed."},
  };
  // The path itself is fine, so each refusal comes from the state of the offer or from its
  // absence.
  const std::vector<fs::path> paths = {at("notes.txt")};
  for (const auto& c : cases) {
    EXPECT_EQ(add_offer_items(*state_, c.id, paths), std::optional<std::string>(c.answer));
  }
  // These answers go only to the caller. That differs from a refused name or an unreadable path,
  // which also become the notice.
  EXPECT_EQ(notice(), std::nullopt);
  EXPECT_EQ(published(), 0);
  EXPECT_EQ(offer(one_id), one_before);
  EXPECT_EQ(offer(starting_id), starting_before);
}

TEST_F(OfferItemsTest, AReceivePageTakesTheProblemsOfTheNewList) {
  LinkOffer page;
  page.ticket = ticket("upload", true);
  page.receive = Receive{};
  page.receive->stage = std::string(kReceiveReady);
  // With at most 1 file allowed, the 2 files under a/docs break one limit. The stale problem must
  // be gone afterwards: the list is replaced, not extended.
  page.receive->send.max_files = 1;
  page.receive->problems = {"stale"};
  const uint64_t id = add_offer(page);
  const std::vector<fs::path> paths = {at("a/docs")};
  EXPECT_EQ(add_offer_items(*state_, id, paths), std::nullopt);
  // The expectation is built with the same planning and limit check on the same paths, so the test
  // does not depend on the wording of the problem.
  const std::vector<PlannedFile> planned = plan_chosen_files(paths).value();
  ASSERT_EQ(planned.size(), 2u);
  const std::vector<std::string> expected = receive_check_limits(page.receive->send, planned);
  ASSERT_EQ(expected.size(), 1u);
  EXPECT_EQ(offer(id)->receive->problems, expected);
  // A list that cannot be planned leaves only the planning's sentence.
  const std::vector<std::string> unplanned =
      recheck_offer_items(*state_, id, std::vector<fs::path>{at("missing")}).value();
  ASSERT_EQ(unplanned.size(), 1u);
  EXPECT_TRUE(unplanned[0].starts_with("Tarlume cannot read what was chosen: ")) << unplanned[0];
  // No page, no problems.
  LinkOffer plain;
  plain.ticket = ticket("upload", true);
  // An offer without a page answers nullopt, not an empty list of problems.
  EXPECT_EQ(recheck_offer_items(*state_, add_offer(plain), paths), std::nullopt);
}

TEST_F(OfferItemsTest, AnUnreadablePathLeavesTheOfferAsItWas) {
  if (auto why = test::without_root("to read as another user")) GTEST_SKIP() << *why;
  ASSERT_TRUE(test::hand_to_nobody(dir_.path()));
  // This folder is made after the rest of the tree was handed over and is then closed to everyone
  // but its owner, so the child can read notes.txt but not this.
  write_file(dir_ / "locked/inside.txt", 2);
  ::chmod((dir_ / "locked").c_str(), 0700);
  const std::string locked = at("locked");
  const std::string readable = at("notes.txt");
  // The body reports by its returned text, empty for success, because a gtest failure inside a
  // child process would not reach this one.
  const std::string report = test::run_in_child(
      [&]() -> std::string {
        std::shared_ptr<AppState> state = make_app_state();
        LinkOffer made;
        made.id = 7;
        made.ticket = ticket("upload", true);
        made.items = measure_chosen_paths(std::vector<fs::path>{readable}).value().items;
        state->offers.push_back(made);
        const std::optional<std::string> message =
            add_offer_items(*state, 7, std::vector<fs::path>{locked});
        const std::string prefix = "Tarlume cannot read what was chosen: ";
        if (!message || !message->starts_with(prefix) || message->find(locked) == std::string::npos) {
          return "message: " + message.value_or("none");
        }
        // Unlike a refusal, a failed reading is both returned and kept as the notice, while the
        // offer must stay equal to what it was.
        if (state->notice != message) return "notice: " + state->notice.value_or("none");
        if (state->offers.size() != 1 || state->offers[0] != made) return "the offer changed";
        return "";
      },
      true);
  EXPECT_EQ(report, "");
}

TEST_F(OfferItemsTest, TheDestinationSaysWhatLiesThere) {
  // The folder dl holds a finished file and its partial, which lets the first row show which of
  // them wins. For a set the ticket's file name stands for a folder, yet a plain file of that
  // name, as in "only", is reported as Folder too.
  write_file(dir_ / "dl/report.pdf", 1);
  write_file(dir_ / "dl/.report.pdf.tarlume-part", 1);
  write_file(dir_ / "only/report.pdf", 1);
  fs::create_directories(dir_ / "sets/report.pdf");
  const struct {
    const char* name;
    TicketView ticket;
    std::optional<std::string> local;
    std::optional<OfferExisting> existing;
  } cases[] = {
      {"partial wins over file", ticket("download"), "dl", OfferExisting::Partial},
      {"a finished file", ticket("download"), "only", OfferExisting::File},
      {"nothing there", ticket("download"), "empty", std::nullopt},
      {"no destination", ticket("download"), std::nullopt, std::nullopt},
      {"a set", [] { auto v = ticket("download"); v.set = true; return v; }(), "sets", OfferExisting::Folder},
      {"any entry counts for a set", [] { auto v = ticket("download"); v.set = true; return v; }(), "only", OfferExisting::Folder},
      {"a set with nothing there", [] { auto v = ticket("download"); v.set = true; return v; }(), "empty", std::nullopt},
      {"an upload", ticket("upload"), "only", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkOffer made;
    made.ticket = c.ticket;
    // Every field that depends on the destination starts with a stale value, so each row also
    // proves that the old findings are cleared, even where nothing new is found.
    made.existing = OfferExisting::File;
    made.clash = FileClash{"report.pdf", 1, 2, 3, "then", "disabled"};
    made.compare = OfferCompare::Different;
    made.progress = "Reading your copy to compare: 50%";
    made.starting = true;
    const uint64_t id = add_offer(made);
    const int publishes = published();
    set_offer_destination(*state_, id, c.local ? fs::path(at(*c.local)) : fs::path());
    // An empty path is not the same as no destination, so this row clears the field and runs the
    // check directly. The lock is held because find_offer hands out a pointer into the state's
    // list. The publish count stays at one, since the direct check does not publish.
    if (!c.local) {
      const std::lock_guard lock(state_->lock);
      find_offer(*state_, id)->local.reset();
      check_offer_destination(*find_offer(*state_, id));
    }
    EXPECT_EQ(published(), publishes + 1);
    const LinkOffer now = offer(id).value();
    EXPECT_EQ(now.existing, c.existing);
    EXPECT_EQ(now.clash, std::nullopt);
    EXPECT_EQ(now.compare, std::nullopt);
    EXPECT_EQ(now.progress, std::nullopt);
    EXPECT_FALSE(now.starting);
  }
  const int publishes = published();
  // An id that names no offer changes nothing but still publishes once.
  set_offer_destination(*state_, 999, at("dl"));
  EXPECT_EQ(published(), publishes + 1);
}

}  // namespace
}  // namespace tarlume
