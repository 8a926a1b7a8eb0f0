// Learns whether the server's copy of a one-file download equals the file already at
// its destination, before Start moves a byte: the check of "compare" mode hashes the
// local file only when the server sent a checksum and the sizes agree, and settles the
// offer's compare word (or makes an identical offer a job that ends skipped); "ask" mode
// only fetches the size and time of the server's copy for the question.
//
//   start_offer ─> released thread: check_server_copy
//     "checking" ─ ticket_wait_server_file (server_copy_progress, no lock)
//       ─ checksum_local_file (offer_compare_progress, no lock)
//       ─ lock: the offer by id, word and compared path ─ word or identical ─ unlock
//       ─ offer_to_job or "waiting" ─ publish
//
// The threads work on copies and reach the offer only under the AppState lock; an offer
// dismissed, given a new destination or a new word meanwhile makes the progress answer
// false, which ends the wait or the hashing, and is never written to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "desktop/jobs/app_state.h"
#include "desktop/store/checksums.h"

namespace tarlume {

// What the threads take from the application besides the offer: the clock of the
// server wait (its 1 s polls and 30 s stall) and the remembered checksums.
struct ServerCopyTools {
  WaitClock clock = WaitClock::system();
  std::shared_ptr<ChecksumCache> checksums;  // null: the local file is never hashed
};

// One thread's offer: the state, the offer's id and the compared path.
struct ServerCopyContext {
  AppState& state;
  uint64_t offer_id = 0;
  const std::filesystem::path& compared;
};

// done × 100 / total as a whole number, 100 when total is 0; a product beyond 64 bits
// counts as the largest 64-bit value. Fails: never. Thread: any.
uint64_t compare_percent(uint64_t done, uint64_t total);

// The compare word of a copy not found identical, from the offer's clash as the answer
// left it: "different" when the server sent a checksum, when "remoteBytes" is none or
// differs from "localBytes"; else by "checksumUnavailable": none "unknown", "disabled",
// "unavailable", "notStored" "not-stored", any other text "unknown".
// Fails: never. Thread: any.
OfferCompare server_copy_word(const FileClash& clash, bool had_checksum);

// Sets the progress of the offer with the id whose compare is "checking" and whose
// local/fileName is `compared` (component by component), and publishes when the text
// changed. Answers whether that offer was found. Fails: never. Thread: any, without the
// lock.
bool set_offer_progress(AppState& state, uint64_t offer_id, const std::filesystem::path& compared,
                        std::string text);

// "Reading the server's copy to compare: <percent>%" and "Reading your copy to compare:
// <percent>%" through set_offer_progress; false ends the server wait or the hashing.
// Fails: never. Thread: the waiting thread, and the hashing threads of
// checksum_local_file.
bool server_copy_progress(const ServerCopyContext& context, uint64_t done, uint64_t total);
bool offer_compare_progress(const ServerCopyContext& context, uint64_t done, uint64_t total);

// The body of the check in "compare" mode: posts "checking", asks the server and waits
// for its checksum, hashes the local file when the sizes agree, then sets `identical`
// and hands the offer to offer_to_job, or sets the clash's server fields and the compare
// word (handing the offer on when `starting`, else posting "waiting"); a sentence of
// offer_to_job becomes the notice line. Every failure on the way to the server is
// silent: the word then comes from what the clash already holds.
// Fails: never. Thread: its own, without the lock.
void check_server_copy(AppState& state, uint64_t offer_id, const std::string& ticket_text,
                       const std::filesystem::path& compared, const ServerCopyTools& tools);

// The body of "ask" mode: posts "waiting", asks once without a checksum and fills the
// clash's "remoteBytes" (kept when the answer has none) and "remoteModified" of the
// offer still at "ask" for the same path. Any failure changes nothing.
// Fails: never. Thread: its own, without the lock.
void fetch_server_copy_info(AppState& state, uint64_t offer_id, const std::string& ticket_text,
                            const std::filesystem::path& compared);

// Makes the two bodies above the hooks start_offer starts them through.
// Fails: never. Thread: the start-up's, before the state is shared.
void install_server_copy_hooks(JobHooks& hooks, ServerCopyTools tools);

}  // namespace tarlume
