// The offer item commands through the dispatch with scripted pickers: cancels, drops
// with a name already chosen, removals matched component by component, a receive page
// re-checked, a page at "starting" left alone, the sync folder picker, and a rest that
// cannot be measured keeping the items it had.
#include "desktop/app/item_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json_write.h"
#include "desktop/jobs/offer_items.h"
#include "desktop/jobs/receive_record.h"
#include "tests/desktop/app/command_fixture.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::CommandTest;

// Makes missing parent folders too, so tests can name nested files directly. The stream is a
// temporary that closes at the end of its statement, so the full size is on disk before anything
// measures it.
void write_file(const fs::path& path, size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

LinkOffer folder_upload() {
  LinkOffer offer;
  offer.ticket.host = "files.example.com";
  offer.ticket.direction = "upload";
  offer.ticket.folder = true;
  offer.ticket.remote_path = "in";
  offer.ticket_text = "tl2:upload";
  return offer;
}

std::string offer_args(uint64_t id) { return "{\"offer\":" + std::to_string(id) + "}"; }

// Goes through the JSON writer, unlike the plain id above, because a path may hold characters that
// need escaping.
std::string path_args(uint64_t id, std::string_view path) {
  std::string out;
  json::Writer(out).begin_object().field("offer", id).field("path", path).end_object();
  return out;
}

std::string paths_args(uint64_t id, const std::vector<std::string>& paths) {
  std::string out;
  json::Writer(out).begin_object().field("offer", id).field("paths", paths).end_object();
  return out;
}

class ItemTest : public CommandTest {
 protected:
  // A missing offer reads as a default one, so a test that expects empty items should also check
  // something that only a real offer has.
  LinkOffer offer(uint64_t id) { return test::offer_copy(*state_, id).value_or(LinkOffer{}); }
  std::vector<std::string> item_names(uint64_t id) {
    std::vector<std::string> names;
    for (const OfferItem& item : offer(id).items) names.push_back(item.name);
    return names;
  }
  // An upload offer holding `rel` files of the scratch folder, measured.
  uint64_t upload_with(const std::vector<std::string>& rel, std::optional<Receive> receive = std::nullopt) {
    LinkOffer o = folder_upload();
    o.receive = std::move(receive);
    std::vector<fs::path> paths;
    for (const std::string& r : rel) paths.emplace_back(at(r));
    // Measured by the same function the offers' items come from, so totals and counts start out
    // matching the files on disk.
    Result<MeasuredItems> measured = measure_chosen_paths(paths);
    EXPECT_TRUE(measured.ok());
    if (measured.ok()) {
      o.items = measured->items;
      o.total = measured->total;
      o.file_count = measured->file_count;
    }
    return add_offer(std::move(o));
  }
};

// No answers are scripted, so each picker acts as cancelled: the single ones give none and the
// multiple ones an empty list.
TEST_F(ItemTest, CancelledPickersChangeNothing) {
  write_file(at("a.txt"), 3);
  const uint64_t id = upload_with({"a.txt"});
  const LinkOffer before = offer(id);
  for (const char* name : {"choose_folder", "choose_file", "choose_files", "choose_folders"}) {
    EXPECT_EQ(reply(name, offer_args(id)), reply_null()) << name;
  }
  EXPECT_EQ(offer(id), before);
  EXPECT_EQ(published(), 0);
  // The fake keeps the filter it was last given, so choose_file must not have passed one.
  EXPECT_FALSE(shell_.last_filter().has_value());
}

// The same kind of picker serves two ends: on a download the chosen folder becomes the
// destination, on an upload the choices become items.
TEST_F(ItemTest, PickersSetTheDestinationOrAddWhatWasChosen) {
  LinkOffer download;
  download.ticket.host = "files.example.com";
  download.ticket.direction = "download";
  download.ticket.file_name = "report.pdf";
  const uint64_t down = add_offer(download);
  shell_.answer_folder(fs::path(at("save-here")));
  EXPECT_EQ(reply("choose_folder", offer_args(down)), reply_null());
  EXPECT_EQ(offer(down).local, fs::path(at("save-here")));

  write_file(at("one.bin"), 10);
  write_file(at("dir/two.bin"), 20);
  const uint64_t up = upload_with({});
  shell_.answer_files({fs::path(at("one.bin"))});
  shell_.answer_folders({fs::path(at("dir"))});
  EXPECT_EQ(reply("choose_files", offer_args(up)), reply_null());
  EXPECT_EQ(reply("choose_folders", offer_args(up)), reply_null());
  // A folder is one item under its own name, while the total counts the bytes inside it: 10 + 20 =
  // 30.
  EXPECT_EQ(item_names(up), (std::vector<std::string>{"one.bin", "dir"}));
  EXPECT_EQ(offer(up).total, 30u);
}

// Names clash by their last component only: b/report.txt is refused because a/report.txt already
// holds that name, though the files differ.
TEST_F(ItemTest, ADropWithATakenNameAddsTheOthersAndSaysWhichWasNot) {
  write_file(at("a/report.txt"), 5);
  write_file(at("b/report.txt"), 6);
  write_file(at("c.txt"), 7);
  write_file(at("d/e.txt"), 8);
  const uint64_t id = upload_with({"a/report.txt"});
  const CommandReply got = reply("add_items", paths_args(id, {at("b/report.txt"), at("c.txt"), at("d")}));
  // The reply is an error although the drop partly succeeded; c.txt and d are added all the same.
  EXPECT_EQ(got, reply_error("Already chosen under the same name: report.txt"));
  EXPECT_EQ(item_names(id), (std::vector<std::string>{"report.txt", "c.txt", "d"}));
  // The refused file's 6 bytes must not be in the sum, which is 20.
  EXPECT_EQ(offer(id).total, 5u + 7 + 8);
  EXPECT_EQ(notice(), got.text);
}

TEST_F(ItemTest, RemoveItemMatchesComponentByComponent) {
  write_file(at("dir/x.txt"), 1);
  write_file(at("dir/y.txt"), 2);
  const uint64_t id = upload_with({"dir/x.txt", "dir/y.txt"});
  std::string doubled = at("dir/x.txt");
  // Doubles the last separator, giving dir//x.txt. Compared as text it would match no item;
  // compared by components it is the same path.
  doubled.insert(doubled.rfind('/'), "/");
  EXPECT_EQ(reply("remove_item", path_args(id, doubled)), reply_null());
  EXPECT_EQ(item_names(id), (std::vector<std::string>{"y.txt"}));
  EXPECT_EQ(offer(id).total, 2u);
  EXPECT_EQ(reply("remove_item", path_args(id, at("dir/none.txt"))), reply_null());
  EXPECT_EQ(item_names(id), (std::vector<std::string>{"y.txt"}));
  // The second removal matched nothing but still publishes, so the count is 2.
  EXPECT_EQ(published(), 2);
}

TEST_F(ItemTest, ClearItemsRechecksAReceivePage) {
  write_file(at("a.txt"), 1);
  Receive page;
  page.stage = "ready";
  page.send.max_files = 0;
  // The problem is planted by hand to fit one chosen file against a limit of 0. Once the items are
  // cleared, 0 files fit that limit, so the re-check must empty the list.
  page.problems = {"This link takes up to 0 files at a time, and 1 are chosen."};
  const uint64_t id = upload_with({"a.txt"}, page);
  EXPECT_EQ(reply("clear_items", offer_args(id)), reply_null());
  const LinkOffer after = offer(id);
  EXPECT_TRUE(after.items.empty());
  EXPECT_EQ(after.total, 0u);
  EXPECT_EQ(after.file_count, 0u);
  ASSERT_TRUE(after.receive.has_value());
  EXPECT_TRUE(after.receive->problems.empty());
  EXPECT_EQ(published(), 1);
}

// Neither command may change the items while the page is starting. Both still answer null, as for
// an id that no offer has, and nothing is published.
TEST_F(ItemTest, APageAtStartingOrAGoneOfferIsLeftAlone) {
  write_file(at("a.txt"), 1);
  Receive page;
  page.stage = std::string(kReceiveStarting);
  const uint64_t id = upload_with({"a.txt"}, page);
  const LinkOffer before = offer(id);
  EXPECT_EQ(reply("remove_item", path_args(id, at("a.txt"))), reply_null());
  EXPECT_EQ(reply("clear_items", offer_args(id)), reply_null());
  EXPECT_EQ(reply("clear_items", offer_args(id + 100)), reply_null());
  EXPECT_EQ(offer(id), before);
  EXPECT_EQ(published(), 0);
}

TEST_F(ItemTest, ARestThatCannotBeReadKeepsTheRestAndTheRemovedItemGoes) {
  write_file(at("removed.txt"), 1);
  write_file(at("gone.txt"), 2);
  const uint64_t id = upload_with({"removed.txt", "gone.txt"});
  const LinkOffer before = offer(id);
  // Deleted after it was measured, so measuring the rest again fails once removed.txt is taken
  // out.
  fs::remove(at("gone.txt"));
  EXPECT_EQ(reply("remove_item", path_args(id, at("removed.txt"))), reply_null());
  const LinkOffer after = offer(id);
  ASSERT_EQ(after.items.size(), 1u);
  EXPECT_EQ(after.items[0], before.items[1]) << "the rest as it was last measured";
  // The total is the 2 bytes recorded for gone.txt earlier, since the file can no longer be
  // measured.
  EXPECT_EQ(after.total, 2u);
  EXPECT_EQ(after.file_count, 1u);
  const std::optional<std::string> said = notice();
  ASSERT_TRUE(said.has_value());
  EXPECT_TRUE(said->starts_with("Tarlume cannot read what was chosen: ")) << *said;
  EXPECT_EQ(published(), 1);
}

TEST_F(ItemTest, PickSyncFolderAnswersThePathAndTouchesNoOffer) {
  const uint64_t id = upload_with({});
  const LinkOffer before = offer(id);
  shell_.answer_folder(fs::path(at("sync here")));
  EXPECT_EQ(reply("pick_sync_folder"), reply_text(at("sync here")));
  // The one scripted answer is used up, so this second call is a cancel and answers null.
  EXPECT_EQ(reply("pick_sync_folder"), reply_null());
  EXPECT_EQ(offer(id), before);
  EXPECT_EQ(published(), 0);
}

}  // namespace
}  // namespace tarlume
