/*
 * Asks a server for its release and its minimum client versions, and judges whether this program
 * and that server can work together. The verdict is kept by origin in the application state, so a
 * later check of the same origin is answered from there. A refusal reaches the user either as the
 * notice set by the background thread or as the sentence returned through the installed hook. A
 * server newer than this program refuses nothing and only raises the update line, at most once a
 * day. The lock is taken to read and to store, and is free while the server is asked.
 */
#include "desktop/link/server_version_check.h"

#include <utility>

#include "base/decimal.h"
#include "base/thread.h"
#include "desktop/jobs/job_scheduler.h"
#include "receive/api/ticket_request.h"

namespace tarlume {
namespace {

constexpr uint64_t kSecondsPerDay = 86400;

bool version_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

VersionVerdict refusal(std::string sentence) { return {VersionVerdict::Kind::Refusal, std::move(sentence)}; }

// The verdict and the product it was judged for (the update line names its page).
struct Asked {
  VersionVerdict verdict;
  ClientProduct product = ClientProduct::Desktop;
};

// Gives the default verdict whenever there is nothing to judge: no hook, no client, a client
// without an identity, or a failed request. An unreachable server is therefore not refused here.
Asked ask_server(AppState& state, const std::string& origin) {
  if (!state.hooks.make_server_client) return {};
  const Result<ServerClient> client = state.hooks.make_server_client(state, origin);
  if (!client.ok() || !client->identity) return {};
  const Result<ServerVersion> reply = request_server_release(*client);
  if (!reply.ok()) return {{}, client->identity->product};
  return {judge_server_version(*reply, *client->identity, client->address), client->identity->product};
}

}  // namespace

std::optional<std::array<uint64_t, 3>> read_version_numbers(std::string_view text) {
  while (!text.empty() && version_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && version_blank(text.back())) text.remove_suffix(1);
  // Suffixes are cut off, unlike in parse_release_version, so "2.18.0-dev.3" reads as 2, 18, 0 and
  // satisfies a minimum of "2.18.0".
  text = text.substr(0, text.find_first_of("-+"));
  std::array<uint64_t, 3> numbers{};
  for (size_t i = 0; i < numbers.size(); ++i) {
    const size_t dot = text.find('.');
    const std::optional<uint64_t> n = read_decimal_u64(text.substr(0, dot));
    if (!n) return std::nullopt;
    numbers[i] = *n;
    // Missing parts stay 0: "2.18" gives 2, 18, 0.
    if (dot == std::string_view::npos) return numbers;
    text.remove_prefix(dot + 1);
  }
  return std::nullopt;  // a fourth part
}

VersionVerdict judge_server_version(const ServerVersion& reply, const ClientIdentity& own, std::string_view host) {
  const std::string_view product = product_name(own.product);
  const std::string& minimum =
      own.product == ClientProduct::Desktop ? reply.min_client.desktop : reply.min_client.cli;
  const std::optional<std::array<uint64_t, 3>> own_numbers = read_version_numbers(own.version);
  const std::optional<std::array<uint64_t, 3>> minimum_numbers = read_version_numbers(minimum);
  // Arrays compare from the first number on, so 2.9.0 is below 2.18.0. When either text is
  // unreadable this test is skipped, not failed. It runs before the server's own version is looked
  // at, so a client that is too old hears that first.
  if (own_numbers && minimum_numbers && *own_numbers < *minimum_numbers) {
    return refusal(std::string(host) + " needs " + std::string(product) + " " + minimum + " or later; this one is " +
                   own.version + ". Nothing was copied. Download the update: " + download_page(own.product));
  }
  const std::optional<std::array<uint64_t, 3>> server = read_version_numbers(reply.version);
  if (!server) return {};
  if (*server < kLowestServerRelease) {
    return refusal(std::string(host) + " runs Tarlume Server " + reply.version + ", and this version of " +
                   std::string(product) + " needs Tarlume Server " + std::string(kLowestServerReleaseText) +
                   " or later. Nothing was copied. Ask the server's administrator to update it: " +
                   download_page(own.product));
  }
  // Here `text` holds the bare version, not a sentence as in a refusal; check_server_version
  // builds the update line from it.
  if (own_numbers && *server > *own_numbers) return {VersionVerdict::Kind::ServerNewer, reply.version};
  return {};
}

VersionVerdict check_server_version(AppState& state, const std::string& origin) {
  {
    const std::lock_guard lock(state.lock);
    if (const auto known = state.server_versions.find(origin); known != state.server_versions.end()) {
      return known->second;
    }
  }
  // Asked without the lock, because the request blocks. Two threads may both miss the stored
  // verdict and ask; the later one to finish overwrites the entry.
  const Asked asked = ask_server(state, origin);
  bool shown = false;
  {
    const std::lock_guard lock(state.lock);
    // Stored whatever its kind, the default verdict of a failed request included, so later calls
    // for this origin return it without asking.
    state.server_versions.insert_or_assign(origin, asked.verdict);
    if (asked.verdict.kind == VersionVerdict::Kind::ServerNewer) {
      const uint64_t today = state.clock.unix_secs() / kSecondsPerDay;
      // Days are whole days since the Unix epoch: 172800 seconds is day 2. Test and update share
      // one lock, so of two threads finishing together only one shows the line.
      if (state.settings.update_notice_day < today) {
        state.settings.update_notice_day = today;
        save_settings(state.config_dir, state.settings);
        state.update =
            "An update is available: Tarlume " + asked.verdict.text + ". Download: " + download_page(asked.product);
        shown = true;
      }
    }
  }
  // Runs after the lock is released, and only when the update line was set.
  if (shown && state.publisher) state.publisher(state);
  return asked.verdict;
}

void server_version_thread(std::shared_ptr<AppState> state, std::string origin) {
  VersionVerdict verdict = check_server_version(*state, origin);
  // The other kinds need nothing more here: check_server_version has already published any update
  // line.
  if (verdict.kind != VersionVerdict::Kind::Refusal) return;
  {
    const std::lock_guard lock(state->lock);
    state->notice = std::move(verdict.text);
  }
  publish_jobs(*state);
}

void start_server_version_thread(std::shared_ptr<AppState> state, std::string origin) {
  // The closure owns the state pointer, which keeps the state alive while the released thread
  // runs. If no thread starts, the check is skipped without a notice.
  Result<Thread<void>> thread =
      spawn_thread("tarlume-version", [state = std::move(state), origin = std::move(origin)]() mutable {
        server_version_thread(std::move(state), std::move(origin));
      });
  if (thread.ok()) release_thread(std::move(thread).value());
}

void install_server_version_check(AppState& state) {
  state.hooks.check_server_version = [](AppState& s, const std::string& origin) -> std::optional<std::string> {
    VersionVerdict verdict = check_server_version(s, origin);
    // Only a refusal yields a sentence; a newer server gives none, like a verdict with no
    // objection.
    if (verdict.kind != VersionVerdict::Kind::Refusal) return std::nullopt;
    return std::move(verdict.text);
  };
}

}  // namespace tarlume
