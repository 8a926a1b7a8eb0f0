// The settings screen's commands: each checks its words, changes one member of the
// settings under the AppState lock, saves settings.json before it lets go, and
// publishes; with the normalisation of a server name typed by the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/command_reply.h"

namespace tarlume {

// The server name that the sentences asking for one give as an example.
inline constexpr std::string_view kExampleServerName = "files.example.com";
inline constexpr std::string_view kChooseTransport = "Choose auto, udp, tcp or https.";
inline constexpr std::string_view kChooseStartMode = "Choose queue or now.";
inline constexpr std::string_view kChooseIfExists = "Choose ask, replace or compare.";
// "Type the server's name, such as files.example.com."
std::string type_server_name_sentence();

// Lanes a saved or set lane count keeps at most.
inline constexpr uint8_t kMaxSettingLanes = 16;

// A typed server name as it is saved: Unicode white space trimmed, anything up to the
// first "://" dropped, cut at the first "/", "?" or "#", then ASCII lower case; none
// when nothing is left or a character is not an ASCII letter or digit, "-", ".", ":",
// "[" or "]". Fails: never. Thread: any.
std::optional<std::string> normalize_server_host(std::string_view typed);

// The bodies, each as the command table names it; each answers null or its sentence.
// Thread: main, choose_download_dir a task's; without the AppState lock.
CommandReply cmd_set_start_at_login(CommandContext& ctx, const Args& args);
CommandReply cmd_set_beta_updates(CommandContext& ctx, const Args& args);
CommandReply cmd_set_parallel(CommandContext& ctx, const Args& args);
CommandReply cmd_set_start_mode(CommandContext& ctx, const Args& args);
CommandReply cmd_set_if_exists(CommandContext& ctx, const Args& args);
CommandReply cmd_set_transport(CommandContext& ctx, const Args& args);
CommandReply cmd_set_lanes(CommandContext& ctx, const Args& args);
CommandReply cmd_set_speed_limit(CommandContext& ctx, const Args& args);
CommandReply cmd_set_remember_servers(CommandContext& ctx, const Args& args);
CommandReply cmd_save_server(CommandContext& ctx, const Args& args);
CommandReply cmd_remove_server(CommandContext& ctx, const Args& args);
CommandReply cmd_clear_servers(CommandContext& ctx, const Args& args);
CommandReply cmd_choose_download_dir(CommandContext& ctx, const Args& args);

}  // namespace tarlume
