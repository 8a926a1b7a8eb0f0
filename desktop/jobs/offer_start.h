// Turns a link offer into work when Start is pressed: the server-copy check of a
// download onto an existing file, the receive-ticket request of a send to a receive
// page, or the job made from the offer, which runs at once or waits its turn; with the
// stage setters of a send to a receive page, for offers and for jobs.
//
//   start_offer: lock ─ choose check / wait / job ─ unlock
//     check: lock ─ clash, compare ─ unlock ─> a released thread per check ─ publish
//     job:   offer_to_job: disk (folder made, file status, listing), no lock
//            ─ lock ─ find the offer again ─ remove it ─ make or rebuild the job
//            ─ save settings.json and transfers.json ─ unlock ─> runner or notice
//
// Because the offer is found again by id under the lock, two Starts racing with each
// other or with a dismissal make at most one job; the loser answers kOfferGoneSentence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/jobs/app_state.h"
#include "desktop/jobs/link_offer.h"
#include "receive/page/receive_page.h"

namespace tarlume {

// Said when the job a link continues runs already (or still holds its run).
inline constexpr std::string_view kAlreadyRunningSentence = "This transfer is already running.";

// Starts the offer. A download onto an existing file ("file", no clash yet, ifExists
// not "replace") gets its clash and compare word and starts its check on a thread
// (hooks.check_server_copy or hooks.fetch_server_copy_info); Start while that check
// runs only sets `starting`; when ifExists has become "replace" before the check is
// made, the job is made instead. A send to a receive page is refused with "Still opening
// this link. One moment.", "Choose files or folders to send first.", the page's first
// problem or "This send can no longer be started here. Open the link again in your
// browser and choose Tarlume Desktop.", answers nothing at "starting", and otherwise
// moves to "starting" and starts hooks.request_receive_ticket on a thread. Any other
// offer goes to offer_to_job. Answers kOfferGoneSentence for an id not in the list.
// Every refusal leaves the offer as it was. Fails: never (the answer is the sentence).
// Thread: any, without the lock.
std::optional<std::string> start_offer(AppState& state, uint64_t offer_id);

// Makes the job of a copy of an offer, or rebuilds in place the paused, failed or
// queued job it continues, after the disk work without the lock; removes every offer
// with the id; adds the ticket's host to knownHosts (ASCII lower case) and saves
// settings.json and transfers.json; then starts the job, queues it (outcome "queued"),
// or, for an identical server copy, ends it as skipped. Answers, each before any
// change: "Choose a file to send first.", "Tarlume cannot use the folder <path>:
// <system's text>", "<path> is not a file Tarlume can send.", "Choose files or folders
// to send first.", "Tarlume cannot read what was chosen: <failure>",
// kOfferGoneSentence, kAlreadyRunningSentence. Fails: never. Thread: any, without the
// lock.
std::optional<std::string> offer_to_job(AppState& state, LinkOffer offer);

// Sets the stage of the first offer with the id, when it has a receive page, and
// publishes (also when nothing changed). Fails: never. Thread: any, without the lock.
void set_offer_stage(AppState& state, uint64_t offer_id, std::string_view stage);

// For the first job with the id: its page's stage (when it has a page) and receipt
// (when one is given), and its message (when one is given); then saves transfers.json
// and publishes, also when no job has the id. Fails: never. Thread: any, without the
// lock.
void set_receive_stage(AppState& state, uint64_t job_id, std::optional<Receipt> receipt, std::string_view stage,
                       std::optional<std::string> message);

// The first segment of an address's path is "r" or "send", followed by "/": the page
// that hands out a new link is a receive page's, the job's fallback page. The path
// follows the first "/" after the host, which starts after "://" (or at the start).
// Fails: never. Thread: any.
bool is_fallback_page(std::string_view address);

}  // namespace tarlume
