/*
 * Carries a call from its name to its answer. dispatch_command finds the row and either runs it on
 * the spot or spawns a task; both ways go through run_spec, which decodes, and run_body, which
 * picks the function. A task's reply is posted back through the shell, so `resolve` runs on the
 * main thread in either case.
 */
#include "desktop/app/dispatch.h"

#include <memory>
#include <utility>

#include "desktop/app/command_table.h"

namespace tarlume {
namespace {

CommandReply run_body(CommandContext& ctx, const CommandSpec& spec, const Args& args) {
  if (ctx.before_body) ctx.before_body(spec.name);
  // A body in the table wins over an entry in `later` with the same name.
  if (spec.body != nullptr) return spec.body(ctx, args);
  const auto later = ctx.later.find(spec.name);
  if (later != ctx.later.end()) return later->second(ctx, args);
  return reply_error(std::string(is_sync_command(spec.name) ? kSyncNotOpen : kNotReadySentence));
}

CommandReply run_spec(CommandContext& ctx, const CommandSpec& spec, const json::Value& arguments) {
  Result<Args> args = decode_args(spec.name, spec.args.span(), arguments);
  // Bad arguments are answered before the blocking pool or before_body is involved.
  if (!args.ok()) return reply_error(args.error().text());
  if (spec.runs == CommandRuns::Blocking) {
    // Capturing by reference works because run_blocking waits for the body, so `args` outlives it.
    return ctx.runtime.run_blocking([&] { return run_body(ctx, spec, *args); });
  }
  return run_body(ctx, spec, *args);
}

}  // namespace

bool dispatch_command(CommandContext& ctx, CommandCall call) {
  const CommandSpec* spec = find_command(call.name);
  if (spec == nullptr) return false;
  if (spec->runs == CommandRuns::Main) {
    call.resolve(run_spec(ctx, *spec, call.arguments));
    return true;
  }
  // The call moves into the task; shared, so that a task that cannot start still
  // leaves it here to be answered.
  auto held = std::make_shared<CommandCall>(std::move(call));
  // `spec` points into the static table and may be copied freely; `ctx` is held by reference and
  // must outlive the task.
  const Status started = ctx.runtime.spawn([&ctx, spec, held] {
    CommandReply reply = run_spec(ctx, *spec, held->arguments);
    ctx.shell.post([held, reply = std::move(reply)]() mutable { held->resolve(std::move(reply)); });
  });
  if (!started.ok()) {
    // The task never ran, so this is the call's one answer, given on the main thread before
    // returning.
    held->resolve(reply_error("Could not start " + std::string(spec->name) + ": " + started.error().text()));
  }
  return true;
}

}  // namespace tarlume
