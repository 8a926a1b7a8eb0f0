/*
 * Turns the end of one run into the job's next state, its message and what is saved of it. Under
 * the state's lock, settle_job_attempt closes the attempt's counters, notes a good route, lets
 * next_state choose the ending and saves. Only after unlocking does it restart or publish the job
 * and then ask the server about renamed uploads, because those calls take the lock themselves. The
 * sentence functions work on their arguments alone, and in failure_sentence the order of the tests
 * matters, since one error text can match several of them.
 */
#include "desktop/jobs/job_settle.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/unicode_case.h"
#include "desktop/jobs/job_scheduler.h"
#include "engine/report/worker_words.h"
#include "engine/ticket/ticket.h"
#include "receive/route/ticket_session.h"
#include "receive/upload/ticket_placed.h"

namespace tarlume {
namespace {

// These two phrases are how a route failure is recognised. They are searched for in the worker's
// error text, so they must stay letter for letter what that text says.
constexpr std::string_view kNoReachPort = kNoReachPortPhrase;
constexpr std::string_view kNoHttps = "does not offer transfers over HTTPS";
// Said when a run ended with no outcome and neither a pause nor a cancel was asked; the worker's
// notes then go to the details.
constexpr std::string_view kUnexpectedStop =
    "The transfer stopped unexpectedly. What arrived is kept; Retry continues from there.";
// The same endings when nothing of the transfer has arrived: nothing is said to be kept.
constexpr std::string_view kUnexpectedStopEmpty =
    "The transfer stopped unexpectedly before anything arrived. Choose Retry to try again.";
// The counterpart of kTransferStoppedSentence, used as the last resort of failure_sentence when
// nothing is in place.
constexpr std::string_view kTransferStoppedEmpty =
    "The transfer stopped before anything arrived. Choose Retry to try again.";
constexpr std::string_view kRemovedTicket = "[ticket link]";
constexpr std::string_view kRemovedSecret = "[ticket secret]";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// An empty part would be found in every text, so a fragment list must not hold one.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}

std::string fill_server(std::string_view before, std::string_view server, std::string_view after) {
  std::string s(before);
  s += server;
  s += after;
  return s;
}

// The search goes on behind the inserted text, so a replacement that itself contains `what` is not
// replaced again.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // An empty `what` is found at every position, so the loop below would never end.
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// Matched exactly. An empty or unknown route gives none, which keeps route_to_remember from
// storing a result for it.
std::optional<Transport> route_transport(std::string_view route) {
  if (route == "udp") return Transport::Udp;
  if (route == "tcp") return Transport::Tcp;
  if (route == "https") return Transport::Https;
  return std::nullopt;
}

// Unsigned subtraction would wrap: 5 less 8 must give 0 here, not a huge count.
uint64_t less_floor(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Step 2: the stretch the status lines did not already count.
void close_attempt(DrivenJob& d) {
  // Time runs to the last sample, not to now, so silence after it does not lower the average
  // speed. Started at 2.0 s with 100 bytes and last sampled at 5.5 s with 400, the attempt adds
  // 3.5 seconds and 300 bytes.
  JobAttempt& a = d.attempt;
  if (a.started_ns && !a.counted) {
    const uint64_t ns = less_floor(a.last_sample_ns, *a.started_ns);
    d.moved_secs += static_cast<double>(ns) / 1e9;
    d.moved_bytes += less_floor(a.last_sample_bytes, a.start_bytes);
  }
  // Cleared even when the stretch was already counted, so closing the attempt a second time adds
  // nothing.
  a.started_ns.reset();
}

// Must run after route_to_remember, which reads `route` and `lanes_running`. A lane-change restart
// skips it, so these fields keep their values until the next run.
void clear_route_fields(DrivenJob& d) {
  d.lanes_running = 0;
  d.https_beside = 0;
  d.lanes_why.clear();
  d.lanes_pending = false;
  d.checking = false;
  d.route.clear();
}

// With the error code overload a missing or unreadable folder answers false instead of throwing.
bool held_folder_present(const Job& job) {
  std::error_code ec;
  return std::filesystem::is_directory(job.local / job.ticket.file_name / kHeldFolderName, ec);
}

// An ok run has three endings. With `later` empty the job is done, or stays running for the
// held-files step. Otherwise it takes two ok runs: the first sets `first_done` and leaves the job
// running, the second finishes it.
void settle_ok(AppState& state, Job& job, const RunHandle& run, const Outcome& outcome) {
  DrivenJob& d = job.driven;
  // The worker's count is exact; the progress line's is rounded.
  d.done = outcome.bytes > 0 ? outcome.bytes : d.done;
  job.message.reset();
  job.details.reset();
  if (job.later.empty()) {
    job.verified = outcome.verified;
    // Only a run that held files has a step that sorts them and ends the job.
    if (run.holds_files() && held_folder_present(job)) {
      // The job stays running although its run is already let go, so the finish time set by
      // settle_job_attempt is taken back.
      d.state = JobState::Running;
      job.finished_at.reset();
      d.phase = "Checking the files already in the folder";
    } else {
      d.state = JobState::Done;
      d.reused = outcome.reused_bytes;
    }
    return;
  }
  if (job.first_done) {
    // Known only when both runs reported it: true and false give false, true and unknown give
    // none.
    job.verified = job.verified && outcome.verified
                       ? std::optional<bool>(*job.verified && *outcome.verified)
                       : std::nullopt;
    job.later.clear();
    // Called with the lock held, so the hook must not call anything that takes it.
    if (state.hooks.relist_job_files) state.hooks.relist_job_files(job);
    // The ticket's whole size replaces the count taken from this run's outcome above.
    d.done = job.ticket.size;
    d.state = JobState::Done;
    return;
  }
  job.first_done = true;
  job.verified = outcome.verified;
  d.state = JobState::Running;
  job.finished_at.reset();
  if (job.comparing) d.phase = "Comparing the files already on the server";
}

// Whether any byte of the transfer is in place, from this attempt or an earlier one.
bool something_arrived(const Job& job) { return job.driven.done > 0; }

void settle_failed(Job& job, const Outcome& outcome) {
  job.driven.state = JobState::Failed;
  // From here on start_or_queue_job refuses the job, whatever sentence is chosen below.
  if (outcome.no_answer) job.needs_new_link = true;
  const std::string error = outcome.error.value_or("");
  const std::string server = job_server_name(job.ticket);
  // The route sentence advises leaving a fixed transport, so it needs one to be set. Under
  // automatic transport the same error goes through failure_sentence.
  if (job.transport && is_route_failure(error)) {
    job.blocked_by = job.transport_from;
    job.message = describe_route_failure(error, job.transport_from, transport_sentence_name(*job.transport), server);
  } else {
    job.message =
        failure_sentence(error, outcome.no_answer, job.ticket.direction == "upload", server, something_arrived(job));
  }
  job.details = without_ticket_secrets(error, job.ticket_text);
}

// Step 6 on a job whose attempt is closed.
void next_state(AppState& state, Job& job, const RunHandle& run, StopReason stop,
                const std::optional<Outcome>& outcome, const std::string& notes) {
  // Success is tested before the stop: a transfer that completed while a pause or cancel was on
  // its way counts as complete.
  if (outcome && outcome->ok) return settle_ok(state, job, run, *outcome);
  // The stop is tested before the failure, because a worker killed on request may leave an error
  // or no outcome, and neither should be shown as a failed job.
  if (stop == kStopCancel) {
    job.driven.state = JobState::Cancelled;
    job.message.reset();
    // Runs under the lock, like the relist hook, and therefore must not take it.
    if (state.hooks.clean_partial_files) state.hooks.clean_partial_files(job);
    return;
  }
  if (stop == kStopPause) {
    job.driven.state = JobState::Paused;
    job.message.reset();
    return;
  }
  if (!outcome) {
    job.driven.state = JobState::Failed;
    job.message = std::string(something_arrived(job) ? kUnexpectedStop : kUnexpectedStopEmpty);
    job.details = notes.empty() ? std::nullopt : std::optional(without_ticket_secrets(notes, job.ticket_text));
    return;
  }
  settle_failed(job, *outcome);
}

// Expects at least one entry. A single one is told with both names; for several, only their number
// and the new names are given, joined by commas.
std::string placed_message(const std::vector<Renamed>& renamed) {
  if (renamed.size() == 1) {
    return "A different " + renamed[0].path + " reached the server first, so yours was saved as " +
           renamed[0].saved_as + ".";
  }
  std::string list;
  for (const Renamed& r : renamed) {
    if (!list.empty()) list += ", ";
    list += r.saved_as;
  }
  return "Different files with " + std::to_string(renamed.size()) +
         " of these names reached the server first, so yours were saved as " + list + ".";
}

// Step 10: the names the server gave uploaded files that met a different one.
void note_placed_files(AppState& state, uint64_t id) {
  if (!state.hooks.make_server_client) return;
  // Works on a copy, so the lock is free while the server is asked and the rest of the program
  // does not wait for its answer.
  const std::optional<Job> copy = copy_job(state, id);
  if (!copy || !copy->ticket_text) return;
  Result<Ticket> ticket = Ticket::parse(*copy->ticket_text);
  if (!ticket.ok() || ticket->v < 2 || ticket->d != "upload") return;
  Result<ServerClient> client = state.hooks.make_server_client(state, ticket->origin());
  if (!client.ok()) return;
  Result<std::vector<Renamed>> renamed = ticket_placed(*client, ticket->s);
  // A failed question and an answer without renames both leave the settled message as it is.
  if (!renamed.ok() || renamed->empty()) return;
  {
    const std::lock_guard lock(state.lock);
    // Looked up again, since the job may have been removed while the server was answering.
    Job* job = find_job(state, id);
    if (!job) return;
    job->message = placed_message(*renamed);
    save_transfers(state.config_dir, state.jobs);
  }
  publish_jobs(state);
}

}  // namespace

std::string job_server_name(const TicketView& ticket) {
  if (ticket.web_port == 0 || ticket.web_port == 443) return ticket.host;
  return ticket.host + ":" + std::to_string(ticket.web_port);
}

std::string_view transport_sentence_name(Transport transport) {
  switch (transport) {
    case Transport::Udp:
      return "Tarlume UDP";
    case Transport::Tcp:
      return "Tarlume TCP";
    case Transport::Https:
      return "HTTPS";
    case Transport::Auto:
      break;
  }
  return "Automatic";
}

bool is_route_failure(std::string_view text) { return contains(text, kNoReachPort) || contains(text, kNoHttps); }

std::string describe_route_failure(std::string_view error, std::string_view transport_from,
                                   std::string_view transport_name, std::string_view server) {
  // The HTTPS phrase decides the reason; any other route failure is told as a network that does
  // not let the transfer through.
  const std::string reason = contains(error, kNoHttps)
                                 ? fill_server("", server, " does not offer transfers over HTTPS")
                                 : fill_server("", server, " cannot be reached over it from this network");
  std::string s;
  if (transport_from == "server") {
    s = fill_server("The saved settings for ", server, " use only ");
    s += transport_name;
    s += ", and " + reason + ". Use Automatic for this server to let Tarlume find a route that works.";
  } else {
    s = "Protocol in Settings is set to ";
    s += transport_name;
    s += ", and " + reason + ". Use Automatic to let Tarlume find a route that works.";
  }
  return s;
}

// "<needed> needed, <free> free" of the worker's room check, when the error holds it.
std::optional<std::string> room_needed(std::string_view error) {
  // Takes the error in its own case, so the units are shown as the worker wrote them. "...on this
  // computer: 5 GB needed, 2 GB free in x" gives "5 GB needed, 2 GB free".
  constexpr std::string_view kRoom = "there is not enough space on this computer: ";
  const size_t at = error.find(kRoom);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = error.substr(at + kRoom.size());
  const size_t free_at = rest.find(" free");
  // Both parts must be there in this order, else the caller falls back to its plain sentence about
  // a full disk.
  if (free_at == std::string_view::npos || rest.substr(0, free_at).find(" needed, ") == std::string_view::npos) {
    return std::nullopt;
  }
  // The 5 is the length of " free", which belongs to the answer.
  return std::string(rest.substr(0, free_at + 5));
}

std::string failure_sentence(std::string_view error, bool no_answer, bool upload, std::string_view server,
                             bool arrived) {
  // Matching is done on the lowered text, so every fragment below must be in lower case. Narrow
  // phrases stand before broad ones; moving a row can change the sentence of errors that match
  // two.
  const std::string t = ascii_lower(error);
  if (contains(t, "stopped by an administrator")) {
    return fill_server("An administrator of ", server,
                       arrived ? " stopped this transfer. What arrived is kept; ask them before you choose Retry."
                               : " stopped this transfer. Ask them before you choose Retry.");
  }
  if (contains(t, "paused on the transfers page")) {
    return fill_server("This transfer was paused on ", server,
                       arrived ? "'s Transfers page. What arrived is kept; choose Resume in Tarlume Desktop there to "
                                 "continue."
                               : "'s Transfers page. Choose Resume in Tarlume Desktop there to continue.");
  }
  if (contains(t, "waited too long for its turn")) {
    return fill_server("", server, " is busy, and this transfer waited too long for its turn. Choose Retry later to try again.");
  }
  if (contains_any(t, {"no such host", "failed to lookup", "name or service not known", "nodename nor servname",
                       "cannot resolve", "could not resolve", "no address"})) {
    return fill_server("Could not find the server ", server,
                       ". Check this computer's internet connection, then choose Retry.");
  }
  // Must stay before the local disk row: "server has no space" also contains "no space" and would
  // be told as this computer's disk being full.
  if (contains(t, "server has no space")) {
    return fill_server("", server,
                       " does not have enough free space for this upload. Ask its administrator to free some space, "
                       "then choose Retry.");
  }
  if (contains_any(t, {"no space", "disk full", "os error 28", "os error 112", "not enough space"})) {
    // The worker's check before the first byte says how much is needed; so does the card.
    if (const std::optional<std::string> room = room_needed(error)) {
      return "There is not enough space on this disk: " + *room + ". Free some space, then choose Retry to continue.";
    }
    return "The disk is full. Free some space, then choose Retry to continue.";
  }
  // The closing bracket ends the number: "os error 5)" does not match "os error 53)".
  if (contains_any(t, {"permission denied", "access is denied", "os error 5)", "os error 13)", "read-only file system"})) {
    return "Tarlume cannot read or write there. Check the folder's permissions, then choose Retry.";
  }
  // A download's missing file is its own folder gone, not something chosen to send.
  if (upload && contains_any(t, {"no such file", "cannot find the file", "os error 2)"})) {
    return "Something chosen to send is no longer there. Put it back, then choose Retry.";
  }
  if (contains_any(t, {"already there", "already exists"})) {
    return "The server already has something with this name in that folder. Retry compares them: the same file "
           "counts as sent, and a different one asks whether to replace it.";
  }
  if (contains_any(t, {"are reserved", "cannot be stored here"})) {
    return "One of the names cannot be stored on the server. Rename it, then try again.";
  }
  if (contains_any(t, {"needs a newer tarlume", "update it and try again"})) {
    return "This upload needs a newer Tarlume Desktop. Update it, then try again.";
  }
  // "certificate verify failed" is about trust, not about what arrived.
  if (!contains(t, "certificate") && contains_any(t, {"hash", "verif", "mismatch", "corrupt"})) {
    return "The file did not arrive intact, so it was not kept. Retry copies it again.";
  }
  // Lowered like the error, or a capital letter in the shared text would keep it from matching.
  if (contains(t, ascii_lower(kServerSilentText))) {
    return fill_server("", server,
                       " does not answer, neither on its transfer port nor over the web. It may be down, or this "
                       "network may not reach it; choose Retry once it is back.");
  }
  if (contains(t, kNoReachPort)) {
    return fill_server("Tarlume could not reach ", server,
                       "'s transfer port, but the link still works. Check that this network lets Tarlume through, "
                       "then choose Retry. Under Protocol in Settings, Automatic or HTTPS carries on over the web "
                       "connection instead.");
  }
  // The rows above win even with `no_answer` set: an error with "permission denied" gets the
  // folder sentence, while settle_failed still marks the job as needing a new link.
  if (no_answer || contains(t, "did not answer")) {
    return fill_server("", server,
                       arrived ? " no longer takes this link. A link has to be used before it expires, and one that "
                                 "finished a transfer cannot be used again. What arrived is kept, and a new link for "
                                 "the same files continues it."
                               : " no longer takes this link. A link has to be used before it expires, and one that "
                                 "finished a transfer cannot be used again. Ask for a new link for the same files.");
  }
  // Words as broad as "connection" and "reset" turn up in many errors, so this row comes after all
  // the specific ones.
  if (contains_any(t, {"refused", "unreachable", "reset", "broken pipe", "connection", "no reply", "timed out",
                       "timeout"})) {
    return fill_server("The connection to ", server,
                       arrived ? " was lost. What arrived is kept; Retry continues from there."
                               : " was lost before anything arrived. Choose Retry to try again.");
  }
  // Whatever matched nothing ends here, such as a bare "certificate verify failed", which the
  // integrity row lets pass.
  return std::string(arrived ? kTransferStoppedSentence : kTransferStoppedEmpty);
}

std::optional<ServerResult> route_to_remember(const Job& job, const Outcome& outcome, uint64_t now_secs) {
  const std::optional<Transport> route = route_transport(job.driven.route);
  // A transport fixed for the job says nothing about what automatic choice would find, so its
  // result is not kept.
  if (!outcome.ok || !route || job.transport) return std::nullopt;
  // Bytes already in place or found reusable never crossed the network.
  const uint64_t moved = less_floor(less_floor(outcome.bytes, outcome.resumed_bytes), outcome.reused_bytes);
  // Written as a negation so that a NaN duration is turned away together with zero and negative
  // ones, before the division below.
  if (moved < kRememberRouteBytes || !(outcome.seconds > 0)) return std::nullopt;
  ServerResult r;
  // With 200 MiB in place, 100 resumed and 20 reused, 80 MiB moved, which is over the threshold.
  // In 10 seconds that is 83886080 * 8 / 10 = 67108864 bits per second.
  r.best_bps = static_cast<uint64_t>(static_cast<double>(moved) * 8.0 / outcome.seconds);
  r.saved_at = now_secs;
  const uint8_t running = job.driven.lanes_running;
  // The running count is stored as `lanes` only when the number came from the server entry or the
  // card; otherwise `lanes` is 0 and the count is found in `lanes_used` alone.
  r.lanes = job.lanes_from == "server" || job.lanes_from == "card" ? running : 0;
  r.lanes_used = running;
  r.transport = *route;
  return r;
}

std::string without_ticket_secrets(std::string text, const std::optional<std::string>& ticket_text) {
  if (!ticket_text) return text;
  // The whole link goes first: taking the secret out of it beforehand could leave a link that no
  // longer matches. The second pass catches the secret standing alone, and needs a ticket text
  // that parses.
  replace_all(text, *ticket_text, kRemovedTicket);
  if (Result<Ticket> ticket = Ticket::parse(*ticket_text); ticket.ok()) replace_all(text, ticket->s, kRemovedSecret);
  return text;
}

void settle_job_attempt(AppState& state, uint64_t id, const RunHandle& run, StopReason stop,
                        const std::optional<Outcome>& outcome, const std::string& notes) {
  // Decided under the lock but acted on after it, since start_or_queue_job takes the lock itself.
  bool restart = false;
  {
    const std::lock_guard lock(state.lock);
    Job* job = find_job(state, id);
    // A run stopped and replaced (the job paused at exit, started again) is not this one.
    if (!job || job->run.get() != &run) return;
    DrivenJob& d = job->driven;
    // Drops only the table's reference. The caller must hold its own until this function returns,
    // because settle_ok still asks `run` whether it held files.
    job->run.reset();
    d.rate_bps = 0;
    d.phase.clear();
    d.step.reset();
    const uint64_t now = state.clock.unix_secs();
    // Set for every ending first; settle_ok clears it again where the job goes on.
    job->finished_at = now;
    close_attempt(d);
    // The flag is cleared whether or not it is honoured, so a request that met a cancel or a
    // failure cannot restart the job after some later pause.
    const bool restart_pending = std::exchange(job->restart_pending, false);
    restart = stop == kStopPause && restart_pending;
    std::optional<ServerResult> remember;
    // Taken before clear_route_fields wipes the route and the lane count it reads.
    if (outcome) remember = route_to_remember(*job, *outcome, now);
    const std::string host = job->ticket.host;
    if (!restart) clear_route_fields(d);
    next_state(state, *job, run, stop, outcome, notes);
    save_transfers(state.config_dir, state.jobs);
    // The settings file is written only when remembering answers true, while the transfers are
    // saved on every settled attempt.
    if (remember && remember_server_result(state.settings, host, *remember)) {
      save_settings(state.config_dir, state.settings);
    }
  }
  // The start is refused when the run ended ok in spite of the stop, as the job is then done or
  // still running; it is published below like any other.
  if (restart && start_or_queue_job(state, id, true)) return;
  publish_jobs(state);
  // Asked after publishing, so the finished job is shown without waiting for the server; a rename
  // brings a second save and publish.
  if (outcome && outcome->ok) note_placed_files(state, id);
}

}  // namespace tarlume
