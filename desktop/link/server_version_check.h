// Asks a server, once per run, which release it runs and which clients it still
// accepts, before anything is copied with it: refuses a server too old for this client
// or a client too old for the server, and turns a newer server release into the update
// line at most once a UTC day.
//
//   runner thread ─────────┐                      (the job's first step, via the hook)
//   version thread (link) ─┴─> check_server_version
//        lock ── verdict remembered? ── unlock ──> answer it, nothing else
//        make_server_client ── GET /api/v1/version (3 s + 3 s) ── judge_server_version
//        lock ── remember ── day test, updateNoticeDay, save, update line ── unlock
//        ──> publisher (only when the update line was set)
//
// The lock is never held while the server is asked, nor while the snapshot is built.
// Two checks of one origin at the same time may both ask; the later store wins. The day
// test and its update happen under one hold of the lock, so two newer servers answering
// at once show one line.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "desktop/jobs/app_state.h"
#include "receive/api/server_version.h"
#include "version/client_identity.h"

namespace tarlume {


// The lowest server release this client works with.
inline constexpr std::array<uint64_t, 3> kLowestServerRelease = {0, 5, 0};
inline constexpr std::string_view kLowestServerReleaseText = "0.5.0";

// A version text as the check compares it: white space trimmed, cut before its first
// "-" or "+", then one to three decimal numbers joined by "."; a missing minor or patch
// is 0 ("0.5" is 0.5.0). Unlike parse_version_triplet it takes fewer than three parts.
// Fails: never; none for an empty part, any other character, a fourth part or a number
// beyond 64 bits. Thread: any.
std::optional<std::array<uint64_t, 3>> read_version_numbers(std::string_view text);

// The verdict on one readable reply, for this client's identity and the server's host
// text (how sentences name it). In order: own below the minimum for its product (both
// readable) refuses with "<host> needs <product> <minimum> or later; this one is <own>.
// …"; an unreadable server version is Silent; one below 0.5.0 refuses with "<host> runs
// Tarlume Server <version>, and this version of <product> needs Tarlume Server 0.5.0 or
// later. …"; above own (readable) is ServerNewer with the version as sent; else Silent.
// Pure. Fails: never. Thread: any.
VersionVerdict judge_server_version(const ServerVersion& reply, const ClientIdentity& own, std::string_view host);

// The check of one origin, exactly as the caller passes it: the remembered verdict
// when there is one (no request, no update line); else the client from
// hooks.make_server_client (an empty hook, a client that cannot be made or one without
// an identity version: Silent, no request), request_server_release (any failure:
// Silent) and judge_server_version; the verdict is then remembered for the origin,
// failures included. A ServerNewer with updateNoticeDay before today (the state's
// clock's Unix seconds / 86,400) sets the day, saves settings.json (a failed save still shows the line), sets the
// update line "An update is available: Tarlume <version>. Download: <download page>"
// and, with the lock released, calls the state's publisher.
// Fails: never. Thread: any, without the lock; blocks up to about 6 s on a server.
VersionVerdict check_server_version(AppState& state, const std::string& origin);

// The body of the thread a routed link starts for the server it names: the check, and
// for a Refusal the sentence in place of the notice line, then publish_jobs. Nothing
// more for the other verdicts (a due update line was already shown by the check).
// Fails: never. Thread: its own, released.
void server_version_thread(std::shared_ptr<AppState> state, std::string origin);

// Starts server_version_thread on a released thread; nothing when no thread can start
// (the runner still checks before the transfer).
// Fails: never. Thread: any, without the lock.
void start_server_version_thread(std::shared_ptr<AppState> state, std::string origin);

// Makes the job runner's version hook the real check: a Refusal's sentence fails the
// job before any worker starts; every other verdict lets it go on.
// Fails: never. Thread: the start-up's, before the state is shared.
void install_server_version_check(AppState& state);

}  // namespace tarlume
