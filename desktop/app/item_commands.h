// The commands that choose what an offer sends or where it saves: the pickers of an
// offer card, a drop on the window, removing one item or all, and the sync forms'
// folder picker. Each runs as a task: it waits for its picker without any lock, then
// changes the offer through the offer operations, which find it again by id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "desktop/app/command_reply.h"
#include "desktop/jobs/app_state.h"

namespace tarlume {

// Keeps the items of the offer whose paths differ, component by component, from
// `path` (all of them go for none), measures and re-checks them without the lock and
// puts the result in the offer, then publishes. Nothing at all for an offer that is gone
// or whose receive page is at "starting". When the rest cannot be measured the removed
// item still goes (its size and files off the totals), the rest keeps its last
// measurement, and the notice line says "Tarlume cannot read what was chosen: " and
// the failure. Fails: never. Thread: any, without the lock.
void replace_offer_items(AppState& state, uint64_t offer_id, const std::optional<std::filesystem::path>& removed);

// The bodies, each as the command table names it. Thread: a task's.
CommandReply cmd_choose_folder(CommandContext& ctx, const Args& args);
CommandReply cmd_choose_file(CommandContext& ctx, const Args& args);
CommandReply cmd_choose_files(CommandContext& ctx, const Args& args);    // null or the message
CommandReply cmd_choose_folders(CommandContext& ctx, const Args& args);  // null or the message
CommandReply cmd_add_items(CommandContext& ctx, const Args& args);       // null or the message
CommandReply cmd_remove_item(CommandContext& ctx, const Args& args);
CommandReply cmd_clear_items(CommandContext& ctx, const Args& args);
CommandReply cmd_pick_sync_folder(CommandContext& ctx, const Args& args);  // the path or null

}  // namespace tarlume
