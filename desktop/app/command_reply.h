// What a command answers the page, and what every command body is handed: the shared
// state, the shell, the task runtime and the bodies that later parts of the
// application fill in.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/app/command_args.h"
#include "desktop/app/shell.h"
#include "desktop/app/task_runtime.h"
#include "desktop/jobs/app_state.h"
#include "desktop/link/link_router.h"

namespace tarlume {

// One answer: a JSON text when `ok` ("null" for nothing), else a sentence for the page.
struct CommandReply {
  bool ok = true;
  std::string text = "null";
  bool operator==(const CommandReply&) const = default;
};

// JSON null; the JSON text of a value written as is; a JSON text (quoted and escaped);
// a failure's sentence. Fail: never. Thread: any.
inline CommandReply reply_null() { return {}; }
inline CommandReply reply_json(std::string json) { return {true, std::move(json)}; }
CommandReply reply_text(std::string_view text);
CommandReply reply_number(uint64_t n);
inline CommandReply reply_error(std::string sentence) { return {false, std::move(sentence)}; }

struct CommandContext;
using CommandBody = CommandReply (*)(CommandContext&, const Args&);
using LaterBody = std::function<CommandReply(CommandContext&, const Args&)>;

// Shared by every command of the window; lives as long as the dispatch is installed.
// Tasks use it from their own threads, so nothing in it changes once commands arrive.
struct CommandContext {
  std::shared_ptr<AppState> state;
  Shell& shell;
  TaskRuntime& runtime;
  // The bodies that the table leaves to later parts (the job commands,
  // check_update, the sync commands), by command name; a name not here answers
  // kNotReadySentence, or for a sync command kSyncNotOpen.
  std::map<std::string, LaterBody, std::less<>> later;
  // Called with the command's name on the thread its body runs on, just before it runs
  // (tests watch where bodies run); empty: nothing.
  std::function<void(std::string_view)> before_body;
  // What open_link's router reaches of the window: its events, its showing and the
  // threads it starts (link_router.h).
  LinkRouterSeams links = {};
};

inline constexpr std::string_view kNotReadySentence = "This command is not available in this version.";
inline constexpr std::string_view kSyncNotOpen = "open sync state";

}  // namespace tarlume
