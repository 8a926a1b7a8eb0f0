/*
 * Checks and cleans the values typed or chosen on the settings screen, then stores them. Words,
 * host names and the desktop's own consent are dealt with first, so a refused command returns its
 * sentence with the settings untouched. Accepted values are handed as a small lambda to
 * change_settings, the one place here that locks, saves and publishes. Numbers out of range are
 * mostly pulled to the nearest limit instead of being refused.
 */
#include "desktop/app/settings_commands.h"

#include <algorithm>
#include <mutex>

#include "base/clock.h"
#include "base/json_fields.h"
#include "base/unicode_case.h"
#include "base/unicode_space.h"
#include "desktop/jobs/job_scheduler.h"
#include "desktop/store/settings.h"

namespace tarlume {
namespace {

// The common end of every settings change: the change and the save under the lock,
// then the publish without it.
template <class F>
CommandReply change_settings(CommandContext& ctx, F&& change) {
  // The lambda runs inside this call, so it may capture the caller's locals by reference. It runs
  // under the lock and therefore must not take the lock itself or wait for the user.
  AppState& state = *ctx.state;
  {
    const std::lock_guard lock(state.lock);
    change(state.settings);
    save_settings(state.config_dir, state.settings);
  }
  publish_jobs(state);
  return reply_null();
}

// Turns an unknown word into none, dropping the parser's error, because callers answer with their
// own sentence listing the choices.
template <class E>
std::optional<E> word(std::string_view text) {
  Result<E> member = json::from_name<E>(text);
  if (!member.ok()) return std::nullopt;
  return *member;
}

// Colon and square brackets let a port or a bracketed IPv6 address through, as in "[::1]:8443".
// The ranges are spelled out, so the result does not depend on the locale.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '[' || c == ']';
}

// Compared before narrowing: 300 becomes 16, whereas narrowing first would give 44. Zero is kept.
uint8_t setting_lanes(uint64_t lanes) {
  return static_cast<uint8_t>(lanes > kMaxSettingLanes ? kMaxSettingLanes : lanes);
}

}  // namespace

std::string type_server_name_sentence() {
  return "Type the server's name, such as " + std::string(kExampleServerName) + ".";
}

