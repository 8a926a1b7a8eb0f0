// The bodies of the commands the page acts on one transfer job with: pause, cancel,
// start now, resume or reopen, lanes, protocol back to automatic, the clash answer,
// show in the file manager, removal; each the entry of its name in CommandContext::later.
//
//   main thread: lock ─ find by id ─ change ─ unlock ─ save_jobs ─ stop | open | publish
//
// No body holds the AppState lock while it saves through save_jobs, publishes, stops a
// worker or opens anything (use_automatic writes both files under it); stops and notices
// run on their own threads and return at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/command_reply.h"
#include "desktop/app/shell.h"
#include "desktop/jobs/app_state.h"

namespace tarlume {

inline constexpr std::string_view kJobGone = "This transfer is no longer in the list.";
inline constexpr std::string_view kNeedsNewLink =
    "This transfer needs a new link before it can start. Press Retry on it.";
inline constexpr std::string_view kNothingHoldsBack = "No protocol setting is holding this transfer back.";
inline constexpr std::string_view kReopenReceivePage =
    "To send the rest, open the link again from the email or page you got it from, and choose Send with Tarlume "
    "Desktop.";
inline constexpr std::string_view kPasteNewLinkFor = "This link cannot be used again. Paste a new link for ";
inline constexpr std::string_view kPasteNewLinkEnd = " below and it continues here.";
inline constexpr std::string_view kOpenLinkAgain =
    "To go on, open the link again from the server and choose Tarlume Desktop.";
inline constexpr std::string_view kKeptOnServer = "Kept the file on the server. Nothing was sent.";
inline constexpr std::string_view kCouldNotReplace = "Tarlume could not replace ";
inline constexpr std::string_view kFolderOpenFailed = "Could not open the folder: ";

// The most lanes a job may ask for.
inline constexpr uint8_t kMaxJobLanes = 16;

// Starts or queues the job; when it cannot, asks for a new link: opens the job's "again"
// page, else its fallback page, in the browser with waitingForLink set. Answers none,
// or kJobGone, kReopenReceivePage (a send to a receive page), kPasteNewLinkFor + the
// ticket's fileName + kPasteNewLinkEnd (no page to open), "Could not open your browser: "
// + the opener's reason. Fails: never. Thread: main, without the lock.
std::optional<std::string> resume_or_reopen_job(AppState& state, Shell& shell, uint64_t id);

// The bodies as the command table names them; each answers null unless said.
// Thread: main, without the AppState lock.
CommandReply cmd_pause(CommandContext& ctx, const Args& args);
CommandReply cmd_cancel(CommandContext& ctx, const Args& args);
CommandReply cmd_start_now(CommandContext& ctx, const Args& args);        // Fail: kNeedsNewLink
CommandReply cmd_resume(CommandContext& ctx, const Args& args);           // resume_or_reopen_job's
CommandReply cmd_use_automatic(CommandContext& ctx, const Args& args);    // kJobGone, kNothingHoldsBack, resume's
CommandReply cmd_change_lanes(CommandContext& ctx, const Args& args);
CommandReply cmd_resolve_clashes(CommandContext& ctx, const Args& args);  // kJobGone, kOpenLinkAgain
CommandReply cmd_show_in_folder(CommandContext& ctx, const Args& args);   // kJobGone, kFolderOpenFailed + reason
CommandReply cmd_remove_jobs(CommandContext& ctx, const Args& args);      // the number removed
CommandReply cmd_remove(CommandContext& ctx, const Args& args);

// Puts the bodies above into ctx.later under their command names.
// Fails: never. Thread: the start-up's, before any command arrives.
void install_job_commands(CommandContext& ctx);

}  // namespace tarlume
