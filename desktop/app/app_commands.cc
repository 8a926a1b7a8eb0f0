/*
 * Answers the window's commands by turning each outcome into an error, null, text or JSON reply.
 * Bodies that change the shared AppState do it inside a short locked block and publish only after
 * that block has closed. Bodies that lead out of the program, to the browser or to the end of the
 * process, go through the context's shell. The small helpers for the version and the site address
 * keep no state, so they can be called without a context.
 */
#include "desktop/app/app_commands.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "base/release.h"
#include "base/thread.h"
#include "desktop/app/state_view.h"
#include "desktop/jobs/job_scheduler.h"
#include "desktop/jobs/job_stop.h"
#include "desktop/jobs/offer_start.h"
#include "desktop/link/release_feed.h"
#include "receive/api/ticket_request.h"
#include "version/version.h"

namespace tarlume {
namespace {

CommandReply open_in_browser(Shell& shell, std::string_view address) {
  const Status opened = shell.open_address(address);
  if (!opened.ok()) return reply_error(std::string(kBrowserFailed) + opened.error().text());
  return reply_null();
}

}  // namespace

std::optional<std::string> support_line(std::string_view version) {
  // Without a "." find gives npos and substr keeps the whole text. "+2.17" leaves "2", "+" alone
  // leaves nothing, and "++2" fails at its second sign in the digit loop.
  std::string_view major = version.substr(0, version.find('.'));
  if (major.starts_with('+')) major.remove_prefix(1);
  if (major.empty()) return std::nullopt;
  uint64_t n = 0;
  for (const char c : major) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. With n =
    // 1844674407370955161, digit 5 passes and gives exactly UINT64_MAX, while digit 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (n == 0) return std::nullopt;
  return std::string("Support: Current.");
}

std::string build_version_text() {
  std::string out;
  out.reserve(kRelease.size() + kBuildSuffix.size() + 12);
  out.append(kRelease).append(kBuildSuffix).append(" (").append(build_id()).append(")");
  return out;
}

// The closing slash ends the host name, so a longer host that merely starts with the same letters
// fails the prefix test in update_address_allowed.
std::string site_root() { return site_origin() + "/"; }

bool update_address_allowed(std::string_view address) {
  const std::string root = site_root();
  return address.size() > root.size() && address.starts_with(root);
}

CommandReply cmd_snapshot(CommandContext& ctx, const Args&) {
  const StateView view = build_state_view(*ctx.state);
  std::string out;
  out.reserve(4096);
  const Status written = view.serialize(out);
  if (!written.ok()) return reply_error(written.error().text());
  return reply_json(std::move(out));
}

CommandReply cmd_check_update(CommandContext& ctx, const Args&) {
  const Result<std::optional<UpdateOffer>> offer = check_update(*ctx.state);
  if (!offer.ok()) return reply_error(offer.error().text());
  // Two layers: a failed Result is an error, while a good Result holding an empty optional means
  // there is no offer and answers null. Only after both tests may **offer be read.
  if (!*offer) return reply_null();
  std::string out;
  json::Writer w(out);
  json::json_write(w, **offer);
  return reply_json(std::move(out));
}

CommandReply cmd_welcomed(CommandContext& ctx, const Args&) {
  AppState& state = *ctx.state;
  {
    const std::lock_guard lock(state.lock);
    state.settings.welcomed = true;
    // Saved under the same lock, so no other lock holder can alter the settings between the change
    // and the write.
    save_settings(state.config_dir, state.settings);
  }
  publish_jobs(state);
  return reply_null();
}

CommandReply cmd_ask_quit(CommandContext& ctx, const Args&) {
  ctx.shell.request_quit();
  return reply_null();
}

CommandReply cmd_quit(CommandContext& ctx, const Args&) {
  stop_all_at_exit(*ctx.state);
  if (!ctx.shell.exit(0)) {
    // No main loop to leave: what is written so far must not be lost with the process.
    (void)join_ended_released_threads();
    std::fflush(nullptr);
    // _exit runs no atexit handlers and flushes no stdio buffers, so fflush(nullptr) has to come
    // before it.
    _exit(0);
  }
  return reply_null();
}

CommandReply cmd_start(CommandContext& ctx, const Args& args) {
  std::optional<std::string> refused = start_offer(*ctx.state, args.u64(0));
  if (refused) return reply_error(std::move(*refused));
  return reply_null();
}

CommandReply cmd_dismiss(CommandContext& ctx, const Args& args) {
  AppState& state = *ctx.state;
  const uint64_t id = args.u64(0);
  {
    const std::lock_guard lock(state.lock);
    for (const LinkOffer& offer : state.offers) {
      // An offer without a clash is dropped with no report. A clashing one is reported before
      // erase_if below destroys its ticket_text.
      if (offer.id != id || !offer.clash) continue;
      // The server held the file back for the user's answer: the file stays as it is.
      report_job_outcome(state, offer.ticket_text, "kept", 0);
      break;
    }
    // An unknown id removes nothing; the command still publishes and answers null.
    std::erase_if(state.offers, [id](const LinkOffer& o) { return o.id == id; });
  }
  publish_jobs(state);
  return reply_null();
}

CommandReply cmd_support_status(CommandContext&, const Args&) {
  const std::optional<std::string> line = support_line(kRelease);
  return line ? reply_text(*line) : reply_null();
}

CommandReply cmd_build_version(CommandContext&, const Args&) { return reply_text(build_version_text()); }

CommandReply cmd_open_link(CommandContext& ctx, const Args& args) {
  const std::optional<std::string> sentence = route_open_link(LinkApp{ctx.state, ctx.links}, args.text(0));
  return sentence ? reply_error(*sentence) : reply_null();
}

CommandReply cmd_open_update(CommandContext& ctx, const Args& args) {
  const std::string& url = args.text(0);
  // This address arrives as a command argument, so it is checked before the browser sees it;
  // cmd_open_download builds its own and needs no check.
  if (!update_address_allowed(url)) return reply_error(std::string(kNotDownloadAddress));
  return open_in_browser(ctx.shell, url);
}

CommandReply cmd_open_download(CommandContext& ctx, const Args&) {
  return open_in_browser(ctx.shell, download_page(ClientProduct::Desktop));
}

CommandReply cmd_dismiss_update(CommandContext& ctx, const Args&) {
  AppState& state = *ctx.state;
  {
    const std::lock_guard lock(state.lock);
    state.update.reset();
  }
  // Only the line changed: no queued job may start because of it.
  if (state.publisher) state.publisher(state);
  return reply_null();
}

CommandReply cmd_dismiss_notice(CommandContext& ctx, const Args&) {
  AppState& state = *ctx.state;
  {
    const std::lock_guard lock(state.lock);
    state.notice.reset();
  }
  publish_jobs(state);
  return reply_null();
}

}  // namespace tarlume