std::optional<std::string> normalize_server_host(std::string_view typed) {
  std::string_view host = trim_unicode_space(typed);
  // The scheme has to go before the cut at "/"; otherwise the cut would fall inside "://" and
  // leave "https:", which passes the character check. "Files.Example.com:8443/up?x" ends as
  // "files.example.com:8443".
  if (const size_t scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  // The test for empty is needed on its own, since all_of is true for an empty range.
  if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return std::nullopt;
  return ascii_lower(host);
}

CommandReply cmd_set_start_at_login(CommandContext& ctx, const Args& args) {
  const bool on = args.flag(0);
  // The desktop is asked first and without the lock; if it refuses, the saved setting still
  // matches the real registration.
  if (std::optional<std::string> refused = ctx.shell.set_autostart(on)) return reply_error(std::move(*refused));
  return change_settings(ctx, [on](Settings& s) { s.start_at_login = on; });
}

CommandReply cmd_set_beta_updates(CommandContext& ctx, const Args& args) {
  const bool on = args.flag(0);
  return change_settings(ctx, [on](Settings& s) { s.beta_updates = on; });
}

CommandReply cmd_set_parallel(CommandContext& ctx, const Args& args) {
  const uint64_t n = args.u64(0);
  // Limits the count to 1 through 8 before narrowing: 0 gives 1, 5 stays 5 and 12 gives 8.
  const uint8_t parallel = static_cast<uint8_t>(n == 0 ? 1 : n > 8 ? 8 : n);
  return change_settings(ctx, [parallel](Settings& s) { s.parallel = parallel; });
}

CommandReply cmd_set_start_mode(CommandContext& ctx, const Args& args) {
  const std::optional<StartMode> mode = word<StartMode>(args.text(0));
  if (!mode) return reply_error(std::string(kChooseStartMode));
  return change_settings(ctx, [m = *mode](Settings& s) { s.start_mode = m; });
}

CommandReply cmd_set_if_exists(CommandContext& ctx, const Args& args) {
  const std::optional<IfExists> mode = word<IfExists>(args.text(0));
  if (!mode) return reply_error(std::string(kChooseIfExists));
  return change_settings(ctx, [m = *mode](Settings& s) { s.if_exists = m; });
}

CommandReply cmd_set_transport(CommandContext& ctx, const Args& args) {
  const std::optional<Transport> transport = word<Transport>(args.text(0));
  if (!transport) return reply_error(std::string(kChooseTransport));
  return change_settings(ctx, [t = *transport](Settings& s) { s.transport = t; });
}

CommandReply cmd_set_lanes(CommandContext& ctx, const Args& args) {
  const uint8_t lanes = setting_lanes(args.u64(0));
  return change_settings(ctx, [lanes](Settings& s) { s.lanes = lanes; });
}

CommandReply cmd_set_speed_limit(CommandContext& ctx, const Args& args) {
  const uint32_t mbps = static_cast<uint32_t>(args.u64(0));
  return change_settings(ctx, [mbps](Settings& s) { s.speed_limit_mbps = mbps; });
}

CommandReply cmd_set_remember_servers(CommandContext& ctx, const Args& args) {
  const bool on = args.flag(0);
  return change_settings(ctx, [on](Settings& s) { s.remember_servers = on; });
}

CommandReply cmd_save_server(CommandContext& ctx, const Args& args) {
  // The transport word is checked before the host, so a form with both wrong names it.
  const std::optional<Transport> transport = word<Transport>(args.text(1));
  if (!transport) return reply_error(std::string(kChooseTransport));
  std::optional<std::string> host = normalize_server_host(args.text(0));
  if (!host) return reply_error(type_server_name_sentence());
  const uint8_t lanes = setting_lanes(args.u64(2));
  const bool auto_update = args.flag(3);
  return change_settings(ctx, [&](Settings& s) {
    // Updates the entry for this host if there is one, so saving again does not add a second. Its
    // host spelling and saved_at stay as they were; only a new entry gets the current time.
    for (ServerSettings& entry : s.servers) {
      if (!equals_ascii_nocase(entry.host, *host)) continue;
      entry.transport = *transport;
      entry.lanes = lanes;
      entry.auto_update = auto_update;
      return;
    }
    ServerSettings entry;
    entry.host = std::move(*host);
    entry.transport = *transport;
    entry.lanes = lanes;
    entry.auto_update = auto_update;
    entry.saved_at = ctx.state->clock.unix_secs();
    s.servers.push_back(std::move(entry));
  });
}

CommandReply cmd_remove_server(CommandContext& ctx, const Args& args) {
  const std::string& host = args.text(0);
  return change_settings(ctx, [&host](Settings& s) {
    // The host is compared as given, ignoring ASCII case but without normalisation. No match is
    // not an error: the settings are saved and published unchanged.
    std::erase_if(s.servers, [&host](const ServerSettings& e) { return equals_ascii_nocase(e.host, host); });
  });
}

CommandReply cmd_clear_servers(CommandContext& ctx, const Args&) {
  return change_settings(ctx, [](Settings& s) { s.servers.clear(); });
}

CommandReply cmd_choose_download_dir(CommandContext& ctx, const Args&) {
  // The picker blocks until the user answers, so it runs before the lock is taken. Cancelling
  // changes, saves and publishes nothing.
  std::optional<std::filesystem::path> folder = ctx.shell.pick_folder();
  if (!folder) return reply_null();
  return change_settings(ctx, [&folder](Settings& s) { s.download_dir = std::move(*folder); });
}

}  // namespace tarlume
