// The page's one way in: a named command with its JSON arguments, matched exactly
// against the command table, decoded, run where the table says, and answered once.
//
//   main thread: dispatch_command ── Main: decode ─ body ─ resolve ── return
//                                 └─ Task: runtime.spawn ── return at once
//   task thread: decode ─ body (Blocking: on the blocking pool, the task waiting)
//                ─ shell.post ──> main thread: resolve
#pragma once

#include <functional>
#include <string>

#include "base/json.h"
#include "desktop/app/command_reply.h"

namespace tarlume {

// One call from the page, as the shell hands it over. `resolve` is called exactly once,
// on the main thread, for a name of the table; never for another.
struct CommandCall {
  std::string name;
  json::Value arguments;  // an object
  std::function<void(CommandReply)> resolve;
};

// Runs `call`: false, answering nothing, for a name outside the table (the shell then
// refuses it as unknown); else true, the call answered before the return (main-thread
// commands) or later by its task. An argument error answers the decoder's text
// (decode_args) before the body runs; a task that cannot start answers "Could not start
// <name>: " and the system's reason. Tasks use `ctx` from their threads: it must outlive
// the runtime, which is destroyed first. Fails: never. Thread: main.
bool dispatch_command(CommandContext& ctx, CommandCall call);

}  // namespace tarlume
