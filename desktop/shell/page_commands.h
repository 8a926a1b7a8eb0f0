// The bridge's way into the command table: each page command goes to dispatch_command
// with one context over the registered application state, the shell and a task
// runtime, and its answer goes back to the page on the main thread.
//
//   main: run ─ unknown name: unknown_command_text
//             ─ no AppState registered yet: kStateNotReady
//             ─ dispatch_command ─ (task commands: the runtime) ─ main: reply
//
// The application state is registered later than the shell starts (by set-up), so the
// context is made at the first command that finds it, and stays: a state registered
// later is never seen, as the registry keeps the first one anyway.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "desktop/app/command_reply.h"
#include "desktop/app/shell.h"
#include "desktop/app/task_runtime.h"
#include "desktop/shell/command_bridge.h"
#include "desktop/shell/managed_state.h"

namespace tarlume {

// The answer of a command of the table while no application state is registered.
inline constexpr std::string_view kStateNotReady = "Tarlume Desktop is still starting. Try again in a moment.";

class PageCommands {
 public:
  // `shell` and `managed` outlive this. Fails: never. Thread: main.
  PageCommands(Shell& shell, const ManagedState& managed);
  ~PageCommands();
  PageCommands(const PageCommands&) = delete;
  PageCommands& operator=(const PageCommands&) = delete;

  // Runs the command `name` and answers through `reply`, once: on the main thread for
  // a command of the table (dispatch_command's answer, a failure as its sentence), at
  // once for any other name (unknown_command_text). Fails: never. Thread: main.
  void run(const std::string& name, json::Value args, BridgeReply reply);

  // run, as the bridge takes it; valid while this lives. Fails: never. Thread: any.
  BridgeDispatch dispatch();

 private:
  Shell& shell_;
  const ManagedState& managed_;
  std::unique_ptr<CommandContext> context_;  // made once, at the first command with a state
  // Last, so it goes first: no task outlives the context it uses.
  TaskRuntime runtime_;
};

}  // namespace tarlume
