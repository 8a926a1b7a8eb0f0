/*
 * Checks a page command's name, builds the one CommandContext when first needed, and passes the
 * call to dispatch_command with a callback that turns its CommandReply into the bridge's
 * CommandAnswer. Refusals found here are answered before run returns.
 */
#include "desktop/shell/page_commands.h"

#include <utility>

#include "desktop/app/command_table.h"
#include "desktop/app/dispatch.h"
#include "desktop/app/job_commands.h"
#include "desktop/jobs/app_state.h"

namespace tarlume {

PageCommands::PageCommands(Shell& shell, const ManagedState& managed) : shell_(shell), managed_(managed) {}

PageCommands::~PageCommands() = default;

void PageCommands::run(const std::string& name, json::Value args, BridgeReply reply) {
  if (find_command(name) == nullptr) {
    reply(CommandAnswer::refuse(unknown_command_text(name)));
    return;
  }
  if (context_ == nullptr) {
    // A missing state leaves context_ null, so the next command looks again.
    std::shared_ptr<AppState> state = managed_.get<AppState>();
    if (state == nullptr) {
      reply(CommandAnswer::refuse(std::string(kStateNotReady)));
      return;
    }
    context_.reset(new CommandContext{std::move(state), shell_, runtime_, {}, {}});
    // Inside the null check, so the job commands are installed once for the context, before its
    // first dispatch.
    install_job_commands(*context_);
  }
  CommandCall call{name, std::move(args), [reply = std::move(reply)](CommandReply r) {
                     reply(CommandAnswer{r.ok, std::move(r.text)});
                   }};
  (void)dispatch_command(*context_, std::move(call));
}

BridgeDispatch PageCommands::dispatch() {
  return [this](const std::string& name, json::Value args, BridgeReply reply) {
    run(name, std::move(args), std::move(reply));
  };
}

}  // namespace tarlume
