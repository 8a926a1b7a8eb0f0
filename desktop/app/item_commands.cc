/*
 * Runs the page's choices of files and folders against an offer. The picker commands wait for the
 * shell and pass the result to the offer operations, and a cancelled picker changes nothing.
 * Removing and clearing share replace_offer_items, which copies the remaining paths under the
 * lock, measures them unlocked, then locks again to store the result. Offers are passed by id and
 * looked up after each lock, because one may disappear while a picker or a measurement runs.
 */
#include "desktop/app/item_commands.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/path_text.h"
#include "desktop/jobs/job_scheduler.h"
#include "desktop/jobs/offer_items.h"
#include "desktop/jobs/receive_record.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

// A message means the operation was refused and becomes the page's error sentence; no message is
// success.
CommandReply message_reply(std::optional<std::string> message) {
  if (message) return reply_error(std::move(*message));
  return reply_null();
}

CommandReply add_chosen(CommandContext& ctx, uint64_t offer_id, const std::vector<fs::path>& paths) {
  // No paths means nothing was picked, so the offer is left alone, unlike an empty list in
  // cmd_add_items.
  if (paths.empty()) return reply_null();
  return message_reply(add_offer_items(*ctx.state, offer_id, paths));
}

}  // namespace

void replace_offer_items(AppState& state, uint64_t offer_id, const std::optional<fs::path>& removed) {
  // Stays empty when `removed` is none, which is how clearing works: the empty list is measured
  // and stored like any other.
  std::vector<fs::path> rest;
  {
    const std::lock_guard lock(state.lock);
    const LinkOffer* offer = find_offer(state, offer_id);
    if (offer == nullptr || (offer->receive && offer->receive->stage == kReceiveStarting)) return;
    if (removed) {
      for (const OfferItem& item : offer->items) {
        if (!same_path(item.path.native(), removed->native())) rest.push_back(item.path);
      }
    }
  }
  // Reads the disk, so it runs between the two locked sections and other threads can use the state
  // meanwhile.
  Result<MeasuredItems> measured = measure_chosen_paths(rest);
  std::optional<std::vector<std::string>> problems;
  if (measured) problems = recheck_offer_items(state, offer_id, rest);
  {
    const std::lock_guard lock(state.lock);
    // The pointer from the first section may be stale by now, so the offer is looked up again; if
    // it is gone, the measurement is discarded.
    LinkOffer* offer = find_offer(state, offer_id);
    if (!measured) {
      // Emptying the offer would lose what the user chose: the removed item goes, the
      // rest stays as it was last measured, and the notice says why.
      state.notice = std::string(kCannotReadChosen) + ": " + measured.error().text();
      // Clearing has no single item to drop, so after a failed measurement the offer keeps
      // everything.
      if (offer != nullptr && removed) {
        std::erase_if(offer->items, [&](const OfferItem& item) {
          if (!same_path(item.path.native(), removed->native())) return false;
          // The predicate also adjusts the totals, once per removed item. The min stops them at
          // zero: a total of 100 less an item of 30 leaves 70, but a total of 20 leaves 0.
          offer->total -= std::min(offer->total, item.size);
          offer->file_count -= std::min(offer->file_count, item.files);
          return true;
        });
      }
    } else if (offer != nullptr) {
      offer->items = std::move(measured->items);
      offer->total = measured->total;
      offer->file_count = measured->file_count;
      // Without a fresh list of problems the receive page keeps its earlier one.
      if (offer->receive && problems) offer->receive->problems = std::move(*problems);
    }
  }
  // Called after the lock is released, and also when the offer has gone or only the notice
  // changed.
  publish_jobs(state);
}

CommandReply cmd_choose_folder(CommandContext& ctx, const Args& args) {
  const std::optional<fs::path> folder = ctx.shell.pick_folder();
  if (folder) set_offer_destination(*ctx.state, args.u64(0), *folder);
  return reply_null();
}

CommandReply cmd_choose_file(CommandContext& ctx, const Args& args) {
  const std::optional<fs::path> file = ctx.shell.pick_file(std::nullopt);
  if (file) set_offer_destination(*ctx.state, args.u64(0), *file);
  return reply_null();
}

CommandReply cmd_choose_files(CommandContext& ctx, const Args& args) {
  return add_chosen(ctx, args.u64(0), ctx.shell.pick_files());
}

CommandReply cmd_choose_folders(CommandContext& ctx, const Args& args) {
  return add_chosen(ctx, args.u64(0), ctx.shell.pick_folders());
}

CommandReply cmd_add_items(CommandContext& ctx, const Args& args) {
  const std::vector<std::string>& texts = args.text_list(1);
  std::vector<fs::path> paths(texts.begin(), texts.end());
  // An empty drop still re-measures what is chosen.
  return message_reply(add_offer_items(*ctx.state, args.u64(0), paths));
}

CommandReply cmd_remove_item(CommandContext& ctx, const Args& args) {
  // The path from the page is compared with the stored ones, so one that matches no item removes
  // nothing but still measures the offer again.
  replace_offer_items(*ctx.state, args.u64(0), fs::path(args.text(1)));
  return reply_null();
}

CommandReply cmd_clear_items(CommandContext& ctx, const Args& args) {
  replace_offer_items(*ctx.state, args.u64(0), std::nullopt);
  return reply_null();
}

CommandReply cmd_pick_sync_folder(CommandContext& ctx, const Args&) {
  const std::optional<fs::path> folder = ctx.shell.pick_folder();
  if (!folder) return reply_null();
  return reply_text(path_text(*folder));
}

}  // namespace tarlume
