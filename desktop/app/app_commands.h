// The bodies of the dispatch's own commands and the small ones of the notice and update
// lines: the snapshot, the welcome, quitting, starting and dismissing an offer, the
// version and support lines, the vendor's download pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/command_reply.h"

namespace tarlume {

inline constexpr std::string_view kNotDownloadAddress = "That is not a Tarlume download address.";
inline constexpr std::string_view kBrowserFailed = "Could not open your browser: ";

// The support line of a version: "Support: Current." when the part before its first
// "." is an unsigned decimal number other than 0 (one leading "+" allowed, at most 64
// bits), else none. Fails: never. Thread: any.
std::optional<std::string> support_line(std::string_view version);

// The release, its suffix and the build id: "2.17.0-dev.17 (<id>)". Fails: never.
// Thread: any.
std::string build_version_text();

// The vendor site's root address: its origin and "/". Fails: never. Thread: any.
std::string site_root();

// Whether `address` begins with site_root(), byte for byte, and is longer than it (a
// page of the site, never its bare root). Fails: never. Thread: any.
bool update_address_allowed(std::string_view address);

// The bodies, each as the command table names it; each answers null unless said.
// Thread: main (the table's), without the AppState lock.
CommandReply cmd_snapshot(CommandContext& ctx, const Args& args);  // the StateView's JSON
CommandReply cmd_welcomed(CommandContext& ctx, const Args& args);
CommandReply cmd_ask_quit(CommandContext& ctx, const Args& args);
CommandReply cmd_quit(CommandContext& ctx, const Args& args);
CommandReply cmd_start(CommandContext& ctx, const Args& args);  // start_offer's sentence
CommandReply cmd_open_link(CommandContext& ctx, const Args& args);  // route_open_link's sentence
CommandReply cmd_dismiss(CommandContext& ctx, const Args& args);
CommandReply cmd_support_status(CommandContext& ctx, const Args& args);  // text or null
CommandReply cmd_build_version(CommandContext& ctx, const Args& args);   // text
CommandReply cmd_check_update(CommandContext& ctx, const Args& args);    // {version, url} or null
// Fail: kNotDownloadAddress; kBrowserFailed + the opener's reason.
CommandReply cmd_open_update(CommandContext& ctx, const Args& args);
CommandReply cmd_open_download(CommandContext& ctx, const Args& args);
CommandReply cmd_dismiss_update(CommandContext& ctx, const Args& args);
CommandReply cmd_dismiss_notice(CommandContext& ctx, const Args& args);

}  // namespace tarlume
