/*
 * Holds the fixed table that says, for each command name, which arguments to decode, where the
 * body runs and which function it is. Lookup goes through a hash index built once from the table,
 * which hands out pointers to the rows themselves. Dispatch takes such a row, decodes by its
 * argument list, chooses the thread by its `runs` value and calls its body, or searches
 * CommandContext::later when the body is null. The rows are constant, so they can be read from
 * several threads without a lock.
 */
#include "desktop/app/command_table.h"

#include <unordered_map>

#include "desktop/app/app_commands.h"
#include "desktop/app/item_commands.h"
#include "desktop/app/settings_commands.h"
#include "desktop/app/trust_commands.h"

namespace tarlume {
namespace {

using enum ArgType;
// A kMain body runs inside dispatch_command and holds the main thread until it returns. Bodies
// that wait for a picker, such as those of choose_folder and pick_sync_folder, are therefore
// kTask.
constexpr CommandRuns kMain = CommandRuns::Main;
constexpr CommandRuns kTask = CommandRuns::Task;
constexpr CommandRuns kBlocking = CommandRuns::Blocking;

// Argument specs that many rows share, so that the key's spelling and type stay the same across
// them. Each is required and refuses null; a row that needs an optional serverId or folderId
// writes its own spec, as sync_list_problems does.
constexpr ArgSpec kOffer{"offer", U64};
constexpr ArgSpec kJob{"job", U64};
constexpr ArgSpec kServerId{"serverId", Text};
constexpr ArgSpec kFolderId{"folderId", Text};

// The order inside an argument list is a contract with the body, which reads by position: for
// add_items, u64(0) is the offer and text_list(1) the paths. Reordering keys or changing a type
// here means changing the body too, since std::get throws on the wrong type. A third member of
// true lets the key be absent: sync_sync_now without folderId has none at 1 and still
// allowBulkDeletes at 2. Without it, as for excludeFolderId, null is accepted but a missing key is
// an error. sync_add_folder fills all nine slots of kMaxArgs; a tenth would not compile.
constexpr CommandSpec kCommands[] = {
    // Offers and links.
    {"open_link", {{"text", Text}}, kMain, cmd_open_link},
    {"choose_folder", {kOffer}, kTask, cmd_choose_folder},
    {"choose_file", {kOffer}, kTask, cmd_choose_file},
    {"choose_files", {kOffer}, kTask, cmd_choose_files},
    {"choose_folders", {kOffer}, kTask, cmd_choose_folders},
    {"add_items", {kOffer, {"paths", TextList}}, kTask, cmd_add_items},
    {"remove_item", {kOffer, {"path", Text}}, kTask, cmd_remove_item},
    {"clear_items", {kOffer}, kTask, cmd_clear_items},
    {"start", {kOffer}, kMain, cmd_start},
    {"dismiss", {kOffer}, kMain, cmd_dismiss},
    // Notice and update lines.
    {"dismiss_notice", {}, kMain, cmd_dismiss_notice},
    {"dismiss_update", {}, kMain, cmd_dismiss_update},
    {"open_download", {}, kMain, cmd_open_download},
    {"open_update", {{"url", Text}}, kMain, cmd_open_update},
    {"check_update", {}, kBlocking, cmd_check_update},
    // Jobs.
    {"pause", {kJob}, kMain, nullptr},
    {"cancel", {kJob}, kMain, nullptr},
    {"remove_jobs", {{"jobs", U64List}}, kMain, nullptr},
    {"remove", {kJob}, kMain, nullptr},
    {"start_now", {kJob}, kMain, nullptr},
    {"resume", {kJob}, kMain, nullptr},
    {"resolve_clashes", {kJob, {"replace", Bool}}, kMain, nullptr},
    {"show_in_folder", {kJob}, kMain, nullptr},
    {"change_lanes", {kJob, {"lanes", U8}}, kMain, nullptr},
    {"use_automatic", {kJob}, kMain, nullptr},
    // Settings.
    {"choose_download_dir", {}, kTask, cmd_choose_download_dir},
    {"set_speed_limit", {{"mbps", U32}}, kMain, cmd_set_speed_limit},
    {"set_lanes", {{"lanes", U8}}, kMain, cmd_set_lanes},
    {"set_transport", {{"transport", Text}}, kMain, cmd_set_transport},
    {"set_remember_servers", {{"on", Bool}}, kMain, cmd_set_remember_servers},
    {"save_server", {{"host", Text}, {"transport", Text}, {"lanes", U8}, {"autoUpdate", Bool}}, kMain, cmd_save_server},
    {"remove_server", {{"host", Text}}, kMain, cmd_remove_server},
    {"clear_servers", {}, kMain, cmd_clear_servers},
    {"set_if_exists", {{"mode", Text}}, kMain, cmd_set_if_exists},
    {"set_start_mode", {{"mode", Text}}, kMain, cmd_set_start_mode},
    {"set_parallel", {{"n", U8}}, kMain, cmd_set_parallel},
    {"set_start_at_login", {{"on", Bool}}, kMain, cmd_set_start_at_login},
    {"set_beta_updates", {{"on", Bool}}, kMain, cmd_set_beta_updates},
    {"welcomed", {}, kMain, cmd_welcomed},
    // Certificates.
    {"add_trusted_certificate", {}, kTask, cmd_add_trusted_certificate},
    {"remove_trusted_certificate", {{"fingerprint", Text}}, kMain, cmd_remove_trusted_certificate},
    // Application.
    {"snapshot", {}, kMain, cmd_snapshot},
    {"ask_quit", {}, kMain, cmd_ask_quit},
    {"quit", {}, kMain, cmd_quit},
    {"support_status", {}, kMain, cmd_support_status},
    {"build_version", {}, kMain, cmd_build_version},
    // Sync.
    {"sync_snapshot", {}, kMain, nullptr},
    {"sync_inspect_pairing", {{"origin", Text}, {"code", Text}}, kBlocking, nullptr},
    {"sync_redeem_pairing", {{"origin", Text}, {"code", Text}}, kBlocking, nullptr},
    {"sync_list_remote_folders", {kServerId}, kBlocking, nullptr},
    {"sync_check_folder_location", {{"path", Text}, {"excludeFolderId", TextOrNull}}, kMain, nullptr},
    {"sync_preview_first_sync",
     {kServerId, {"rootId", Text}, {"remotePath", Text}, {"label", Text}, {"localPath", Text}, {"direction", Text}},
     kBlocking,
     nullptr},
    {"sync_add_folder",
     {kServerId,
      {"rootId", Text},
      {"remotePath", Text},
      {"label", Text},
      {"localPath", Text},
      {"direction", Text},
      {"followDeletions", Bool},
      {"priority", Text},
      {"ignorePatterns", TextList}},
     kMain,
     nullptr},
    {"sync_remove_folder", {kFolderId}, kMain, nullptr},
    {"sync_set_folder_paused", {kFolderId, {"paused", Bool}}, kMain, nullptr},
    {"sync_set_folder_priority", {kFolderId, {"priority", Text}}, kMain, nullptr},
    {"sync_set_folder_options",
     {kFolderId, {"direction", Text}, {"followDeletions", Bool}, {"ignorePatterns", TextList}},
     kMain,
     nullptr},
    {"sync_set_folder_direction", {kFolderId, {"direction", Text}}, kBlocking, nullptr},
    {"sync_set_server_paused", {kServerId, {"paused", Bool}}, kMain, nullptr},
    {"sync_pause_all", {{"paused", Bool}}, kMain, nullptr},
    {"sync_set_server_limits", {kServerId, {"limits", Object}}, kMain, nullptr},
    {"sync_rename_server", {kServerId, {"name", Text}}, kMain, nullptr},
    {"sync_set_default_dir", {kServerId, {"dir", Text}}, kMain, nullptr},
    {"sync_sync_now", {kServerId, {"folderId", TextOrNull, true}, {"allowBulkDeletes", Bool}}, kBlocking, nullptr},
    {"sync_check_everything", {kFolderId}, kBlocking, nullptr},
    {"sync_cancel_operation", {{"key", Text}}, kMain, nullptr},
    {"sync_list_problems", {{"serverId", TextOrNull, true}}, kMain, nullptr},
    {"sync_resolve_problem", {{"problemId", I64}, {"action", Text}}, kMain, nullptr},
    {"sync_list_activity", {{"serverId", TextOrNull, true}, {"limit", U64OrNull, true}}, kMain, nullptr},
    {"sync_try_again", {{"problemIds", I64List}}, kMain, nullptr},
    {"sync_leave_out", {{"problemIds", I64List}}, kMain, nullptr},
    {"sync_activity_page",
     {kServerId, {"filter", ObjectOrNull}, {"before", I64OrNull}, {"limit", U64OrNull}},
     kBlocking,
     nullptr},
    {"sync_browse_remote", {kServerId, {"rootId", Text}, {"path", Text}}, kBlocking, nullptr},
    {"sync_space", {kServerId}, kBlocking, nullptr},
    {"sync_preview_space",
     {kServerId, {"rootId", Text}, {"remotePath", Text}, {"localPath", Text}},
     kBlocking,
     nullptr},
    {"sync_remove_server", {kServerId}, kBlocking, nullptr},
    {"sync_move_folder", {kFolderId, {"newPath", Text}, {"mode", Text}}, kBlocking, nullptr},
    {"sync_open_folder", {kFolderId}, kMain, nullptr},
    {"sync_reveal_file", {kFolderId, {"relPath", Text}}, kMain, nullptr},
    {"pick_sync_folder", {}, kTask, cmd_pick_sync_folder},
};

// Adding or removing a row stops the build until this count is changed as well, which guards
// against a row lost by accident.
static_assert(std::size(kCommands) == 80);

}  // namespace

// The span refers to static storage, so it stays valid for the life of the program.
std::span<const CommandSpec> command_table() { return kCommands; }

// Returns a pointer into kCommands, not a copy. dispatch_command relies on this when it captures
// the pointer in a task that runs after the call has returned.
const CommandSpec* find_command(std::string_view name) {
  // Built on the first call; the language makes that initialization happen once even when threads
  // race, and afterwards the map is only read. Its keys are views of the string literals in the
  // table, so no name is copied. emplace keeps the first entry for a key, so a second row with the
  // same name would never be found.
  static const std::unordered_map<std::string_view, const CommandSpec*> by_name = [] {
    std::unordered_map<std::string_view, const CommandSpec*> m;
    for (const CommandSpec& c : kCommands) m.emplace(c.name, &c);
    return m;
  }();
  const auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

// Goes by the prefix alone and does not look in the table: "sync_space" matches, while
// "pick_sync_folder" does not. run_body uses it to choose the sentence for a command that has no
// body, so a new sync command needs the prefix to get the sync answer.
bool is_sync_command(std::string_view name) { return name.starts_with("sync_"); }

}  // namespace tarlume
